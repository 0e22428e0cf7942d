// A plain user's session folder on a running machine: what another user
// put under its name first is set aside by the kernel host when the owner
// asks, and the owner's programs keep their session-local names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "machine/kernel_client.h"
#include "machine/session_folder_requests.h"
#include "machine/session_folders.h"
#include "support/child_as_user.h"
#include "support/daemon_fixture.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"

namespace machine {
namespace {

constexpr std::uint32_t squatter = 65521, owner = 65522;

class SessionFolders : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PROBE_PATH; }
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n"; }
};

// What the owner's program sees of a name of its own session: "made" when
// it creates the name and opens it again.
std::string owners_names() {
    install_kernel_client();
    const HANDLE made = CreateEventW(nullptr, TRUE, FALSE, u"Local\\VxOwnersEvent");
    if (!made) return "create " + std::to_string(GetLastError());
    const HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, u"VxOwnersEvent");
    const std::string seen = again ? "made" : "open " + std::to_string(GetLastError());
    if (again) CloseHandle(again);
    CloseHandle(made);
    return seen;
}

TEST_F(SessionFolders, hold_AnotherUsersSquatIsSetAsideAndTheOwnerKeepsItsNames) {
    ASSERT_TRUE(daemon().ready());
    enum class Squat { none, folder, symlink, file, open_mode };
    struct Case {
        const char* name;
        Squat squat;
    };
    const Case cases[] = {
        {"nothing there yet", Squat::none},
        {"another user's folder", Squat::folder},
        {"a symlink to another user's folder", Squat::symlink},
        {"a file", Squat::file},
        {"the owner's folder, writable by all", Squat::open_mode},
    };
    const std::filesystem::path sessions = machine().path("run/sessions");
    const std::filesystem::path folder = sessions / std::to_string(owner);
    const std::filesystem::path elsewhere = machine().path("elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        if (c.squat == Squat::symlink) {
            std::filesystem::create_directory(elsewhere);
            ASSERT_EQ(::chown(elsewhere.c_str(), squatter, squatter), 0);
        }
        if (c.squat == Squat::open_mode) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
        const std::string squatted = test_support::in_child_as(squatter, squatter, [&]() -> std::string {
            switch (c.squat) {
            case Squat::folder: return ::mkdir(folder.c_str(), 0700) == 0 ? "" : "mkdir failed";
            case Squat::symlink: return ::symlink(elsewhere.c_str(), folder.c_str()) == 0 ? "" : "symlink failed";
            case Squat::file: return std::ofstream(folder) ? "" : "file failed";
            default: return "";
            }
        });
        ASSERT_EQ(squatted, "");
        EXPECT_EQ(test_support::in_child_as(owner, owner, owners_names), "made");
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        std::size_t set_aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(sessions))
            if (entry.path().filename().string().rfind(".aside-", 0) == 0) ++set_aside;
        EXPECT_EQ(set_aside, c.squat == Squat::none ? 0u : 1u);
        for (const auto& entry : std::filesystem::directory_iterator(sessions))
            if (entry.path().filename().string().rfind(".aside-", 0) == 0) std::filesystem::remove_all(entry.path());
        std::filesystem::remove_all(elsewhere);
    }
}

// The user watches run/sessions/ and, as each folder the host makes there
// under a name of its own turns the user's, renames it away and puts a link
// to the target in its place, as fast as it can: until the user's folder is
// done the host takes no step by that name, so none reaches the target.
std::string race_for(const std::filesystem::path& sessions, const std::filesystem::path& target, int rounds) {
    install_kernel_client();
    const std::filesystem::path own = sessions / std::to_string(owner);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, sessions.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return "no inotify";
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        alignas(inotify_event) char events[4096];
        while (!stop) {
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const std::string name = event->len ? event->name : "";
                if (name.rfind(".aside-", 0) != 0 || name.find('~') != std::string::npos) continue;
                // A link made beforehand takes the folder's name in one step.
                const std::filesystem::path aside = sessions / name, link = sessions / (name + "~");
                if (::symlink(target.c_str(), link.c_str()) != 0) continue;
                for (int tries = 0; tries < 100000; ++tries) {
                    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) break;
                    if (errno == ENOENT) break;
                }
            }
        }
    });
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        ::chmod(own.c_str(), 0755);  // no longer a folder the user may keep: the host remakes it
        if (remake_session_folder_through_host() != ERROR_SUCCESS) ++refused;
    }
    stop = true;
    racer.join();
    ::close(watch);
    struct stat st{};
    const bool kept = ::lstat(own.c_str(), &st) == 0 && own_session_folder(st, owner);
    return std::string(kept ? "own folder" : "not its own folder") + ", " + std::to_string(refused) + " refused";
}

TEST_F(SessionFolders, paths_ARacerSwappingTheHostsNewFolderForALinkChangesNothingOutside) {
    ASSERT_TRUE(daemon().ready());
    const std::filesystem::path setuid_file = machine().path("setuid-program");
    std::ofstream(setuid_file) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(setuid_file.c_str(), 04755), 0);
    const std::filesystem::path root_file = machine().path("root-file");
    std::ofstream(root_file) << "root's";
    ASSERT_EQ(::chmod(root_file.c_str(), 0644), 0);
    const std::filesystem::path targets[] = {root_file, machine().path("run/kernel.sock"), setuid_file};
    for (const std::filesystem::path& target : targets) {
        SCOPED_TRACE(target.filename().string());
        struct stat before{}, after{};
        ASSERT_EQ(::lstat(target.c_str(), &before), 0);
        EXPECT_EQ(test_support::in_child_as(owner, owner, [&] { return race_for(machine().path("run/sessions"), target, 300); }),
                  "own folder, 0 refused");
        ASSERT_EQ(::lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
}

}  // namespace
}  // namespace machine
