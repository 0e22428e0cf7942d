// The crypt worker on the in-process machine with the real driver and disk
// manager: an activated machine whose table asks for E: whole is converted
// in the background with progress and states in the crypt slots, survives a
// stop and a new start, and a deactivation decrypts it and removes the boot
// protection.

#include "crypt_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "disk/crypt_work_list.h"
#include "disk/driver_interface.h"
#include "manager/client_manager_activation.h"
#include "support/activated_machine_fixture.h"
#include "support/platform_file_io.h"
#include "support/recording_sink.h"
#include "support/secret_residue.h"
#include "vaultrix/driver_records.h"
#include "vxlx/secure.h"
#include "win32/clock_test_hooks.h"
#include "win32/sync.h"

namespace {

using namespace std::chrono_literals;

constexpr BYTE e_index = 'e' - 'a';

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 31 + i / 511);
    return bytes;
}

class CryptWorkerKernel : public ActivatedMachineFixture {
protected:
    std::uint8_t drive_state_of_e() {
        VXLX_driver_interface driver;
        const auto states = vxproto::crypt_drive_states(driver.get_crypt_slot(CRYPT_SLOT_STATE));
        for (const std::uint8_t byte : states) {
            if ((byte & 0x1F) == e_index && (byte & 0xE0) != 0) return byte & 0xE0;
        }
        return 0;
    }
    VXDRV_crypt_progress progress() {
        VXLX_driver_interface driver;
        return vxproto::crypt_progress(driver.get_crypt_slot(CRYPT_SLOT_PROGRESS));
    }
    bool e_has_work(BYTE mode) {
        const VXLX_crypt_letter letters[] = {{'E', mode}};
        return make_manager()->has_crypt_work(letters);
    }
    // Polls in real time for up to `limit`.
    template <class Done>
    bool eventually(Done done, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(CryptWorkerKernel, ConvertsInTheBackgroundAndDecryptsOnDeactivation) {
    const auto sector0 = boot_sector0();
    const auto e_boot = raw_sector(0, e_first);
    const auto data = pattern(2 * 1024 * 1024);
    ASSERT_TRUE(write_platform_file(u"E:\\data.bin", data));

    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    VXLX_crypt_events events(host());
    const VXLX_crypt_letter letters[] = {{'E', VXLX_CRYPT_MODE_WHOLE}};
    manager->set_crypt_letters(letters, 1);
    start_crypt_worker(events, host());

    // Stopped once it is under way, then started again to finish.
    ASSERT_TRUE(eventually([&] {
        const VXDRV_crypt_progress p = progress();
        return (p.drive_letter == 'E' || p.drive_letter == 'e') && p.encrypt == 1;
    }));
    events.stop_crypt_worker();
    start_crypt_worker(events, host());
    ASSERT_TRUE(eventually([&] { return drive_state_of_e() == VXLX_DRIVE_ENCRYPTED; }));
    ASSERT_TRUE(eventually([&] { return progress().drive_letter == 0xFF; }));
    EXPECT_FALSE(e_has_work(VXLX_CRYPT_MODE_WHOLE));
    // The volume's first sector is no longer plain on the medium.
    EXPECT_NE(raw_sector(0, e_first), e_boot);
    EXPECT_EQ(read_platform_file(u"E:\\data.bin"), data);

    ResetEvent(events.decrypt_deactivate_complete_event());
    manager->deactivate();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_DEACTIVATING);
    ASSERT_EQ(WaitForSingleObject(events.decrypt_deactivate_complete_event(), 120000),
              WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(VXLX_crypt_events::deactivate_complete_event(), 0), WAIT_OBJECT_0);
    events.stop_crypt_worker();
    EXPECT_EQ(manager->get_activation_state(), VXLX_ACTIVATION_NONE);
    EXPECT_EQ(std::memcmp(boot_sector0().data(), sector0.data(), 440), 0);
    EXPECT_EQ(read_platform_file(u"E:\\data.bin"), data);
    EXPECT_EQ(raw_sector(0, e_first), e_boot);
}

// The machine's disk full in the middle of a conversion: the pass ends on
// the write that finds no room, with E: part-way, its data whole and the
// disk telling why; the worker tries again every 2 s on its clock (which
// runs at once here), so once there is room it goes on within 2 s by
// itself and E: ends encrypted.
TEST_F(CryptWorkerKernel, faults_AFullDiskPausesTheConversionWhichGoesOnByItself) {
    const auto data = pattern(2 * 1024 * 1024);
    ASSERT_TRUE(write_platform_file(u"E:\\data.bin", data));
    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    const RecordingSink trace;
    const auto failed_passes = [&trace] {
        const auto lines = trace.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Error during cryption [") != std::string::npos;
        });
    };
    win32::FakeClock clock;
    win32::ScopedClock use(clock);
    VXLX_crypt_events events(host());
    const VXLX_crypt_letter letters[] = {{'E', VXLX_CRYPT_MODE_WHOLE}};
    manager->set_crypt_letters(letters, 1);
    start_crypt_worker(events, host());
    ASSERT_TRUE(eventually([&] { return progress().encrypt == 1 && progress().percent > 0; }));
    machine::DiskFaults& disk0 = current_disk(0)->faults();
    disk0.set_no_room(true);
    ASSERT_TRUE(eventually([&] { return failed_passes() > 0; }));
    EXPECT_TRUE(disk0.medium_full(current_disk(0)->store()));
    const std::uint8_t part_way = drive_state_of_e();
    EXPECT_TRUE(part_way == VXLX_DRIVE_FIRST_TENTH_ENCRYPTED || part_way == VXLX_DRIVE_PARTLY_ENCRYPTED)
        << int(part_way);
    // Three more tries take three waits of 2 s; at the minute's pace of
    // other failures they would take three minutes. The clock is shared with
    // every other sleeper of the process (the progress reports' pacing
    // among them), so only the pace is told apart, not the 2 s exactly.
    const auto failed = failed_passes();
    const std::uint64_t looked = clock.tick_ms();
    ASSERT_TRUE(eventually([&] { return failed_passes() >= failed + 3; }));
    EXPECT_LT(clock.tick_ms() - looked, VXLX_CRYPT_RETRY_MS) << "the tries came at the minute's pace";

    disk0.set_no_room(false);
    ASSERT_TRUE(eventually([&] { return drive_state_of_e() == VXLX_DRIVE_ENCRYPTED; }));
    events.stop_crypt_worker();
    EXPECT_FALSE(disk0.medium_full(current_disk(0)->store()));
    EXPECT_FALSE(e_has_work(VXLX_CRYPT_MODE_WHOLE));
    EXPECT_EQ(read_platform_file(u"E:\\data.bin"), data);
}

// A pass holds the disk key only while it reads the machine record: once
// it has ended no block it freed and no stack it left holds the key (the
// driver's answer to the key command as it came through the kernel's
// client, the machine object's copy, the engine's schedule that decrypted
// the record).
TEST_F(CryptWorkerKernel, residue_a_pass_leaves_no_disk_key_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    auto manager = make_client();
    activate(*manager);
    ASSERT_FALSE(HasFatalFailure());
    std::array<std::uint8_t, 128> key{};
    DWORD length = 0;
    {
        VXLX_driver_interface driver;
        length = driver.get_key(key, nullptr, nullptr);
    }
    ASSERT_EQ(length, 32u);
    SecretResidue residue;
    residue.plant("the disk key", std::span<const std::uint8_t>(key.data(), length));
    vxlx::secure_zero(key.data(), key.size());

    const RecordingSink trace;
    VXLX_crypt_events events(host());
    std::size_t on_stack = 0;
    events.start_worker([&] {
        crypt_worker_loop(events, host(), vxlx::real_client_manager_seams());
        on_stack = residue.scan_vacated_stack(64 * 1024);
    });
    // Stopped once its first pass is under way: the pass runs to its end,
    // the loop ends after it and the worker looks at the stack it left.
    ASSERT_TRUE(eventually([&] {
        const auto lines = trace.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Applying cryption changes") != std::string::npos;
        });
    }));
    events.stop_crypt_worker();
    EXPECT_EQ(on_stack, 0u) << residue.report();
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

}  // namespace
