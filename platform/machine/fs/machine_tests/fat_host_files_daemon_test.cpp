// The host files are the system's on the kernel host, the file locker's
// switch on or off: over kernel.sock (a connection's handles and its one-op
// request) an ordinary user changes nothing of them while the switch is off;
// handles opened before the lock, root's and the user's, change nothing once
// it is on, and the delete root left pending is dropped at the last close,
// with a line in the kernel log.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "c_drive_daemon.h"
#include "disk/file_locker.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "support/child_as_user.h"
#include "support/fork_signal.h"
#include "support/host_file_tries.h"

namespace {

using test_support::HostFileChange;
using test_support::LaidHostFiles;

constexpr std::uint32_t plain_uid = 65533;
constexpr char16_t held_path[] = u"\\??\\C:\\Vaultrix.rsv";

class HostFilesOverKernelSock : public CDriveDaemon {
protected:
    void SetUp() override {
        CDriveDaemon::SetUp();
        if (HasFatalFailure()) return;
        set_file_lock(0);
        ASSERT_EQ(laid_.lay(), "");
    }

    static std::string connect(std::unique_ptr<machine::KernelConnection>& c) {
        const NTSTATUS status = machine::KernelConnection::connect(*machine::current_machine(), c);
        return status == STATUS_SUCCESS ? "" : "no connection: " + test_support::hex_status(status);
    }

    std::string kernel_log() {
        std::ifstream in(machine().path("eventlog/kernel.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LaidHostFiles laid_;
};

TEST_F(HostFilesOverKernelSock, locker_APlainUserChangesNoHostFileWhileTheSwitchIsOff) {
    EXPECT_EQ(test_support::in_child_as(plain_uid, plain_uid, [] {
                  std::unique_ptr<machine::KernelConnection> c;
                  if (std::string failed = connect(c); !failed.empty()) return failed;
                  return test_support::unrefused_host_file_changes(
                             [&](const std::u16string& path, const HostFileChange& change) {
                                 return test_support::try_through_handle<
                                     machine::KernelConnection>(*c, path, change,
                                                                test_support::connection_op);
                             }) +
                         test_support::unrefused_host_file_changes(
                             [&](const std::u16string& path, const HostFileChange& change) {
                                 return test_support::try_in_one_exchange(*c, path, change);
                             });
              }),
              "");
    EXPECT_EQ(laid_.changes(), "");
}

TEST_F(HostFilesOverKernelSock, locker_HandlesHeldAcrossTheLockChangeNothingAfterIt) {
    {
        SCOPED_TRACE("root");
        std::unique_ptr<machine::KernelConnection> c;
        ASSERT_EQ(connect(c), "");
        EXPECT_EQ(test_support::held_across_the_lock<machine::KernelConnection>(
                      *c, held_path, false, test_support::connection_op,
                      [] { set_file_lock(1); }),
                  "");
        EXPECT_EQ(laid_.changes(), "");
        EXPECT_NE(kernel_log().find("Vaultrix.rsv kept: its pending delete"), std::string::npos);
    }
    set_file_lock(0);
    {
        SCOPED_TRACE("a plain user");
        // The user holds its handles; root locks; then the user goes on.
        test_support::ForkSignal opened, locked;
        test_support::ChildAs user(plain_uid, plain_uid, [&] {
            std::unique_ptr<machine::KernelConnection> c;
            if (std::string failed = connect(c); !failed.empty()) return failed;
            return test_support::held_across_the_lock<machine::KernelConnection>(
                *c, held_path, true, test_support::connection_op, [&] {
                    opened.send();
                    locked.receive();
                });
        });
        ASSERT_TRUE(opened.receive());
        set_file_lock(1);
        locked.send();
        EXPECT_EQ(user.result(), "");
        EXPECT_EQ(laid_.changes(), "");
    }
}

}  // namespace
