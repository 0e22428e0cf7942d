// The file locker beside FAT on the in-process kernel: the disk manager's
// own switch (set_file_lock) turns it through both doors; while it is on,
// no change of a guarded host file reaches the volume, by any spelling, as
// a plain user or as root; reads go on; once it is off, each change goes
// through.

#include "machine/file_locker.h"

#include <gtest/gtest.h>

#include "disk/file_locker.h"
#include "fat_disk_fixture.h"
#include "machine/kernel_session.h"
#include "support/host_file_tries.h"
#include "win32/filter_ports.h"
#include "win32/identity.h"

namespace {

using test_support::HostFileChange;
using test_support::LaidHostFiles;

class FileLockerBesideFat : public FatDiskFixture {
protected:
    void SetUp() override {
        FatDiskFixture::SetUp();
        if (HasFatalFailure()) return;
        locker_ = machine::FileLocker::install(kernel());
        ASSERT_TRUE(locker_);
        fs().set_file_locker(locker_);
        ASSERT_EQ(laid_.lay(), "");
    }

    std::string unrefused_through(machine::KernelSession& session) {
        return test_support::unrefused_host_file_changes(
            [&](const std::u16string& path, const HostFileChange& c) {
                return test_support::try_through_handle<machine::KernelSession>(
                    session, path, c, test_support::session_op);
            });
    }

    static machine::KernelSession plain_user() {
        win32::Identity user = win32::process_identity();
        user.uid = user.gid = 65533;
        user.groups.clear();
        return machine::KernelSession(machine::KernelSession::caller_of(user));
    }

    std::shared_ptr<machine::FileLocker> locker_;
    LaidHostFiles laid_;
};

TEST_F(FileLockerBesideFat, locker_HostFilesRefuseEveryChangeWhileLockedAndTakeThemOnceUnlocked) {
    set_file_lock(1);
    ASSERT_TRUE(locker_->locked());
    machine::KernelSession user = plain_user();
    machine::KernelSession root(machine::KernelSession::caller_of(win32::process_identity()));
    EXPECT_EQ(unrefused_through(user), "");
    EXPECT_EQ(unrefused_through(root), "");
    // The Win32 calls the disk manager itself makes, as root; the Win32
    // layer drops a trailing dot or space.
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(DeleteFileW(u"C:\\VAULTR~1.TMP"));
    EXPECT_FALSE(DeleteFileW(u"C:\\Vaultrix.rsv."));
    EXPECT_FALSE(MoveFileW(u"C:\\Vaultrix.fs.tmp", u"C:\\Vaultrix.fs.1"));
    EXPECT_FALSE(MoveFileW(u"C:\\decoy.bin", u"C:\\Vaultrix.csc. "));
    EXPECT_EQ(laid_.changes(), "");

    // Reads stay open by every spelling, and an ordinary file changes.
    for (std::size_t i = 0; i < std::size(test_support::host_file_names); ++i) {
        for (const std::u16string& path : test_support::host_file_spellings(
                 test_support::host_file_names[i], test_support::host_file_short_names[i])) {
            nt::OpenRequest read;
            read.path = path;
            read.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            read.share = FILE_SHARE_READ;
            read.options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            EXPECT_EQ(user.open(read, handle, information), STATUS_SUCCESS)
                << win32::utf16_to_utf8(path);
            if (handle) user.close(handle);
        }
    }
    EXPECT_TRUE(SetFileAttributesW(u"C:\\decoy.bin", FILE_ATTRIBUTE_HIDDEN));

    set_file_lock(0);
    ASSERT_FALSE(locker_->locked());
    EXPECT_TRUE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(LaidHostFiles::write(u"C:\\Vaultrix.fs", LaidHostFiles::pattern(10, 1)),
              ERROR_SUCCESS);
    EXPECT_EQ(LaidHostFiles::read(u"C:\\Vaultrix.fs"), LaidHostFiles::pattern(10, 1));
    EXPECT_TRUE(MoveFileW(u"C:\\Vaultrix.fs.tmp", u"C:\\Vaultrix.csc"));
    EXPECT_TRUE(DeleteFileW(u"C:\\VAULTRIX.RSV"));
    expect_clean('C');
}

// The switch is System's and Administrators': a plain user opens neither
// door, and what it sends through a handle changes nothing.
TEST_F(FileLockerBesideFat, locker_APlainUserTurnsNothing) {
    set_file_lock(1);
    machine::KernelSession user = plain_user();
    for (const char16_t* door : {u"\\??\\RSVLOCK", u"\\Device\\RSVLOCK",
                                 u"\\SvaultrixFileLocker", u"\\??\\SvaultrixFileLocker"}) {
        for (const ACCESS_MASK access : {ACCESS_MASK(GENERIC_READ | GENERIC_WRITE),
                                         ACCESS_MASK(FILE_READ_ATTRIBUTES | SYNCHRONIZE)}) {
            nt::OpenRequest open;
            open.path = door;
            open.access = access;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            const NTSTATUS status = user.open(open, handle, information);
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(status, STATUS_ACCESS_DENIED) << win32::utf16_to_utf8(door);
                continue;
            }
            const std::uint32_t unlock = 0, message = machine::FILE_LOCKER_UNLOCK;
            for (const auto& [code, input] : {std::pair{machine::IOCTL_RSVLOCK_SET, &unlock},
                                              std::pair{ULONG(FILTER_PORT_SEND_MESSAGE), &message}})
                EXPECT_EQ(user.control(handle, machine::ControlMajor::device, code,
                                       std::as_bytes(std::span(input, 1)), 0)
                              .status,
                          STATUS_ACCESS_DENIED);
            user.close(handle);
        }
    }
    EXPECT_TRUE(locker_->locked());
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
}

}  // namespace
