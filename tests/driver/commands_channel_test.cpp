// The library's driver interface against the in-process driver: every
// request it builds reaches the control device as a user-mode IRP, so the
// library's layouts and the driver's must agree byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "commands.h"
#include "disk/driver_interface.h"
#include "in_process_control_device_test_helper.h"
#include "support/call_outcome.h"
#include "support/driver_fixture.h"
#include "utils.h"

namespace {

// The fixture's base supplies disk_ and the driver state. device_ carries the library's requests
// to that same driver, so a test can change one side and look at the other.
class driver_commands_channel : public ControlDeviceFixture {
protected:
    InProcessDriverDevice device_;
};

TEST_F(driver_commands_channel, TheLibraryAndTheDriverAgreeOnEveryLayout) {
    VXLX_driver_interface driver(device_);
    EXPECT_EQ(driver.get_driver_version(), VXDRV_VERSION);
    std::array<DWORD, 4> disks{};
    // The call returns the number of disks and fills in their numbers: one disk, number 0, which
    // the later calls use.
    EXPECT_EQ(driver.get_disks(disks), 1u);
    EXPECT_EQ(disks[0], 0u);

    // Crypt slots: slot 2 through the library, read back by number.
    VXDRV_crypt_drive_states states{};
    states[0] = 0x42;
    states[1] = 0x24;
    const VXDRV_crypt_slot_record record = vxproto::make_crypt_slot(states);
    EXPECT_EQ(driver.set_crypt_slot(CRYPT_SLOT_STATE, record.bytes), 0u);
    EXPECT_EQ(vxproto::crypt_drive_states(driver.get_crypt_slot(CRYPT_SLOT_STATE)), states);
    // outcome turns the library's failure into a status that can be compared.
    EXPECT_EQ(outcome([&] { driver.get_crypt_slot(128); }), VXDRV_STATUS_BAD_SLOT);

    // Raw sectors, both ways.
    std::array<std::uint8_t, VXDRV_SECTOR_SIZE> sector{};
    sector.fill(0x9E);
    // The second argument gives the direction: 0 writes the buffer to sector 300, 1 reads it back.
    // The buffer is zeroed in between, so 0x9E can only come from the disk.
    EXPECT_EQ(driver.sector_io(0, 0, 300, sector), 0u);
    sector.fill(0);
    EXPECT_EQ(driver.sector_io(0, 1, 300, sector), 0u);
    EXPECT_EQ(sector[511], 0x9E);

    // Runs set in the driver come back through the library's record.
    vxdrv_lock_disk(disk_);
    disk_->info.state.count = 2;
    disk_->info.state.runs[0] = {2048, 100};
    // The start needs 33 bits and the count fills all 32, so a field cut short or shifted in
    // either layout would change the values.
    disk_->info.state.runs[1] = {0x1'0000'0000, 0xFFFFFFFF};
    vxdrv_unlock_disk(disk_);
    VXDRV_disk_state state{};
    driver.get_disk_state(0, state);
    EXPECT_EQ(state.count, 2u);
    EXPECT_EQ(state.runs[1].first, 0x1'0000'0000u);
    EXPECT_EQ(state.runs[1].count, 0xFFFFFFFFu);

    // Partitions: the full count with room for one, then two entries.
    EXPECT_EQ(driver.get_partitions(0), 4u);
    std::array<VXDRV_partition_entry, 2> entries{};
    EXPECT_EQ(driver.get_partitions(0, entries), 2u);
    EXPECT_EQ(entries[0].drive_letter, 'C');
    EXPECT_EQ(entries[1].first, 43008u);

    // Reserved regions and the locator.
    const std::array<VXDRV_sector_run, 2> reserved{{{10, 1}, {20, 2}}};
    driver.set_reserved_regions(0, reserved);
    EXPECT_EQ(disk_->reserved_region_count, 2u);
    EXPECT_EQ(disk_->reserved_regions[1].first, 20u);
    // An empty list removes the regions altogether: the driver's pointer becomes null.
    driver.set_reserved_regions(0, {});
    EXPECT_EQ(disk_->reserved_regions, nullptr);
    std::array<std::uint8_t, VXDRV_SECTOR_SIZE> pattern{};
    pattern.fill(0x77);
    driver.start_sector_locator(pattern, 0);
    EXPECT_EQ(vxdrv_globals.locator_armed, 1);
    driver.stop_sector_locator();
    EXPECT_EQ(vxdrv_globals.locator_armed, 0);

    // Boot flags: the library's read-modify-write keeps the word.
    vxdrv_globals.boot_flags_word = 0xBEEF;
    driver.set_boot_flags(0x80);
    EXPECT_EQ(driver.get_boot_flags(), 0x80);
    EXPECT_EQ(vxdrv_globals.boot_flags_word, 0xBEEFu);

    // Disk information created by the library is what the driver reads back.
    EXPECT_FALSE(driver.has_disk_info(0));
    VXDRV_disk_info info{};
    info.alg_id = 0x12;
    info.key_check = 0x0102030405060708;
    const std::array<std::uint64_t, 2> info_sectors{100, 101};
    const std::array<std::uint64_t, 1> power_fail_sectors{200};
    // The first list holds the information sectors, the second the power-fail sector.
    // get_info_sectors must return them as separate lists with their own counts.
    driver.create_disk_info(0, info_sectors, power_fail_sectors, 0, info);
    EXPECT_TRUE(driver.has_disk_info(0));
    VXDRV_disk_info back{};
    EXPECT_EQ(driver.get_disk_info(0, back), 120u);
    EXPECT_EQ(back.key_check, info.key_check);
    EXPECT_EQ(back.alg_id, 0x12u);
    DWORD info_count = 0, power_fail_count = 0;
    std::array<std::uint64_t, VXDRV_MAX_INFO_SECTORS> listed{}, power_fail_listed{};
    driver.get_info_sectors(0, info_count, listed, power_fail_count, power_fail_listed);
    EXPECT_EQ(info_count, 2u);
    EXPECT_EQ(listed[1], 101u);
    EXPECT_EQ(power_fail_listed[0], 200u);

    std::uint64_t first = 0;
    DWORD count = 0;
    EXPECT_EQ(driver.get_power_fail(0, &first, &count), 0);
    EXPECT_EQ(outcome([&] { driver.get_disk_state(9, state); }), VXDRV_STATUS_UNKNOWN_DISK);
}

TEST_F(driver_commands_channel, TheBootKeyTravelsThroughTheLibrary) {
    VXLX_driver_interface driver(device_);
    std::array<DWORD, 8> ids{};
    const DWORD algorithms = driver.get_algorithms(ids);
    ASSERT_GE(algorithms, 1u);

    std::array<std::uint8_t, 32> key{};
    // Bytes 1 to 32 all differ, so a shifted or reordered key would not compare equal.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i + 1);
    driver.set_key(ids[0], key);
    // Larger than the key on purpose: get_key returns the length, 32, and only that many bytes are
    // compared.
    std::array<std::uint8_t, 128> back{};
    DWORD algorithm = 0;
    std::uint64_t check = 0;
    EXPECT_EQ(driver.get_key(back, &algorithm, &check), 32u);
    EXPECT_EQ(algorithm, ids[0]);
    EXPECT_NE(check, 0u);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), back.begin()));

    // A key for an algorithm that is not there leaves the installed one.
    EXPECT_EQ(outcome([&] { driver.set_key(0x7777, key); }), VXDRV_STATUS_UNKNOWN_ALGORITHM);
    EXPECT_EQ(driver.get_key(back, &algorithm, nullptr), 32u);
    // An empty key removes the installed one. After that the length is 0 and the algorithm reads
    // 0xFFFFFFFF.
    driver.set_key(0, {});
    EXPECT_EQ(driver.get_key(back, &algorithm, &check), 0u);
    EXPECT_EQ(algorithm, 0xFFFFFFFFu);
}

TEST_F(driver_commands_channel, AChunkIsConvertedBothWaysThroughTheLibrary) {
    VXLX_driver_interface driver(device_);
    std::array<DWORD, 4> ids{};
    ASSERT_GE(driver.get_algorithms(ids), 1u);
    const std::array<std::uint8_t, 32> key{9, 8, 7};
    driver.set_key(ids[0], key);
    // These sectors lie well outside 3000 to 3015, the range converted below.
    const std::array<std::uint64_t, 1> info_sectors{100};
    const std::array<std::uint64_t, 1> power_fail_sectors{101};
    driver.create_disk_info(0, info_sectors, power_fail_sectors, 1, VXDRV_disk_info{});

    std::array<std::uint8_t, VXDRV_SECTOR_SIZE> plain{};
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i);
    for (std::uint64_t sector = 3000; sector < 3016; ++sector) driver.sector_io(0, 0, sector, plain);

    // One bit for each of the 16 sectors, all set at the start. The driver clears them during the
    // conversion.
    std::array<std::uint8_t, 2> bitmap{0xFF, 0xFF};
    // The second argument chooses the direction: 1 encrypts and, further down, 0 decrypts.
    EXPECT_EQ(driver.crypt_sector_run(0, 1, 0, 3000, 16, bitmap), 0u);
    EXPECT_EQ(bitmap[0] | bitmap[1], 0) << "the driver cleared the bitmap";
    VXDRV_disk_state state{};
    driver.get_disk_state(0, state);
    ASSERT_EQ(state.count, 1u);
    EXPECT_EQ(state.runs[0].first, 3000u);
    std::array<std::uint8_t, VXDRV_SECTOR_SIZE> raw{};
    // sector_io returns what is stored, without decrypting. Sector 3015 is the last of the run
    // (3000 + 16 - 1), so a run that stopped early would still show plain data.
    driver.sector_io(0, 1, 3015, raw);
    EXPECT_NE(raw, plain);

    // The bitmap goes in as the first call left it, all zero. Decryption must still restore sector
    // 3015 and remove the recorded run.
    EXPECT_EQ(driver.crypt_sector_run(0, 0, 0, 3000, 16, bitmap), 0u);
    driver.get_disk_state(0, state);
    EXPECT_EQ(state.count, 0u);
    driver.sector_io(0, 1, 3015, raw);
    EXPECT_EQ(raw, plain);
    driver.clear_power_fail(0);
    EXPECT_EQ(driver.get_power_fail(0, nullptr, nullptr), 0);
    remove_disks();  // the disk's step buffer goes with it
}

}  // namespace
