// vxmkmachine as a program: a small machine made, refused a second time,
// booted by vxmachine and checked through C:, and a changed file found; the
// sizes of C: it takes and the room it needs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/key_container.h"
#include "machine/machine.h"
#include "mkmachine.h"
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

// The machine's private files (its registry, with the log and index SQLite
// keeps beside it, and the disk images) are the owner's alone from their
// making, whatever the umask: a file made open and closed later still
// serves whoever opened it meanwhile.
TEST_F(MkMachine, hold_ItsPrivateFilesAreTheOwnersAloneUnderAnyUmask) {
    for (const mode_t mask : {mode_t(022), mode_t(000)}) {
        SCOPED_TRACE(mask);
        fs::remove_all(dir_);
        const mode_t before = ::umask(mask);
        const int made = mk({"create", dir_, "--c-size", "64"});
        ::umask(before);
        ASSERT_EQ(made, 0) << last_.err;
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm", "disks/disk0.img", "disks/usb.img"})
            EXPECT_EQ(fs::status(dir_ / file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
    }
}

// Sizes of C: at and past the range's ends and what is no size at all: the
// refused ones are named with the range before anything is made; the
// largest is taken: made, its boot disk grown to hold it and left sparse,
// or, on a host whose folder cannot hold it converted, refused for room
// (not for its size) with nothing made.
TEST_F(MkMachine, CSizeBoundsAreCheckedBeforeAnythingIsMade) {
    const std::string range = "takes " + std::to_string(mkmachine::min_c_size_mib) + " to " +
                              std::to_string(mkmachine::max_c_size_mib) + " (MiB)";
    const std::string largest = std::to_string(mkmachine::max_c_size_mib);
    const std::string past = std::to_string(mkmachine::max_c_size_mib + 1);
    struct Row {
        std::string size;
        int code;
    } rows[] = {{"0", 2},  {"63", 2},    {past, 2},  {"99999999999999999999", 2}, {"abc", 2},
                {"", 2},   {"12abc", 2}, {"-64", 2}, {"+64", 2},                  {"1e3", 2},
                {" 64", 2}, {largest, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE("--c-size \"" + row.size + "\"");
        fs::remove_all(dir_);
        const int code = mk({"create", dir_, "--c-size", row.size});
        if (row.code == 0 && code == 1 && last_.err.find("once C: is converted") != std::string::npos) {
            EXPECT_EQ(last_.err.find(range), std::string::npos) << last_.err;
            EXPECT_FALSE(fs::exists(dir_));
            continue;
        }
        ASSERT_EQ(code, row.code) << last_.err;
        if (row.code != 0) {
            EXPECT_NE(last_.err.find(range), std::string::npos) << last_.err;
            EXPECT_FALSE(fs::exists(dir_));
            continue;
        }
        const std::uint64_t c_bytes = mkmachine::max_c_size_mib << 20;
        const fs::path disk0 = dir_ / "disks/disk0.img";
        EXPECT_EQ(fs::file_size(disk0), c_bytes + (2u << 20));
        struct stat facts {};
        ASSERT_EQ(::stat(disk0.c_str(), &facts), 0);
        EXPECT_LT(std::uint64_t(facts.st_blocks) * 512, c_bytes / 16) << "not sparse";
        // The partition table gives C: the whole size asked.
        std::ifstream in(disk0, std::ios::binary);
        unsigned char entry[16] = {};
        in.seekg(446);
        in.read(reinterpret_cast<char*>(entry), sizeof entry);
        std::uint64_t count = 0;
        for (int i = 0; i < 4; ++i) count |= std::uint64_t(entry[12 + i]) << (8 * i);
        EXPECT_EQ(count, c_bytes / 512);
    }
}

// The room a machine needs is its disks whole (C: is written through once
// converted) and the installation copy.
TEST(MkMachineSpace, AMachineThatWouldNotFitIsRefused) {
    constexpr std::uint64_t mib = 1 << 20;
    struct Row {
        std::uint64_t c_size_mib, install_bytes, free_bytes;
        bool fits;
    } rows[] = {
        {512, 0, 2000 * mib, true},               // disk 0 stays 1 GiB, the USB disk 32 MiB
        {512, 0, 1055 * mib, false},
        {512, 0, 1056 * mib, true},
        {512, 100 * mib, 1100 * mib, false},
        {8192, 50 * mib, 8500 * mib, true},
        {8192, 0, 8192 * mib, false},             // C: itself fits, the rest does not
        {mkmachine::max_c_size_mib, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.c_size_mib) + " MiB, " + std::to_string(row.free_bytes / mib) + " MiB free");
        const std::string problem = mkmachine::space_problem(row.c_size_mib, row.install_bytes, row.free_bytes);
        EXPECT_EQ(problem.empty(), row.fits) << problem;
        if (!row.fits) {
            EXPECT_NE(problem.find("MiB free"), std::string::npos) << problem;
        }
    }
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
