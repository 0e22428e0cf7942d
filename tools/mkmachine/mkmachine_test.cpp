// vxmkmachine as a program: a small machine made, refused a second time,
// booted by vxmachine and checked through C:, and a changed file found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/key_container.h"
#include "machine/machine.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "vxlx/base64.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"

namespace fs = std::filesystem;

namespace {

class MkMachine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vx-mkmachine-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // vxmkmachine with `args` and `input` on its standard input, no shell
    // between; what it wrote is kept for the failure messages.
    int mk(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), VXMKMACHINE_PATH);
        last_ = run_program(args, input);
        return last_.code;
    }

    fs::path dir_;
    ProgramRun last_;
};

TEST_F(MkMachine, CreatesABootableMachineWhoseFilesVerify) {
    ASSERT_EQ(mk({"create", dir_, "--c-size", "64"}), 0) << last_.err;
    EXPECT_TRUE(fs::exists(dir_ / "manifest.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "install/VxAlgs/VXALG12.DLL"));
    // Disk images are the owner's alone: nobody else reads raw sectors.
    for (const auto& image : fs::directory_iterator(dir_ / "disks"))
        EXPECT_EQ(fs::status(image.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << image.path();
    // Programs as the service manager runs them, each host tracing.
    EXPECT_TRUE(fs::exists(dir_ / "install/LxIhCrypt.exe"));
    {
        std::ifstream ini(dir_ / "install/LXIHCRYPT.INI");
        const std::string text((std::istreambuf_iterator<char>(ini)), {});
        EXPECT_EQ(text, "[Debug]\r\nTrace=1\r\n");
    }
    // An existing machine is refused and kept.
    EXPECT_EQ(mk({"create", dir_, "--c-size", "64"}), 1) << last_.err;
    EXPECT_TRUE(fs::exists(dir_ / "manifest.txt"));
    // Sizes outside the disk, and unknown options.
    EXPECT_EQ(mk({"create", dir_ / "x", "--c-size", "2000"}), 2) << last_.err;
    EXPECT_EQ(mk({"create", dir_ / "x", "--c-size", "12abc"}), 2) << last_.err;
    EXPECT_FALSE(fs::exists(dir_ / "x"));

    // Files are read through the running machine only.
    EXPECT_EQ(mk({"verify", dir_}), 1) << last_.err;
    {
        DaemonProcess daemon(VXMACHINE_PATH, dir_);
        ASSERT_TRUE(daemon.ready());
        EXPECT_EQ(mk({"verify", dir_}), 0) << last_.err;
        // Nothing is encrypted yet: every needle is still in the clear.
        EXPECT_EQ(mk({"verify", dir_, "--encrypted"}), 1) << last_.err;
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
    EXPECT_EQ(mk({"verify", dir_}), 1) << last_.err;
}

std::string element(const std::string& document, const std::string& name) {
    const std::size_t from = document.find("<" + name + ">");
    const std::size_t to = document.find("</" + name + ">");
    if (from == std::string::npos || to == std::string::npos) return {};
    return document.substr(from + name.size() + 2, to - from - name.size() - 2);
}

std::vector<std::uint8_t> decoded(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.size());
    bytes.resize(Base64::decode_base_64(std::u16string(text.begin(), text.end()), bytes.data(), bytes.size()));
    return bytes;
}

TEST_F(MkMachine, ActivationDocumentCarriesAContainerTheTokenOpens) {
    ASSERT_EQ(mk({"create", dir_, "--c-size", "64"}), 0) << last_.err;
    const fs::path out = dir_ / "activate.xml";
    const std::vector<std::string> make = {"make-activate", "--machine", dir_, "--user", "demo <x>",
                                           "--sid", "S-1-5-21-1-2-3-1001"};
    const auto with = [&make](std::vector<std::string> more) {
        more.insert(more.begin(), make.begin(), make.end());
        return more;
    };
    // Bad requests: no password from standard input, a SID that is none.
    EXPECT_EQ(mk(with({"--out", out})), 2) << last_.err;
    EXPECT_EQ(mk({"make-activate", "--machine", dir_, "--user", "demo", "--sid", "S-1-x", "--password-stdin",
                  "--out", out},
                 "pw\n"),
              1)
        << last_.err;
    EXPECT_FALSE(fs::exists(out));

    ASSERT_EQ(mk(with({"--password-stdin", "--out", out}), "Right horse 7\n"), 0) << last_.err;
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An existing file is never replaced.
    EXPECT_EQ(mk(with({"--password-stdin", "--out", out}), "pw\n"), 1) << last_.err;
    std::string document;
    {
        std::ifstream in(out);
        document.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(element(document, "Version"), "5");
    EXPECT_EQ(element(document, "Name").substr(0, 3), "KRD");
    EXPECT_NE(document.find("<Command>Activate</Command>"), std::string::npos);
    EXPECT_NE(document.find("<Name>demo &lt;x&gt;</Name><NTDomain>VXMACHINE</NTDomain>"), std::string::npos);
    EXPECT_EQ(document.find("Right horse"), std::string::npos);
    const std::vector<std::uint8_t> key = decoded(element(document, "SymmetricKey"));
    const std::vector<std::uint8_t> payload = decoded(element(document, "Payload"));
    ASSERT_EQ(key.size(), 32u);

    // The token module's container opens with the password, on the
    // machine's own installation, to exactly the symmetric key.
    auto opened = machine::Machine::open(dir_);
    ASSERT_TRUE(opened.machine) << opened.error;
    auto previous = machine::install_machine(std::move(opened.machine));
    {
        VXLX_environment env(u"C:\\Program Files\\Vaultrix", nullptr, nullptr);
        VXLX_key_container container(env.get_token_host(), payload.data(), DWORD(payload.size()), true);
        const vxlx::SecureBytes unwrapped = container.unwrap_key(u"Right horse 7");
        EXPECT_EQ(std::vector<std::uint8_t>(unwrapped.begin(), unwrapped.end()), key);
        bool other = false;
        try {
            const vxlx::SecureBytes wrong = container.unwrap_key(u"Right horse 8");
            other = std::vector<std::uint8_t>(wrong.begin(), wrong.end()) != key;
        } catch (const VXLX_error&) {
            other = true;
        }
        EXPECT_TRUE(other);
    }
    machine::install_machine(std::move(previous));
}

}  // namespace
