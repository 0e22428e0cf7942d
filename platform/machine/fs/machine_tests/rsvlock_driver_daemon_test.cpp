// The locker driver of the kernel host: turned on by the disk manager's own
// switch (set_file_lock) over kernel.sock, it refuses every change of a
// guarded host file on C: to a plain user and to root, through a handle
// and in one exchange; a plain user's switch changes nothing; a lock
// outlives a reboot and an unlock does not (a new machine starts locked
// too), and once the disk manager turns it off the files change again.

#include <gtest/gtest.h>

#include "c_drive_daemon.h"
#include "disk/file_locker.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "support/child_as_user.h"
#include "support/host_file_tries.h"

namespace {

using test_support::HostFileChange;
using test_support::LaidHostFiles;

class RsvlockDriverDaemon : public CDriveDaemon {
protected:
    void SetUp() override {
        CDriveDaemon::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(set_file_lock(0), DWORD(ERROR_SUCCESS));  // a new machine starts locked
        ASSERT_EQ(laid_.lay(), "");
    }

    // Every try of the table over a new connection of this process's user,
    // through a handle and in one exchange.
    static std::string unrefused_over_kernel_sock() {
        std::unique_ptr<machine::KernelConnection> c;
        if (machine::KernelConnection::connect(*machine::current_machine(), c) != STATUS_SUCCESS)
            return "no connection";
        return test_support::unrefused_host_file_changes(
                   [&](const std::u16string& path, const HostFileChange& change) {
                       return test_support::try_through_handle<machine::KernelConnection>(
                           *c, path, change, test_support::connection_op);
                   }) +
               test_support::unrefused_host_file_changes(
                   [&](const std::u16string& path, const HostFileChange& change) {
                       return test_support::try_in_one_exchange(*c, path, change);
                   });
    }

    void reboot() { ASSERT_EQ(admin("REBOOT").substr(0, 2), "OK"); }

    LaidHostFiles laid_;
};

TEST_F(RsvlockDriverDaemon, locker_HostFilesRefuseEveryChangeOverKernelSockAcrossAReboot) {
    set_file_lock(1);
    EXPECT_EQ(test_support::in_child_as(65533, 65533, [] {
                  std::string found = unrefused_over_kernel_sock();
                  set_file_lock(0);  // not this user's switch: nothing changes
                  return found;
              }),
              "");
    EXPECT_EQ(unrefused_over_kernel_sock(), "") << "as root";
    EXPECT_EQ(laid_.changes(), "");

    ASSERT_NO_FATAL_FAILURE(reboot());
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(DeleteFileW(u"C:\\Vaultrix.rsv"));
    EXPECT_EQ(laid_.changes(), "") << "after the reboot";

    set_file_lock(0);
    ASSERT_NO_FATAL_FAILURE(reboot());
    EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL))
        << "an unlock lasts its boot";
    set_file_lock(0);
    EXPECT_TRUE(SetFileAttributesW(u"C:\\Vaultrix.fs", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(MoveFileW(u"C:\\Vaultrix.fs.tmp", u"C:\\folder\\Vaultrix.fs.tmp"));
    EXPECT_TRUE(DeleteFileW(u"C:\\Vaultrix.rsv"));
}

}  // namespace
