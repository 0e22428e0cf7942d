// vxcryptstatus: the slot lines, and the program against the driver of a
// running vxmachine, once and following a conversion to its end.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crypt_status.h"
#include "disk/driver_interface.h"
#include "machine/kernel_client.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/temp_machine.h"
#include "vxlx/error.h"

namespace {

VXDRV_crypt_progress progress(char letter, int encrypt, int percent, unsigned seconds) {
    VXDRV_crypt_progress p;
    p.drive_letter = std::uint8_t(letter);
    p.encrypt = std::uint8_t(encrypt);
    p.percent = std::uint8_t(percent);
    p.seconds_left = seconds;
    return p;
}

TEST(CryptStatusLines, SlotsAsText) {
    struct Case {
        VXDRV_crypt_progress progress;
        const char* line;
    } cases[] = {
        {progress(0, 0, 0, 0), "no conversion"},
        {progress(char(0xFF), 0, 0, 0), "no conversion"},  // the worker is idle
        {progress('C', 1, 12, 20), "C: encrypting  12 %  about 20 s left"},
        {progress('D', 0, 7, 3600), "D: decrypting   7 %  about 3600 s left"},
        {progress('C', 1, 100, 0), "C: encrypting 100 %  done"},
        {progress(3, 1, 50, 1), "?: encrypting  50 %  about 1 s left"},
    };
    for (const Case& c : cases) EXPECT_EQ(cryptstatus::progress_line(c.progress), c.line);

    VXDRV_crypt_drive_states states{};
    EXPECT_EQ(cryptstatus::states_line(states), "drive states: none");
    states[0] = std::uint8_t(2 << 5 | 2);  // C: state 2
    states[1] = std::uint8_t(0 << 5 | 3);  // D: state 0
    EXPECT_EQ(cryptstatus::states_line(states), "drive states: C: 2, D: 0");
}

// A conversion seen running (in the progress, or part-way in the drive
// states) has ended when its drive shows the end state of its direction,
// whatever the progress says by then; nothing else ends a follow.
TEST(CryptStatusLines, AConversionSeenRunningEndsWithItsDrivesEndState) {
    const auto c_as = [](std::uint8_t state) {
        VXDRV_crypt_drive_states states{};
        states[0] = std::uint8_t(0x80 | 3);  // D: not encrypted
        states[1] = std::uint8_t(state | 2);  // C:
        return states;
    };
    const VXDRV_crypt_progress idle = progress(char(0xFF), 0, 0, 0);
    struct Reading {
        VXDRV_crypt_progress progress;
        std::uint8_t c_state;
    };
    struct Case {
        const char* name;
        std::vector<Reading> before;
        std::uint8_t c_state_now;
        const char* ended;  // the done line, or null
    } cases[] = {
        {"encrypted in full after its progress", {{progress('C', 1, 97, 1), 0xE0}}, 0xC0, "C: encrypting 100 %  done"},
        {"paused part-way", {{progress('C', 1, 40, 9), 0xE0}}, 0xE0, nullptr},
        {"only the first tenth", {{progress('C', 1, 10, 9), 0x80}}, 0xA0, nullptr},
        {"decrypted in full", {{progress('C', 0, 97, 1), 0xE0}}, 0x80, "C: decrypting 100 %  done"},
        {"decryption not begun", {{progress('C', 0, 0, 9), 0xC0}}, 0xC0, nullptr},
        {"seen part-way only, then encrypted", {{idle, 0xE0}}, 0xC0, "C: encrypting 100 %  done"},
        {"seen part-way only, then decrypted", {{idle, 0xA0}}, 0x80, "C: decrypting 100 %  done"},
        {"nothing seen running", {{idle, 0x80}}, 0xC0, nullptr},
        {"only another drive's progress", {{progress('E', 1, 50, 1), 0xE0}}, 0xC0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cryptstatus::ConversionWatch watch;
        for (const Reading& r : c.before) watch.see(r.progress, c_as(r.c_state));
        const auto ended = watch.ended(c_as(c.c_state_now));
        ASSERT_EQ(ended.has_value(), c.ended != nullptr);
        if (ended) {
            EXPECT_EQ(cryptstatus::progress_line(*ended), c.ended);
        }
    }
}

// While the machine's disk is full, a drive left part-way with no
// conversion running is paused for it; a running one or a finished drive is
// told as always.
TEST(CryptStatusLines, APartWayDriveIsPausedWhileTheDiskIsFull) {
    VXDRV_crypt_drive_states states{};
    states[0] = std::uint8_t(0x80 | 3);  // D: not encrypted
    states[1] = std::uint8_t(0xE0 | 2);  // C: partly encrypted
    const VXDRV_crypt_progress idle = progress(char(0xFF), 0, 0, 0);
    EXPECT_EQ(cryptstatus::paused_line(idle, states), "C: paused: the machine's disk is full");
    EXPECT_EQ(cryptstatus::paused_line(progress(0, 0, 0, 0), states), "C: paused: the machine's disk is full");
    EXPECT_EQ(cryptstatus::paused_line(progress('C', 1, 40, 9), states), "");
    states[1] = std::uint8_t(0xA0 | 2);  // C: its first tenth encrypted
    EXPECT_EQ(cryptstatus::paused_line(idle, states), "C: paused: the machine's disk is full");
    states[1] = std::uint8_t(0xC0 | 2);  // C: fully encrypted
    EXPECT_EQ(cryptstatus::paused_line(idle, states), "");
}

class CryptStatusProgram : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n";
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

// The machine's disk full under a conversion left part-way: the write that
// finds no room fails, the kernel host says so in STATUS and its log (once
// the log has room), and
// vxcryptstatus tells the conversion paused for it; a write that finds room
// again ends all of that.
TEST_F(CryptStatusProgram, faults_AFullDiskPausesTheConversionAndSaysWhy) {
    VXLX_driver_interface driver;
    VXDRV_crypt_drive_states states{};
    states[0] = std::uint8_t(0xE0 | 2);  // C: partly encrypted
    driver.set_crypt_slot(CRYPT_SLOT_STATE, vxproto::make_crypt_slot(states).bytes);
    driver.set_crypt_slot(CRYPT_SLOT_PROGRESS, vxproto::make_crypt_slot(progress(char(0xFF), 0, 0, 0)).bytes);
    const auto write_sector = [&driver] {
        std::array<std::uint8_t, VXDRV_SECTOR_SIZE> sector{};
        return VXLX_run_boundary([&] { driver.sector_io(0, 0, 100, sector); });
    };
    const std::vector<std::string> once = {VXCRYPTSTATUS_PATH, "--machine", machine().root().string()};
    const auto shows = [&](const std::string& lines) {
        for (int i = 0; i < 100 && run_program(once).out != lines; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return run_program(once).out;
    };
    const auto log = [this] {
        std::ifstream in(machine().path("eventlog/kernel.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    ASSERT_EQ(admin("DISK_FULL on"), "OK\n");
    EXPECT_NE(write_sector(), 0u);
    EXPECT_NE(admin("STATUS").find("disk=full\n"), std::string::npos);
    EXPECT_EQ(shows("drive states: C: 7\nC: paused: the machine's disk is full\n"),
              "drive states: C: 7\nC: paused: the machine's disk is full\n");

    ASSERT_EQ(admin("DISK_FULL off"), "OK\n");
    EXPECT_EQ(write_sector(), 0u);
    EXPECT_EQ(admin("STATUS").find("disk=full"), std::string::npos);
    EXPECT_EQ(shows("drive states: C: 7\nno conversion\n"), "drive states: C: 7\nno conversion\n");
    // The log is on the full disk too: the line said then is written now.
    const std::string text = log();
    const std::size_t full = text.find("vxmachine: the machine's disk is full: the disks' writes fail until it has room\n");
    EXPECT_NE(full, std::string::npos) << text;
    EXPECT_NE(text.find("vxmachine: the machine's disk has room again\n", full), std::string::npos) << text;
}

TEST_F(CryptStatusProgram, ReadsAndFollowsTheDriversSlots) {
    VXLX_driver_interface driver;
    const auto publish = [&](const VXDRV_crypt_progress& p) {
        const VXDRV_crypt_slot_record record = vxproto::make_crypt_slot(p);
        driver.set_crypt_slot(CRYPT_SLOT_PROGRESS, record.bytes);
    };
    const std::string program = std::string(VXCRYPTSTATUS_PATH) + " --machine '" + machine().root().string() + "'";
    const std::vector<std::string> once = {VXCRYPTSTATUS_PATH, "--machine", machine().root().string()};
    ProgramRun run = run_program(once);
    EXPECT_EQ(run.out, "drive states: none\nno conversion\n");
    EXPECT_EQ(run.code, 0);

    publish(progress('C', 1, 41, 13));
    EXPECT_EQ(run_program(once).out, "drive states: none\nC: encrypting  41 %  about 13 s left\n");

    // Following: a line per change, ending when the conversion reaches 100 %.
    FILE* follower = ::popen((program + " --follow").c_str(), "r");
    ASSERT_NE(follower, nullptr);
    char line[128];
    ASSERT_NE(std::fgets(line, sizeof line, follower), nullptr);
    EXPECT_STREQ(line, "drive states: none\n");
    ASSERT_NE(std::fgets(line, sizeof line, follower), nullptr);
    EXPECT_STREQ(line, "C: encrypting  41 %  about 13 s left\n");
    publish(progress('C', 1, 100, 0));
    std::string rest;
    while (std::fgets(line, sizeof line, follower)) rest += line;
    const int status = ::pclose(follower);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(rest, "C: encrypting 100 %  done\n");

    stop_daemon();
    // No driver to ask: a clear failure.
    run = run_program(once);
    EXPECT_NE(run.err.find("the driver does not answer"), std::string::npos) << run.err;
    EXPECT_EQ(run.code, 1);
}

}  // namespace
