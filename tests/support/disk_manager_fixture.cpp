// The disk manager fixture: FAT volumes on the boot disk, the module folder
// with its boot code, the recording locker port and the install helpers.

#include "disk_manager_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>

#include "fat/fat_tools.h"
#include "vxlx/error.h"
#include "win32/filter_ports.h"
#include "win32/paths.h"

struct RecordingLockerPort : win32::FilterPort {
    mutable std::mutex mutex;
    std::vector<std::uint32_t> messages;
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t>,
                    DWORD& returned) override {
        std::uint32_t value = 0xFFFFFFFF;
        if (in.size() == sizeof value) std::memcpy(&value, in.data(), sizeof value);
        const std::lock_guard lock(mutex);
        messages.push_back(value);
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
    const auto image = machine().path("disks") / "disk0.img";
    std::string log;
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
    const std::array<std::uint8_t, 32> key{0x5A, 0x17, 0xC3, 0x08, 0x99};
    key_.set_data(key.data(), DWORD(key.size()));
}

void DiskManagerFixture::TearDown() {
    win32::register_filter_port(locker_port, nullptr);
    // A volume left mounted, or a region list, would hold pool past the halt.
    if (host_) {
        try {
            VXLX_disk boot(*host_, 0, device());
            if (boot.is_vxfs_mounted()) boot.dismount_vxfs(1);
            // The driver frees a disk's region list only when it is replaced.
            VXLX_driver_interface driver(device());
            std::array<DWORD, 8> disks{};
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
