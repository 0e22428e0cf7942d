// The FAT file system on the driver's vault volume device: files reached as
// "\\.\VaultrixFs\...", the driver's lock refused while a file is open, a
// dismount without the lock failing open handles, a remount, and the lock's
// holder unlocking after its own dismount. The vault and the disks as a plain
// user's session of the kernel finds them: closed, however named.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "fat_tools.h"
#include "machine/fat_file_system.h"
#include "machine/file_requests.h"
#include "machine/kernel_client.h"
#include "machine/kernel_session.h"
#include "support/control_rights.h"
#include "support/driver_fixture.h"
#include "support/vault_tries.h"
#include "vxfs_volume.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/disk_io.h"
#include "win32/files.h"
#include "win32/text.h"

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

constexpr std::uint32_t plain_uid = 65533;
using test_support::open_and_close;
using test_support::OpenTry;

// A session of the kernel as the kernel host gives one to a process of `uid`.
std::unique_ptr<machine::KernelSession> session_as(std::uint32_t uid) {
    return std::make_unique<machine::KernelSession>(
        machine::KernelSession::caller_of(win32::Identity{uid, uid, {}, 1}));
}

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

// A plain user reaches nothing of the vault, whatever the name, access,
// sharing or disposition; the system and an administrator still do, and
// nothing the refused tries asked for happened.
TEST_F(FatVault, access_APlainUserOpensNothingOnTheVaultHoweverNamed) {
    ASSERT_EQ(mount(), 0u);
    ASSERT_TRUE(CreateDirectoryW(u"\\\\.\\VaultrixFs\\DataStore", nullptr)) << GetLastError();
    const std::vector<std::uint8_t> data(1500, 0x5A);
    HANDLE h = CreateFileW(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT", GENERIC_WRITE, 0,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
    CloseHandle(h);
    // A name only the kernel makes, leading to the volume another way.
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\??\\Elsewhere");
    RtlInitUnicodeString(&target, u"\\Device\\VaultrixFSVolumes\\Disk0");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

    std::vector<std::u16string> spellings = test_support::vault_spellings();
    spellings.push_back(u"\\??\\Elsewhere\\DataStore\\DATASTORE.DAT");
    auto user = session_as(plain_uid);
    EXPECT_EQ(test_support::unrefused_tries(*user, spellings), "");
    {
        // Relative to a directory of the namespace, as a user-mode caller.
        nt::ScopedCaller as(nt::user_caller(win32::Identity{plain_uid, plain_uid, {}, 1}));
        EXPECT_EQ(test_support::open_vault_relative(FILE_READ_ATTRIBUTES, FILE_OPEN, 0),
                  STATUS_ACCESS_DENIED);
    }

    // The system and an administrator: the file as it was, and nothing made.
    auto root = session_as(0);
    const OpenTry read_alone{"read alone", GENERIC_READ, 0, FILE_OPEN, 0};
    EXPECT_EQ(open_and_close(*root, u"\\??\\vaultrixfs\\DataStore\\DATASTORE.DAT", read_alone),
              STATUS_SUCCESS);
    EXPECT_EQ(open_and_close(*root, u"\\??\\VaultrixFs\\DataStore\\NEW.DAT", read_alone),
              STATUS_OBJECT_NAME_NOT_FOUND);
    h = CreateFileW(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT", GENERIC_READ, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::uint8_t> back(data.size() + 1);
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &done, nullptr));
    EXPECT_EQ(done, data.size());
    back.resize(done);
    EXPECT_EQ(back, data);
    CloseHandle(h);
    ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);

    // The share form is reparsed to the same volume, and refused there.
    ASSERT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
    ASSERT_EQ(mount("\\Vaultrix\\VxFs", 0), 0u);
    EXPECT_EQ(test_support::unrefused_tries(
                  *user, {u"\\??\\UNC\\Vaultrix\\VxFs\\DataStore\\DATASTORE.DAT",
                          u"\\??\\unc\\vaultrix\\vxfs"}),
              "");
    EXPECT_EQ(open_and_close(*root, u"\\??\\UNC\\Vaultrix\\VxFs\\DataStore\\DATASTORE.DAT",
                             read_alone),
              STATUS_SUCCESS);
    user.reset();
    root.reset();
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
}

// Sectors 0 (the MBR) and 63488 (the logical's EBR) of the fixture's disk.
std::string partition_tables(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::string bytes;
    for (const std::streamoff sector : {0, 63488}) {
        std::string one(512, '\0');
        in.seekg(sector * 512);
        in.read(one.data(), 512);
        bytes += one;
    }
    return bytes;
}

// The codes that change or take a volume or hand out kernel addresses, on
// C:, E:, the vault and the whole disk: refused on a handle opened for
// attributes alone, whoever holds it (a plain user gets no other, and none
// at all of the vault), and before any driver saw them, so the partition
// table is as it was; an administrator's read-write handle keeps them, but
// for the kernel callers' dump pointers.
TEST_F(FatVault, access_ControlCodesNeedTheAccessTheirHandleWasGranted) {
    std::string log;
    ASSERT_TRUE(test_support::format_fat(image(), 2048, 40960, {16, 1, "C", 7}, &log)) << log;
    ASSERT_EQ(mount(), 0u);
    struct Device {
        const char* name;
        const char16_t* path;
        bool partition;  // takes IOCTL_DISK_SET_PARTITION_INFO
    };
    const Device devices[] = {
        {"C:", u"\\??\\C:", true},
        {"E:", u"\\??\\E:", true},
        {"the vault", u"\\??\\VaultrixFs", false},
        {"disk 0 whole", u"\\Device\\Harddisk0\\DR0", false},
    };
    struct Code {
        const char* name;
        ULONG code;
        machine::ControlMajor major;
    };
    const Code codes[] = {
        {"set partition info", IOCTL_DISK_SET_PARTITION_INFO, machine::ControlMajor::device},
        {"lock", FSCTL_LOCK_VOLUME, machine::ControlMajor::file_system},
        {"dismount", FSCTL_DISMOUNT_VOLUME, machine::ControlMajor::file_system},
        {"dump pointers", IOCTL_SCSI_GET_DUMP_POINTERS, machine::ControlMajor::device},
    };
    const std::vector<std::byte> type_0c{std::byte{0x0C}}, type_07{std::byte{0x07}};
    const auto tables = partition_tables(image());
    auto send = [&](machine::KernelSession& session, const Device& d, const Code& c,
                    ACCESS_MASK access, const std::vector<std::byte>& input) {
        nt::OpenRequest request;
        request.path = d.path;
        request.access = access | SYNCHRONIZE;
        request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        const NTSTATUS opened = session.open(request, handle, information);
        if (!NT_SUCCESS(opened)) return opened;
        NTSTATUS status = session.control(handle, c.major, c.code, input, 64).status;
        if (c.code == FSCTL_LOCK_VOLUME && NT_SUCCESS(status)) {
            EXPECT_EQ(session.control(handle, c.major, FSCTL_UNLOCK_VOLUME, {}, 0).status, STATUS_SUCCESS);
        }
        if (c.code == IOCTL_DISK_SET_PARTITION_INFO && NT_SUCCESS(status) && d.partition) {
            EXPECT_TRUE(partition_tables(image()) != tables) << "the type was not written";
            EXPECT_EQ(session.control(handle, c.major, c.code, type_07, 0).status, STATUS_SUCCESS);
        }
        session.close(handle);
        return status;
    };

    auto user = session_as(plain_uid);
    auto root = session_as(0);
    for (const Device& d : devices) {
        for (const Code& c : codes) {
            SCOPED_TRACE(std::string(c.name) + " on " + d.name);
            EXPECT_EQ(send(*user, d, c, FILE_READ_ATTRIBUTES, type_0c), STATUS_ACCESS_DENIED);
            EXPECT_EQ(send(*root, d, c, FILE_READ_ATTRIBUTES, type_0c), STATUS_ACCESS_DENIED);
            EXPECT_TRUE(partition_tables(image()) == tables) << "the partition table changed";
            const NTSTATUS kept = send(*root, d, c, GENERIC_READ | GENERIC_WRITE, type_0c);
            if (c.code == IOCTL_SCSI_GET_DUMP_POINTERS) {
                EXPECT_EQ(kept, STATUS_ACCESS_DENIED);
            } else if (c.code != IOCTL_DISK_SET_PARTITION_INFO || d.partition) {
                EXPECT_EQ(kept, STATUS_SUCCESS);
            } else {
                EXPECT_NE(kept, STATUS_ACCESS_DENIED);
            }
            EXPECT_TRUE(partition_tables(image()) == tables) << "the partition table changed";
        }
    }
    // What a status program asks stays answered on the attributes' handle.
    const Code geometry{"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, machine::ControlMajor::device};
    for (const Device& d : {devices[0], devices[3]}) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(send(*user, d, geometry, FILE_READ_ATTRIBUTES, {}), STATUS_SUCCESS);
    }
    user.reset();
    root.reset();
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
}

// Control codes through every kind of handle, in the kernel host's session
// of a plain user and of root: a file's or folder's handle reaches no volume
// (no retyping, no partition or length queries, no lock, unlock or dismount),
// a file-system control no file system knows is refused on any handle, and
// the partition tables and a bystander's open file are as they were after
// every try. On the vault only root gets a handle at all.
TEST_F(FatVault, rights_ControlCodesThroughAFileOrFolderReachNoVolume) {
    std::string log;
    ASSERT_TRUE(test_support::format_fat(image(), 2048, 40960, {16, 1, "C", 7}, &log)) << log;
    ASSERT_EQ(mount(), 0u);
    struct Case {
        const char* name;
        const char16_t* volume;
        const char16_t* win32_root;
        std::uint32_t uid;
    };
    const Case cases[] = {
        {"a plain user on C:", u"\\??\\C:", u"\\\\.\\C:", plain_uid},
        {"root on C:", u"\\??\\C:", u"\\\\.\\C:", 0},
        {"root on the vault", u"\\??\\VaultrixFs", u"\\\\.\\VaultrixFs", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string root = c.win32_root;
        CreateDirectoryW((root + test_support::rights_folder).c_str(), nullptr);
        const HANDLE file = CreateFileW((root + test_support::rights_file).c_str(), GENERIC_WRITE,
                                        0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(file, "extents", 7, &done, nullptr));
        CloseHandle(file);
        test_support::Bystander bystander(root + u"\\bystander.bin", image(), {0, 63488});
        auto session = session_as(c.uid);
        EXPECT_EQ(test_support::unexpected_controls(
                      *session, c.volume, c.uid == 0, bystander.first_type(),
                      [&](const test_support::TryOutcome& o) {
                          return bystander.check(test_support::let_change(o));
                      }),
                  "");
    }
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
}

}  // namespace
