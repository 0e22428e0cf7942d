// The stand-in writing through a machine's registry file.

#include "machine/preboot_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "machine/preboot_writer.h"
#include "vaultrix/handover_constants.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using namespace machine::preboot;

// Runs write_int13data_record against a real registry file in three states: value missing, value
// without markers, and value full of marker blocks. marker_value makes the last one from 48 blocks
// of 128 bytes, four to a slot, all naming their slot's target. The record bytes and the target
// are then read back from slot 5.
std::vector<std::uint8_t> marker_value() {
    std::vector<std::uint8_t> value(6144, 0);
    for (std::size_t block = 0; block < 48; ++block) {
        auto* b = &value[block * 128];
        std::fill_n(b, 4, 0x5b);
        for (std::size_t i = 0; i < 61; ++i) {
            // The 61 words fill bytes 4 to 125, low byte first, which leaves 126 and 127 for the
            // target.
            b[4 + 2 * i] = std::uint8_t(VXHO_GENERATOR[i]);
            b[5 + 2 * i] = std::uint8_t(VXHO_GENERATOR[i] >> 8);
        }
        // Blocks 20 to 23 form slot 5 and get 5 * 378 = 1890. The last slot, 11, gets 0xFFFF,
        // which lies past the end of the record.
        std::size_t target = block / 4 == 11 ? 0xFFFF : block / 4 * 378;
        b[126] = std::uint8_t(target);
        b[127] = std::uint8_t(target >> 8);
    }
    return value;
}

TEST(preboot_store, record_written_over_the_marker_blocks) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() /
               ("vxpreboot_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::unique_ptr<win32::RegistryStore> store;
        ASSERT_EQ(win32::RegistryStore::open(dir / "registry.db", store), ERROR_SUCCESS);
        bool created = false;
        ASSERT_EQ(store->create_key(driver_service_key, created), ERROR_SUCCESS);
        HookValues v;
        v.algorithm_id = 7;
        auto record = build_record(v);
        EXPECT_EQ(write_int13data_record(*store, record), ERROR_FILE_NOT_FOUND);

        std::vector<std::uint8_t> zeros(6144, 0);
        ASSERT_EQ(store->set_value(driver_service_key, u"Int13Data", REG_BINARY, zeros),
                  ERROR_SUCCESS);
        // The value now exists with the right type, so the error changes from not found to invalid
        // data.
        EXPECT_EQ(write_int13data_record(*store, record), ERROR_INVALID_DATA);

        ASSERT_EQ(store->set_value(driver_service_key, u"Int13Data", REG_BINARY, marker_value()),
                  ERROR_SUCCESS);
        ASSERT_EQ(write_int13data_record(*store, record), ERROR_SUCCESS);
        win32::RegistryValue value;
        ASSERT_EQ(store->query_value(driver_service_key, u"Int13Data", value), ERROR_SUCCESS);
        ASSERT_EQ(value.data.size(), 6144u);
        // Slot 5 carries record bytes 1890..2267, the algorithm id among them.
        EXPECT_EQ(value.data[5 * 512], 0x5c);
        // Record byte 2065 is 175 bytes into this slot's piece, which starts after the four mark
        // bytes.
        EXPECT_EQ(value.data[5 * 512 + 4 + (2065 - 1890)], 7);
        EXPECT_EQ(value.data[5 * 512 + 382] | value.data[5 * 512 + 383] << 8, 1890);
    }
    // The store went out of scope with the block above, before its directory is removed.
    std::filesystem::remove_all(dir);
}

}  // namespace
