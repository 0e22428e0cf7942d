// The host files are the system's on the in-process kernel, the file
// locker's switch on or off: an ordinary user reads them and changes nothing
// of them by any spelling; and each change is judged when it is made, so a
// handle opened before the lock, by root or by the user, changes nothing once
// it is on, and a delete it left pending is dropped at its last close.

#include <gtest/gtest.h>

#include <algorithm>

#include "disk/file_locker.h"
#include "locker_fat_fixture.h"
#include "machine/rsvlock_driver.h"
#include "machine/kernel_session.h"
#include "support/host_file_tries.h"
#include "win32/identity.h"

namespace {

using test_support::HostFileChange;
using test_support::LaidHostFiles;

class HostFilesOfTheSystem : public LockerFatFixture {
protected:
    std::size_t kept_lines() {
        const auto lines = kernel().trace_lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("kept: its pending delete") != std::string::npos;
        });
    }
};

TEST_F(HostFilesOfTheSystem, locker_APlainUserChangesNoHostFileWhileTheSwitchIsOff) {
    machine::KernelSession user = plain_user();
    EXPECT_EQ(unrefused_through(user), "");
    EXPECT_EQ(laid_.changes(), "");
    // Reading them and their attributes stays open to the user.
    for (std::size_t i = 0; i < std::size(test_support::host_file_names); ++i) {
        for (const std::u16string& path : test_support::host_file_spellings(
                 test_support::host_file_names[i], test_support::host_file_short_names[i])) {
            HostFileChange read{};
            read.access = GENERIC_READ;
            read.disposition = FILE_OPEN;
            read.op = machine::FileOp::query_information;
            read.op_runs = true;
            read.code = FileBasicInformation;
            EXPECT_EQ(test_support::try_through_handle<machine::KernelSession>(
                          user, path, read, test_support::session_op),
                      STATUS_SUCCESS)
                << win32::utf16_to_utf8(path);
        }
    }
    // The switch off, they are the system's to change.
    EXPECT_TRUE(SetFileAttributesW(u"C:\\Vaultrix.rsv", FILE_ATTRIBUTE_NORMAL));
}

TEST_F(HostFilesOfTheSystem, locker_HandlesHeldAcrossTheLockChangeNothingAfterIt) {
    for (const std::uint32_t uid : {0u, 65533u}) {
        SCOPED_TRACE(uid ? "a plain user" : "root");
        set_file_lock(0);
        machine::KernelSession session = session_as(uid);
        EXPECT_EQ(test_support::held_across_the_lock<machine::KernelSession>(
                      session, u"\\??\\C:\\Vaultrix.rsv", uid != 0, test_support::session_op,
                      [&] {
                          set_file_lock(1);
                          ASSERT_TRUE(locker_->locked());
                      }),
                  "");
        EXPECT_EQ(laid_.changes(), "");
    }
    // Root's delete on close and its delete set were dropped at the close.
    EXPECT_EQ(kept_lines(), 1u);
}

}  // namespace
