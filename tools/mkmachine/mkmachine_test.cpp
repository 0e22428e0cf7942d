// vxmkmachine as a program: a small machine made, refused a second time,
// booted by vxmachine and checked through C:, and a changed file found.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/daemon_fixture.h"

namespace fs = std::filesystem;

namespace {

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class MkMachine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vx-mkmachine-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int mk(const std::string& args) { return run(std::string(VXMKMACHINE_PATH) + " " + args + " >/dev/null 2>&1"); }

    fs::path dir_;
};

TEST_F(MkMachine, CreatesABootableMachineWhoseFilesVerify) {
    ASSERT_EQ(mk("create " + quoted(dir_) + " --c-size 64"), 0);
    EXPECT_TRUE(fs::exists(dir_ / "manifest.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "install/VxAlgs/VXALG12.DLL"));
    // An existing machine is refused and kept.
    EXPECT_EQ(mk("create " + quoted(dir_) + " --c-size 64"), 1);
    EXPECT_TRUE(fs::exists(dir_ / "manifest.txt"));
    // Sizes outside the disk, and unknown options.
    EXPECT_EQ(mk("create " + quoted(dir_ / "x") + " --c-size 2000"), 2);
    EXPECT_EQ(mk("create " + quoted(dir_ / "x") + " --c-size 12abc"), 2);
    EXPECT_FALSE(fs::exists(dir_ / "x"));

    // Files are read through the running machine only.
    EXPECT_EQ(mk("verify " + quoted(dir_)), 1);
    {
        DaemonProcess daemon(VXMACHINE_PATH, dir_);
        ASSERT_TRUE(daemon.ready());
        EXPECT_EQ(mk("verify " + quoted(dir_)), 0);
        // Nothing is encrypted yet: every needle is still in the clear.
        EXPECT_EQ(mk("verify " + quoted(dir_) + " --encrypted"), 1);
        daemon.admin("HALT");
        daemon.wait_exit();
    }
    // A manifest that no longer matches what C: holds.
    std::string manifest;
    {
        std::ifstream in(dir_ / "manifest.txt");
        manifest.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t line = manifest.find('\n') + 1;
    manifest[line] = manifest[line] == '0' ? '1' : '0';
    std::ofstream(dir_ / "manifest.txt", std::ios::trunc) << manifest;
    DaemonProcess daemon(VXMACHINE_PATH, dir_);
    ASSERT_TRUE(daemon.ready());
    EXPECT_EQ(mk("verify " + quoted(dir_)), 1);
}

}  // namespace
