#pragma once
// FatDiskFixture with the machine's locker driver beside FAT, its switch off
// and the product's host files laid at C:'s root, so a test can turn the
// switch and see what a change of each host file does. Sessions of any
// caller reach the in-process kernel as that caller.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "disk/file_locker.h"
#include "fat_disk_fixture.h"
#include "machine/kernel_session.h"
#include "machine/rsvlock_driver.h"
#include "support/host_file_tries.h"
#include "win32/identity.h"

class LockerFatFixture : public FatDiskFixture {
protected:
    void SetUp() override {
        FatDiskFixture::SetUp();
        if (HasFatalFailure()) return;
        locker_ = machine::RsvlockDriver::install(kernel());
        ASSERT_TRUE(locker_);
        fs().set_locker_driver(locker_);
        ASSERT_EQ(set_file_lock(0), DWORD(ERROR_SUCCESS));  // a new machine starts locked
        ASSERT_FALSE(locker_->locked());
        ASSERT_EQ(laid_.lay(), "");
    }

    // Root (uid 0) keeps the process's groups; any other uid is a plain user.
    static machine::KernelSession session_as(std::uint32_t uid) {
        win32::Identity who = win32::process_identity();
        who.uid = who.gid = uid;
        if (uid) who.groups.clear();
        return machine::KernelSession(machine::KernelSession::caller_of(who));
    }
    static machine::KernelSession plain_user() { return session_as(65533); }

    // Every change of every host file the session's handles are not refused.
    static std::string unrefused_through(machine::KernelSession& session) {
        return test_support::unrefused_host_file_changes(
            [&](const std::u16string& path, const test_support::HostFileChange& c) {
                return test_support::try_through_handle<machine::KernelSession>(
                    session, path, c, test_support::session_op);
            });
    }

    std::shared_ptr<machine::RsvlockDriver> locker_;
    test_support::LaidHostFiles laid_;
};
