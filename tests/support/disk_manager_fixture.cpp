// The disk manager fixture: FAT volumes on the boot disk, the module folder
// with its boot code, the recording locker port and the install helpers.

#include "disk_manager_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>
#include <map>
#include <mutex>
#include <span>

#include "disk/disk.h"
#include "machine/rsvlock_driver.h"
#include "fat/fat_tools.h"
#include "machine/kernel_client.h"
#include "machine/preboot_writer.h"
#include "win32/errors.h"
#include "utils.h"
#include "vxfs_extractor.h"
#include "vxlx/error.h"
#include "win32/filter_ports.h"
#include "win32/paths.h"

// Runs the disk manager on a simulated machine whose boots come and go while the disk image files
// stay. Setup builds on DiskMachineFixture: it formats the boot disk's volumes, creates the module
// folder and host, and registers a port that records locker messages. That port can also run a
// one-time callback on an unlock, which is how a crash in the middle of an operation is produced.
// After a crash, reboot_machine must bring up a new boot before file calls work again. Teardown
// dismounts and clears driver state before the base fixture ends the boot.
struct RecordingLockerPort : win32::FilterPort {
    mutable std::mutex mutex;
    std::vector<std::uint32_t> messages;
    // Guarded by mutex like the messages, and empty when no crash is armed.
    std::function<void()> at_next_unlock;
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t>,
                    DWORD& returned) override {
        // A message that is not exactly four bytes long is recorded as 0xFFFFFFFF, so a test still
        // sees that it arrived.
        std::uint32_t value = 0xFFFFFFFF;
        if (in.size() == sizeof value) std::memcpy(&value, in.data(), sizeof value);
        std::function<void()> then;
        {
            const std::lock_guard lock(mutex);
            messages.push_back(value);
            // The exchange empties the callback, so it fires once. It is moved out under the lock
            // but called after the lock is released, because a callback that led back to this port
            // would otherwise deadlock on the mutex.
            if (value == 2) then = std::exchange(at_next_unlock, nullptr);
        }
        if (then) then();
        returned = 0;
        return 0;
    }
};

namespace {
constexpr char16_t locker_port[] = u"\\SvaultrixFileLocker";
}

void DiskManagerFixture::SetUp() {
    DiskMachineFixture::SetUp();
    if (HasFatalFailure()) return;
    const auto image = disk_image(0);
    std::string log;
    // Four sectors per cluster gives at most 40960 / 4 = 10240 clusters here and 8192 on the
    // second volume, both within the FAT16 range.
    ASSERT_TRUE(test_support::format_fat(image, c_first, c_count, {16, 4, "BOOTC", 0x0C0C0C0C},
                                         &log))
        << log;
    ASSERT_TRUE(test_support::format_fat(image, e_first, e_count, {16, 4, "BOOTE", 0x0E0E0E0E},
                                         &log))
        << log;
    module_dir_ = machine().path("module");
    std::filesystem::create_directories(module_dir_);
    host_ = std::make_unique<HostDouble>(win32::windows_form_of(module_dir_.string()));
    host_->set_setting(u"Disk", u"Vxfs.DefaultSize", u"9");
    write_boot_code(3000);
    locker_ = std::make_shared<RecordingLockerPort>();
    win32::register_filter_port(locker_port, locker_);
    std::array<DWORD, 4> ids{};
    VXLX_driver_interface driver(device());
    ASSERT_GE(driver.get_algorithms(ids), 1u);
    alg_id_ = ids[0];
    // Differs from the key that DiskMachineFixture::SetUp gave the driver; the bytes not listed
    // are zero.
    const std::array<std::uint8_t, 32> key{0x5A, 0x17, 0xC3, 0x08, 0x99};
    key_.set_data(key.data(), DWORD(key.size()));
}

void DiskManagerFixture::TearDown() {
    win32::register_filter_port(locker_port, nullptr);
    // A volume left mounted, or a region list, would hold pool past the halt.
    if (host_) {
        // Driver and disk calls report errors by throwing. Catching them here turns a failure into
        // a test failure and still lets the base teardown run.
        try {
            VXLX_disk boot(*host_, 0, device());
            if (boot.is_vxfs_mounted()) boot.dismount_vxfs(1);
            // The driver frees a disk's region list only when it is replaced.
            VXLX_driver_interface driver(device());
            std::array<DWORD, 8> disks{};
            // The count is capped at the array size, since the loop below indexes the array with
            // it.
            const DWORD count = std::min<DWORD>(driver.get_disks(disks), disks.size());
            for (DWORD i = 0; i < count; ++i) driver.set_reserved_regions(disks[i], {});
        } catch (const VXLX_error& error) {
            ADD_FAILURE() << "VXFS dismount at teardown failed: " << std::hex << error.code();
        }
    }
    DiskMachineFixture::TearDown();
    host_.reset();
}

std::unique_ptr<VXLX_disk_manager> DiskManagerFixture::make_manager() {
    return std::make_unique<VXLX_disk_manager>(*host_, device());
}

void DiskManagerFixture::pending_install(VXLX_disk_manager& manager) {
    manager.begin_new_install(0x11, 0x22, alg_id_, key_);
}

void DiskManagerFixture::install(VXLX_disk_manager& manager) {
    pending_install(manager);
    manager.commit_install();
}

void DiskManagerFixture::write_boot_code(std::size_t bytes) {
    std::vector<char> code(bytes);
    // The pattern starts 3, 10, 17 and repeats every 256 bytes; as 7 is odd, each byte value
    // occurs once per period.
    for (std::size_t i = 0; i < bytes; ++i) code[i] = char(i * 7 + 3);
    std::ofstream(module_dir_ / "BOOTCODE.BIN", std::ios::binary | std::ios::trunc)
        .write(code.data(), std::streamsize(code.size()));
}

std::vector<std::uint32_t> DiskManagerFixture::locker_messages() const {
    const std::lock_guard lock(locker_->mutex);
    return locker_->messages;
}

void DiskManagerFixture::clear_locker_messages() {
    const std::lock_guard lock(locker_->mutex);
    locker_->messages.clear();
}

void DiskManagerFixture::reboot_machine(bool hand_over_key) {
    machine::preboot::HookValues values;
    values.algorithm_id = std::uint8_t(alg_id_);
    if (hand_over_key) {
        values.key.assign(key_.get_data(), key_.get_data() + key_.get_length());
        values.key_length = std::uint8_t(key_.get_length());
    }
    // The old kernel is withdrawn before the reboot, and the new one is registered only at the
    // end, once its disks, file system and locker are in place, so no file call meets a half-built
    // boot.
    machine::register_kernel(nullptr);
    reboot_with_driver(&values);
    // A fatal assertion inside reboot_with_driver returns only from that method, so its failure
    // has to be checked here.
    if (HasFatalFailure()) return;
    const std::pair<ULONG, std::map<ULONG, char16_t>> disks[] = {
        {0, {{1, u'C'}, {3, u'E'}}}, {disk, {{1, char16_t(u'E' + disk)}}}};
    for (const auto& [number, letters] : disks) {
        std::unique_ptr<machine::SectorStore> store;
        // Opens the same image file as the previous boot, so what reached the disk before the
        // reboot is there again.
        ASSERT_EQ(machine::open_image_store(disk_image(number), store), STATUS_SUCCESS);
        machine::DiskSpec spec;
        spec.backing = std::shared_ptr<machine::SectorStore>(std::move(store));
        spec.number = number;
        spec.letters = letters;
        ASSERT_EQ(bus().attach_disk(std::move(spec)), STATUS_SUCCESS);
        vxdrv_device_extension* extension = current_filter(number);
        ASSERT_NE(extension, nullptr);
        // The number is set before the extension is entered in the driver's table, as in
        // attach_disk.
        extension->disk_number = number;
        ASSERT_TRUE(vxdrv_insert_disk(extension));
    }
    // File systems of earlier boots stay in the vector until the fixture is destroyed; the last
    // element belongs to the current boot.
    file_systems_.push_back(machine::FatFileSystem::install(kernel()));
    ASSERT_TRUE(file_systems_.back());
    // A non-empty list means the test asked for the locker in some earlier boot, so each new boot
    // gets its own instance.
    if (!locker_drivers_.empty()) {
        ASSERT_NO_FATAL_FAILURE(load_locker_driver(*file_systems_.back()));
    }
    machine::register_kernel(&kernel());
}

void DiskManagerFixture::install_locker_driver() {
    // Until the first reboot the list is empty and the base fixture's file system is the current
    // one.
    load_locker_driver(file_systems_.empty() ? fs() : *file_systems_.back());
}

void DiskManagerFixture::load_locker_driver(machine::FatFileSystem& fs) {
    std::shared_ptr<machine::RsvlockDriver> locker = machine::RsvlockDriver::install(kernel());
    ASSERT_TRUE(locker);
    // This must come before the move below, which leaves the local pointer null.
    fs.set_locker_driver(locker);
    locker_drivers_.push_back(std::move(locker));
}

void DiskManagerFixture::crash_at_next_unlock() {
    const std::lock_guard lock(locker_->mutex);
    // Runs later, inside the port's message call and without its mutex. kernel() is looked up at
    // that moment, so the boot halted is the one then running; it is unregistered first so that
    // file calls stop reaching it.
    locker_->at_next_unlock = [this] {
        machine::register_kernel(nullptr);
        kernel().halt();
    };
}

machine::SimDisk* DiskManagerFixture::current_disk(ULONG number) {
    return bus().disk(number);
}

vxdrv_device_extension* DiskManagerFixture::current_filter(ULONG number) { return filter(number); }

void DiskManagerFixture::expect_boot_vxfs_clean() {
    VXLX_disk boot(host(), 0, device());
    // The start sector comes through the driver, but the contents are read straight from the image
    // file, so the check sees what is really on disk.
    const auto image = disk_image(0);
    const auto vxfs = test_support::extract_vxfs(test_support::image_file_source(image),
                                                 boot.get_first_info_sector(),
                                                 machine().path("vxfs.img"));
    // The file system starts 64 sectors into the extracted image. This check also keeps the
    // unsigned subtraction below from wrapping: an image of 1000 sectors is checked over 936.
    ASSERT_GT(vxfs.image_sectors, 64u) << vxfs.error;
    const auto fsck =
        test_support::fsck_fat(machine().path("vxfs.img"), 64, vxfs.image_sectors - 64);
    EXPECT_EQ(test_support::vxfs_fsck_findings(fsck.output), "") << fsck.output;
    // fsck.fat exits with 1 when it finds correctable errors, which the expected label findings
    // may cause; 2 and above mean that the run itself failed.
    EXPECT_LE(fsck.status, 1) << fsck.output;
}
