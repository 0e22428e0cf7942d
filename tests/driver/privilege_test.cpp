// The privilege matrix across processes: a client of another user reaches
// the driver through the kernel host as a user-mode caller, so what it may
// do is decided by its identity, not by the test's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "disk/driver_interface.h"
#include "machine/kernel_client.h"
#include "support/call_outcome.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "vaultrix/driver_protocol.h"
#include "vaultrix/driver_records.h"

namespace {

using test_support::in_child_as;

constexpr std::uint32_t nobody = 65534;

// The outcome of one call as text: its thrown code or its result, in hex.
template <class Call>
std::string code_of(Call&& call) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(outcome(call)));
    return text;
}

class driver_privilege : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        return "[identity]\nAdminGroup = 4242\n"
               "[boot]\nAlg00 = builtin:test\n"
               "[disk.0]\nImage = disks/disk0.img\n";
    }
    void prepare(TempMachine& machine) override {
        std::filesystem::create_directories(machine.path("disks"));
        test_support::DiskImageBuilder(32 * 2048).primary(0x07, 2048, 16384).write_file(
            machine.path("disks/disk0.img"));
    }
    void SetUp() override {
        DaemonFixture::SetUp();
        machine::install_kernel_client();
        machine::register_kernel(nullptr);
    }
};

// What one caller gets for the four commands, in order: set key, set slot,
// disks, get slot (a code, or the disk count / the slot's first byte).
std::string four_commands() {
    VXLX_driver_interface driver;
    std::string seen;
    const std::array<std::uint8_t, 16> key{1, 2, 3};
    seen += code_of([&] { driver.set_key(0x7777, key); }) + " ";
    const std::array<std::uint8_t, 1> record{0x5A};
    seen += code_of([&] { return driver.set_crypt_slot(7, record); }) + " ";
    seen += code_of([&] { return driver.get_disks(); }) + " ";
    seen += code_of([&] { return driver.get_crypt_slot(7).bytes[0]; });
    return seen;
}

TEST_F(driver_privilege, AnotherUsersProcessGetsOnlyTheOpenCommands) {
    // The local system writes the slot first; the user reads it but cannot
    // overwrite it, nor touch the boot key.
    VXLX_driver_interface service;
    const std::array<std::uint8_t, 1> record{0x33};
    ASSERT_EQ(outcome([&] { return service.set_crypt_slot(7, record); }), 0u);
    EXPECT_EQ(in_child_as(nobody, nobody, four_commands), "e0020021 e0020021 00000001 00000033");
    // An administrator's process passes the check (its key's algorithm id is
    // not a registered one, so the driver looks it up and refuses it there).
    EXPECT_EQ(in_child_as(nobody, 4242, four_commands), "e0020005 00000000 00000001 0000005a");
}

TEST_F(driver_privilege, APrivilegedClientConvertsOneChunk) {
    VXLX_driver_interface driver;
    std::array<DWORD, 4> ids{};
    ASSERT_GE(driver.get_algorithms(ids), 1u);
    const std::array<std::uint8_t, 32> key{7, 7, 7};
    driver.set_key(ids[0], key);
    const std::array<std::uint64_t, 1> info_sectors{100};
    const std::array<std::uint64_t, 1> power_fail_sectors{101};
    driver.create_disk_info(0, info_sectors, power_fail_sectors, 1, VXDRV_disk_info{});

    std::array<std::uint8_t, 512> before{};
    driver.sector_io(0, 1, 2048, before);
    std::array<std::uint8_t, 16384> bitmap{};
    bitmap.fill(0xFF);
    EXPECT_EQ(driver.crypt_sector_run(0, 1, 0, 2048, 8, bitmap), 0u);
    EXPECT_EQ(bitmap[0], 0) << "no sector failed";
    VXDRV_disk_state state{};
    driver.get_disk_state(0, state);
    ASSERT_EQ(state.count, 1u);
    EXPECT_EQ(state.runs[0].first, 2048u);
    EXPECT_EQ(state.runs[0].count, 8u);
    std::array<std::uint8_t, 512> raw{};
    driver.sector_io(0, 1, 2048, raw);
    EXPECT_NE(raw, before) << "the sector on disk is encrypted";

    // Another user's process may watch but not convert.
    EXPECT_EQ(in_child_as(nobody, nobody,
                          [] {
                              VXLX_driver_interface user;
                              std::array<std::uint8_t, 16384> map{};
                              return code_of([&] {
                                  return user.crypt_sector_run(0, 0, 0, 2048, 8, map);
                              });
                          }),
              "e0020021");
}

TEST_F(driver_privilege, AClientKilledMidRequestLeavesTheDriverServing) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Requests back to back until the parent kills this process.
        try {
            VXLX_driver_interface driver;
            std::array<std::uint8_t, 512> sector{};
            for (;;) {
                driver.get_disks();
                driver.sector_io(0, 1, 2048, sector);
            }
        } catch (...) {
        }
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    ::usleep(300 * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));

    VXLX_driver_interface driver;
    EXPECT_EQ(driver.get_disks(), 1u);
    const std::array<std::uint8_t, 1> record{0x11};
    EXPECT_EQ(driver.set_crypt_slot(3, record), 0u);
    EXPECT_EQ(driver.get_crypt_slot(3).bytes[0], 0x11);
}

}  // namespace
