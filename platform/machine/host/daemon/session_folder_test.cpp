// A plain user's session folder on a running machine: what another user
// put under its name first is set aside by the kernel host when the owner
// asks, and the owner's programs keep their session-local names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "machine/kernel_client.h"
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

}  // namespace
}  // namespace machine
