// The FAT file system on the driver's vault volume device: files reached as
// "\\.\VaultrixFs\...", the driver's lock refused while a file is open, a
// dismount without the lock failing open handles, a remount, and the lock's
// holder unlocking after its own dismount.

#include <gtest/gtest.h>

#include <vector>

#include "fat_tools.h"
#include "machine/fat_file_system.h"
#include "machine/file_requests.h"
#include "machine/kernel_client.h"
#include "support/driver_fixture.h"
#include "vxfs_volume.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"

namespace {

// The vault's image lies on partition 2 of the driver fixture's disk; its
// FAT volume starts at image sector 64.
constexpr std::uint64_t host_first = 43008;
constexpr std::uint64_t host_count = 20480;
constexpr std::uint32_t first_fat_sector = 64;

class FatVault : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        std::string log;
        ASSERT_TRUE(test_support::format_fat(image(), host_first + first_fat_sector,
                                             host_count - first_fat_sector, {16, 1, "VXFS", 7}, &log))
            << log;
        fs_ = machine::FatFileSystem::install(kernel());
        ASSERT_TRUE(fs_);
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        machine::register_kernel(&kernel());
        set_pool_baseline();
    }
    void TearDown() override {
        machine::register_kernel(nullptr);
        DriverFixture::TearDown();
        fs_.reset();
    }

    std::filesystem::path image() { return machine().path("disks/disk0.img"); }

    ULONG mount(const char* name = "\\VaultrixFs", UCHAR device_link = 1) {
        std::vector<UCHAR> entry(16, 0);
        for (int i = 0; i < 8; ++i) entry[4 + i] = static_cast<UCHAR>(host_first >> (8 * i));
        for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<UCHAR>(host_count >> (8 * i));
        return vxdrv_mount_volume(disk_, name, first_fat_sector, 1, entry.data(), device_link);
    }

    vxdrv_device_extension* disk_ = nullptr;
    std::shared_ptr<machine::FatFileSystem> fs_;
};

TEST_F(FatVault, DatastoreFileThroughTheVaultVolumeAndItsDismount) {
    ASSERT_EQ(mount(), 0u);
    const std::u16string path = u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT";
    ASSERT_TRUE(CreateDirectoryW(u"\\\\.\\VaultrixFs\\DataStore", nullptr)) << GetLastError();
    std::vector<std::uint8_t> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));

    // The driver's dismount needs the lock, which an open file refuses.
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0xE0030003u);
    std::vector<std::uint8_t> back(data.size());
    OVERLAPPED at{};
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &done, &at));
    EXPECT_EQ(back, data);

    // A dismount without the lock: the open file fails from then on, and the
    // next open mounts the volume again and finds the file.
    nt::OpenRequest volume_open;
    volume_open.path = u"\\??\\VaultrixFs";
    volume_open.access = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
    volume_open.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE volume = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(nt::open_file(volume_open, volume, io), STATUS_SUCCESS);
    ULONG_PTR n = 0;
    EXPECT_EQ(machine::fs_control(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_SUCCESS);
    EXPECT_FALSE(ReadFile(h, back.data(), 10, &done, &at));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_VOLUME_DISMOUNTED);
    ZwClose(volume);
    CloseHandle(h);

    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &done, nullptr));
    EXPECT_EQ(back, data);
    CloseHandle(h);
    EXPECT_EQ(fs_->mounts(), 2u);

    // A formatter's sequence: the lock's holder dismounts and still gives
    // the lock back; nothing else of its handle works any more.
    ASSERT_EQ(nt::open_file(volume_open, volume, io), STATUS_SUCCESS);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_SUCCESS);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_SUCCESS);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_SUCCESS);
    EXPECT_EQ(machine::fs_control(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, n),
              STATUS_VOLUME_DISMOUNTED);
    ZwClose(volume);

    // With nothing open the driver's own dismount takes the lock and goes.
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
    const test_support::FsckResult fsck =
        test_support::fsck_fat(image(), host_first + first_fat_sector, host_count - first_fat_sector);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(FatVault, TheShareFormReachesTheVolumeThroughMup) {
    ASSERT_EQ(mount("\\Vaultrix\\VxFs", 0), 0u);
    const std::vector<std::uint8_t> data(700, 0x3C);
    HANDLE h = CreateFileW(u"\\\\Vaultrix\\VxFs\\NAME.DAT", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"\\\\Vaultrix\\VxFs\\name.dat"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(u"\\\\Vaultrix\\Other\\name.dat"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
    const test_support::FsckResult fsck =
        test_support::fsck_fat(image(), host_first + first_fat_sector, host_count - first_fat_sector);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
