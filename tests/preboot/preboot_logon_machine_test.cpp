// The pre-boot stand-in's logon as a program, on the images of one machine
// activated in-process (made once for this program and kept as files), and
// through vxmachine: the record it hands over, the boot information it
// leaves, its refusals, the recovery route, the wait at pre-boot after a
// wrong password, and that no file of the machine keeps a secret.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/key_container_test_blobs.h"
#include "disk/disk_manager.h"
#include "disk/driver_interface.h"
#include "machine/admin_client.h"
#include "machine/kernel_client.h"
#include "machine/preboot_disk.h"
#include "machine/preboot_output.h"
#include "machine/preboot_writer.h"
#include "manager/client_manager.h"
#include "support/activated_machine_fixture.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/fake_installation.h"
#include "support/file_bytes.h"
#include "support/platform_file_io.h"
#include "support/temp_machine.h"
#include "vaultrix/boot_info_record.h"
#include "vaultrix/handover_constants.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/machine_object.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr char16_t password[] = u"Right horse 7";
constexpr char password_utf8[] = "Right horse 7";

std::string fake_cipher() {
    return "module:" + (FakeInstallation::fakes_dir() / "VxAlgs/VXALG12.DLL").string();
}

// ---- the activated image, made once --------------------------------------

struct Kept {
    fs::path dir;               // disks/, module/, recovery.dat, hello text on C:
    Bytes disk_key;             // the machine key, which is the disk key
    Bytes sealing_key;          // the user's token key
} kept;

// ActivatedMachineFixture with the driver on the fake module's cipher (so
// the stand-in's check through the same module agrees), the product's token
// module, and alice enrolled with a container that opens with `password`.
class ImageMaker : public ActivatedMachineFixture {
public:
    void TestBody() override {}
    void make() {
        SetUp();
        if (!HasFatalFailure()) build();
        TearDown();
        if (!HasFatalFailure()) keep();
    }

protected:
    std::string cipher_spec() const override { return fake_cipher(); }

private:
    void build() {
        install_module(VX_PRODUCT_INSTALL_DIR, "VxTokens/VxTokenLx.DLL", module_dir());
        auto manager = make_client();
        manager->begin_activation(u"Drive Encryption", u"", machine_key_, recovery_key_);
        WCHAR guid[64] = {};
        manager->store_machine_id(manager->get_machine_id(guid, 64), 0);
        kept.sealing_key = token_test::key_bytes(32, 0x30);
        Bytes entry(12 + kept.sealing_key.size(), 0x11);
        std::copy(kept.sealing_key.begin(), kept.sealing_key.end(), entry.begin() + 12);
        const Bytes container = token_test::sealed_container(
            *host().get_token_host(), password, token_test::key_bytes(16, 0xA0),
            token_test::payload({{1, entry}}));
        const VXLX_sid sid(u"S-1-5-21-1-2-3-1001");
        manager->add_user(u"alice", u"Alice", u"CORP", sid, kept.sealing_key.data(),
                          DWORD(kept.sealing_key.size()), container.data(),
                          DWORD(container.size()), 0);
        manager->finalise_activation();
        kept.disk_key.assign(machine_key_.get_data(), machine_key_.get_data() + machine_key_.get_length());
        HANDLE file = CreateFileW(u"C:\\hello.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, "hello from C:", 13, &written, nullptr);
        CloseHandle(file);
        // Copies whose hook flags ask for the image and the Int13Data forms;
        // the kept image itself keeps what the activation wrote.
        const std::u16string flags = vxfs_root(*manager) + u"\\Boot\\HookFlags.dat";
        const Bytes written_flags = read_platform_file(flags);
        ASSERT_EQ(written_flags.size(), 1u);
        kept.dir = fs::temp_directory_path() / ("vx-preboot-image-" + std::to_string(::getpid()));
        fs::remove_all(kept.dir);
        fs::create_directories(kept.dir);
        for (const std::uint8_t form : {machine::preboot::form_image, machine::preboot::form_int13data}) {
            write_flags(flags, form);
            fs::copy(machine().path("disks"), kept.dir / ("disks-" + std::to_string(form)),
                     fs::copy_options::recursive);
        }
        write_flags(flags, written_flags[0]);
    }
    static void write_flags(const std::u16string& path, std::uint8_t flags) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, &flags, 1, &written, nullptr);
        CloseHandle(file);
    }
    void keep() {
        fs::copy(machine().path("disks"), kept.dir / "disks", fs::copy_options::recursive);
        fs::copy(module_dir(), kept.dir / "module", fs::copy_options::recursive);
        // The recovery file as the domain service writes it.
        Bytes file(636, 0);
        file[0] = 636 & 0xFF, file[1] = 636 >> 8;
        std::memcpy(file.data() + 4, "LxKrdRecovery_1", 16);
        std::memcpy(file.data() + 20, machine_key_.get_record(), 180);
        std::memcpy(file.data() + 200, recovery_key_.get_record(), 180);
        std::ofstream(kept.dir / "recovery.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
};

class ImageEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ImageMaker().make(); }
    void TearDown() override {
        if (!kept.dir.empty()) fs::remove_all(kept.dir);
    }
};
const auto* const image_environment = ::testing::AddGlobalTestEnvironment(new ImageEnvironment);

Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// Sets one byte of a file in place (a sparse image stays sparse); the old value.
std::uint8_t poke(const fs::path& path, std::uint64_t at, std::uint8_t value) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(std::streamoff(at));
    char old = 0;
    file.get(old);
    file.seekp(std::streamoff(at));
    file.put(char(value));
    return std::uint8_t(old);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    if (needle.empty()) return false;
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    return std::search(haystack.begin(), haystack.end(), searcher) != haystack.end();
}

class PrebootMachine : public ::testing::Test {
protected:
    void SetUp() override { use_image("disks"); }

    void use_image(const std::string& disks) {
        ASSERT_TRUE(fs::exists(kept.dir / "recovery.dat")) << "the activated image was not made";
        fs::copy(kept.dir / disks, machine_.path("disks"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(kept.dir / "module", machine_.path("module"),
                 fs::copy_options::recursive | fs::copy_options::skip_existing);
        machine_.reload("[disk.0]\nImage = disks/disk0.img\n[disk.1]\nImage = disks/disk1.img\n"
                        "[letter.C]\nDisk = 0\nPartition = 1\n[letter.E]\nDisk = 0\nPartition = 3\n"
                        "[letter.F]\nDisk = 1\nPartition = 1\n[boot]\nAlg00 = " + fake_cipher() +
                        "\nInstallation = " + machine_.path("module").string() + "\n");
    }

    ProgramRun logon(const std::string& user, const std::string& typed) {
        return run_program({VXPREBOOT_LOGON_PATH, "--machine", machine_.root().string(), "--install",
                            machine_.path("module").string(), "--user", user},
                           typed + "\n");
    }
    ProgramRun recover(const fs::path& file) {
        return run_program({VXPREBOOT_LOGON_PATH, "--machine", machine_.root().string(), "--install",
                            machine_.path("module").string(), "--recovery", file.string()},
                           "");
    }
    fs::path disk0() const { return machine_.path("disks/disk0.img"); }

    // The compact record of a successful run, and its forms.
    static Bytes record_of(const ProgramRun& run, std::uint8_t& forms) {
        vxlx::SecureBytes record;
        const Bytes out(run.out.begin(), run.out.end());
        if (!machine::preboot::parse_output(out, forms, record)) return {};
        return Bytes(record.begin(), record.end());
    }

    TempMachine machine_;
};

// The compact record at a 5.02 field (offsets of the hook layout table).
std::uint32_t field(const Bytes& record, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | record.at(at + i);
    return v;
}

TEST_F(PrebootMachine, RightPasswordGivesA502RecordWithTheDisksKeyAndBootInformation) {
    const ProgramRun run = logon("alice", password_utf8);
    ASSERT_EQ(run.code, 0) << run.err;
    std::uint8_t forms = 0;
    const Bytes record = record_of(run, forms);
    ASSERT_EQ(record.size(), 3072u) << run.err;
    EXPECT_EQ(forms, machine::preboot::form_low_memory);  // the hook flags of this Windows version
    EXPECT_EQ(std::string(record.begin() + 3, record.begin() + 19), VXHO_SIGNATURE);
    EXPECT_EQ(field(record, 2050, 1), 5u);
    EXPECT_EQ(field(record, 2051, 1), 2u);
    EXPECT_EQ(field(record, 2065, 1), 0x12u);
    ASSERT_EQ(field(record, 2069, 1), kept.disk_key.size());
    EXPECT_EQ(Bytes(record.begin() + 2070, record.begin() + 2070 + kept.disk_key.size()), kept.disk_key);
    EXPECT_EQ(field(record, 2198, 1), 8u);
    EXPECT_EQ(Bytes(record.begin() + 2199, record.begin() + 2203), (Bytes{'V', 'X', 'P', 'B'}));
    const std::uint32_t user_id = field(record, 2203, 4);
    EXPECT_NE(user_id, 0u);
    EXPECT_EQ(field(record, 2060, 1), 0u);
    EXPECT_NE(run.err.find("vxpreboot-logon: logged on"), std::string::npos) << run.err;
}

// Bad input of every kind gets its exit code and one line, and the boot
// disk stays as it was.
TEST_F(PrebootMachine, RefusalsLeaveTheDiskAsItWas) {
    const auto source = machine::preboot::image_file_source(disk0());
    machine::preboot::SectorBytes sector0{};
    ASSERT_TRUE(source(0, sector0));
    const auto boot = machine::preboot::read_boot_record(sector0);
    const auto info = machine::preboot::read_disk_information(source, boot.info_sector);
    ASSERT_EQ(info.error, "");
    // One byte at (sector, offset) set to a value, or nothing.
    struct Case {
        const char* name;
        std::uint64_t sector;
        std::size_t offset;
        std::uint8_t value;
        std::string user, typed;
        int code;
    };
    const Case cases[] = {
        {"no boot record", 0, 3, 'X', "alice", password_utf8, 3},
        {"another version", 0, 14, 1, "alice", password_utf8, 4},
        {"broken chain", boot.chain, 480, 0, "alice", password_utf8, 4},
        {"damaged information", boot.info_sector, 100, 0x5A, "alice", password_utf8, 5},
        {"damaged map", info.map_sector, 481, 0, "alice", password_utf8, 5},
        {"unknown user", 0, 0, 0, "mallory", password_utf8, 7},
    };
    Bytes before = file_bytes(disk0());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t at = c.sector * 512 + c.offset;
        const bool damage = at != 0;
        if (damage) poke(disk0(), at, c.value);
        const ProgramRun run = logon(c.user, c.typed);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_NE(run.err.find("vxpreboot-logon: "), std::string::npos) << run.err;
        if (damage) poke(disk0(), at, before[at]);
        EXPECT_TRUE(file_bytes(disk0()) == before) << "the disk changed";
    }

    // Recovery files of another length or tag.
    Bytes recovery = file_bytes(kept.dir / "recovery.dat");
    const fs::path bad = machine_.path("bad-recovery.dat");
    for (const auto& [what, bytes] :
         {std::pair{"short", Bytes(recovery.begin(), recovery.end() - 1)},
          std::pair{"tag", [&] { Bytes b = recovery; b[4] = 'X'; return b; }()}}) {
        SCOPED_TRACE(what);
        std::ofstream(bad, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        const ProgramRun run = recover(bad);
        EXPECT_EQ(run.code, 10) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    EXPECT_TRUE(file_bytes(disk0()) == before);
}

// ---- through vxmachine --------------------------------------------------------

class PrebootDaemon : public PrebootMachine {
protected:
    void start() {
        daemon_ = std::make_unique<DaemonProcess>(VXMACHINE_PATH, machine_.root());
        ASSERT_TRUE(daemon_->ready());
        machine::install_kernel_client();
        machine::register_kernel(nullptr);
    }
    void TearDown() override {
        if (daemon_) {
            const auto status = daemon_->stop();
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        }
    }
    ProgramRun ctl(std::vector<std::string> words, const std::string& input = {}) {
        std::vector<std::string> argv = {VXMACHINE_PATH, "--machine", machine_.root().string(), "ctl"};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_program(argv, input);
    }
    static std::string text(const ProgramRun& run) { return run.out; }

    // The driver holds the disk's key and C: reads back through the daemon.
    void expect_booted_with_key() {
        VXLX_driver_interface driver;
        std::array<std::uint8_t, 128> key{};
        DWORD algorithm = 0;
        std::uint64_t check = 0;
        const DWORD length = driver.get_key(key, &algorithm, &check);
        EXPECT_EQ(Bytes(key.begin(), key.begin() + length), kept.disk_key);
        EXPECT_EQ(algorithm, 0x12u);
        const Bytes hello = read_platform_file(u"C:\\hello.txt");
        EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello from C:");
    }

    // After the daemon stopped: no file of the machine (run/, eventlog/,
    // registry.db, the disk images with their VXFS, the outputs) holds the
    // disk key, the user's key or the password.
    void expect_no_secret_left() {
        // Of the disk images only the VXFS sectors, which the stand-in wrote.
        const auto source = machine::preboot::image_file_source(disk0());
        machine::preboot::SectorBytes sector0{};
        ASSERT_TRUE(source(0, sector0));
        const auto info = machine::preboot::read_disk_information(
            source, machine::preboot::read_boot_record(sector0).info_sector);
        const auto map = machine::preboot::read_vxfs_map(source, info.map_sector, info.map_count);
        ASSERT_EQ(map.error, "");
        Bytes vxfs;
        for (const auto& run : map.runs) {
            for (std::uint32_t i = 0; i < run.count; ++i) {
                machine::preboot::SectorBytes sector{};
                ASSERT_TRUE(source(run.disk_sector + i, sector));
                vxfs.insert(vxfs.end(), sector.begin(), sector.end());
            }
        }
        const Bytes utf16(reinterpret_cast<const std::uint8_t*>(password),
                          reinterpret_cast<const std::uint8_t*>(password) + 2 * (std::size(password) - 1));
        const Bytes utf8(password_utf8, password_utf8 + std::strlen(password_utf8));
        std::vector<std::pair<std::string, Bytes>> files = {{"the VXFS", vxfs}};
        for (const auto& entry : fs::recursive_directory_iterator(machine_.root())) {
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "disks")
                files.emplace_back(entry.path().string(), file_bytes(entry.path()));
        }
        for (const auto& [name, bytes] : files) {
            EXPECT_FALSE(contains(bytes, kept.disk_key)) << name << " holds the disk key";
            EXPECT_FALSE(contains(bytes, kept.sealing_key)) << name << " holds the user's key";
            EXPECT_FALSE(contains(bytes, utf8) || contains(bytes, utf16)) << name << " holds the password";
        }
    }

    std::unique_ptr<DaemonProcess> daemon_;
};

// Each form the hook flags ask for hands the key to the next boot's driver.
TEST_F(PrebootDaemon, EachFormBootsTheDriverWithTheKey) {
    for (const char* disks : {"disks", "disks-1", "disks-4"}) {
        SCOPED_TRACE(disks);
        use_image(disks);
        start();
        const ProgramRun boot = ctl({"reboot", "--preboot-user", "alice", "--password-stdin"},
                                    std::string(password_utf8) + "\n");
        ASSERT_EQ(boot.code, 0) << text(boot) << boot.err;
        expect_booted_with_key();
        ASSERT_TRUE(daemon_->stop());
        daemon_.reset();
        expect_no_secret_left();
    }
}

// A wrong password leaves the machine at pre-boot with nothing booted; the
// retry with the right one boots, the boot information names the user once,
// and no file of the machine keeps the key, the user's key or the password.
TEST_F(PrebootDaemon, WrongPasswordWaitsThenRetryBootsAndLeavesNoSecret) {
    start();
    const ProgramRun wrong = ctl({"reboot", "--preboot-user", "alice", "--password-stdin"}, "wrong\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(text(wrong).rfind("ERROR pre-boot logon refused", 0), 0u) << text(wrong);
    const std::string waiting = daemon_->admin("STATUS");
    EXPECT_NE(waiting.find("state=preboot"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("disks=\n"), std::string::npos) << waiting;
    EXPECT_EQ(daemon_->admin("ATTACH_DISK 5 x.img"), "ERROR the machine waits at pre-boot\n");

    const ProgramRun retry = ctl({"preboot", "--user", "alice", "--password-stdin"},
                                 std::string(password_utf8) + "\n");
    ASSERT_EQ(retry.code, 0) << text(retry) << retry.err;
    EXPECT_EQ(daemon_->admin("STATUS").find("state=preboot"), std::string::npos);
    expect_booted_with_key();
    {
        VXLX_environment env(win32::windows_form_of(machine_.path("module").string()), nullptr, nullptr);
        VXLX_client_manager manager(env, env);
        DWORD first = 0;
        EXPECT_EQ(VXLX_run_boundary([&] { first = manager.get_boot_logon_user(); }), 0u);
        EXPECT_NE(first, 0u);
        EXPECT_EQ(VXLX_run_boundary([&] { manager.get_boot_logon_user(); }), 26u);
    }
    ASSERT_TRUE(daemon_->stop());
    daemon_.reset();

    expect_no_secret_left();
}

// The recovery file stands in for the user: the emergency boot flag, no
// boot information, and the machine boots with the key.
TEST_F(PrebootDaemon, RecoveryFileBootsAnEmergencyBoot) {
    const ProgramRun run = recover(kept.dir / "recovery.dat");
    ASSERT_EQ(run.code, 0) << run.err;
    std::uint8_t forms = 0;
    const Bytes record = record_of(run, forms);
    ASSERT_EQ(record.size(), 3072u);
    EXPECT_EQ(field(record, 2060, 1), 0x80u);
    EXPECT_EQ(field(record, 2203, 4), 0u);

    fs::copy_file(kept.dir / "recovery.dat", machine_.path("recovery.dat"));
    start();
    const ProgramRun boot = ctl({"reboot", "--preboot-recovery", machine_.path("recovery.dat").string()});
    ASSERT_EQ(boot.code, 0) << text(boot) << boot.err;
    expect_booted_with_key();
    VXLX_environment env(win32::windows_form_of(machine_.path("module").string()), nullptr, nullptr);
    VXLX_disk_manager disks(env);
    EXPECT_TRUE(disks.is_emergency_boot_active());
    VXLX_client_manager manager(env, env);
    EXPECT_EQ(VXLX_run_boundary([&] { manager.get_boot_logon_user(); }), 26u);
}

// A start of the activated machine (as after its kernel host was killed)
// goes through the pre-boot as a power-on does: nothing boots, so no C: is
// served unreadable; the log names the command that logs on, and that
// logon boots the driver with the key. A plain reboot waits there too.
TEST_F(PrebootDaemon, faults_AStartWithoutCredentialsWaitsAtPrebootAndSaysHowToLogOn) {
    start();
    const std::string waiting = daemon_->admin("STATUS");
    EXPECT_NE(waiting.find("boot_count=0\n"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("disks=\n"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("state=preboot"), std::string::npos) << waiting;
    EXPECT_FALSE(fs::exists(machine_.path("run/kernel.sock")));
    EXPECT_EQ(daemon_->admin("ATTACH_DISK 5 x.img"), "ERROR the machine waits at pre-boot\n");
    const Bytes log = file_bytes(machine_.path("eventlog/kernel.log"));
    const std::string said(log.begin(), log.end());
    EXPECT_NE(said.find("vxmachine: the machine waits at pre-boot: its boot disk is encrypted"),
              std::string::npos) << said;
    EXPECT_NE(said.find("log on with: vxmachine --machine " + machine_.root().string() +
                        " ctl reboot --preboot-user USER --password-stdin"),
              std::string::npos) << said;

    const ProgramRun boot = ctl({"reboot", "--preboot-user", "alice", "--password-stdin"},
                                std::string(password_utf8) + "\n");
    ASSERT_EQ(boot.code, 0) << text(boot) << boot.err;
    const std::string booted = daemon_->admin("STATUS");
    EXPECT_NE(booted.find("boot_count=1\n"), std::string::npos) << booted;
    EXPECT_EQ(booted.find("state=preboot"), std::string::npos) << booted;
    expect_booted_with_key();

    // A plain reboot starts the machine again: through the pre-boot too.
    EXPECT_EQ(text(ctl({"reboot"})), "OK\nstate=preboot\n");
    EXPECT_NE(daemon_->admin("STATUS").find("state=preboot"), std::string::npos);
}

// vxcryptstatus on a machine that waits at pre-boot, whether since its start
// or after a refused logon, says that C: waits for the logon; once booted it
// shows the driver's slots again.
TEST_F(PrebootDaemon, faults_CryptStatusSaysCWaitsForThePrebootLogon) {
    const auto cryptstatus = [this] {
        return run_program({VXCRYPTSTATUS_PATH, "--machine", machine_.root().string()});
    };
    const std::string waits =
        "C: waits for the pre-boot logon (vxmachine ctl reboot --preboot-user USER --password-stdin)\n";
    start();
    const ProgramRun started = cryptstatus();
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_EQ(started.out, waits);

    const ProgramRun wrong = ctl({"preboot", "--user", "alice", "--password-stdin"}, "wrong\n");
    EXPECT_EQ(text(wrong).rfind("ERROR pre-boot logon refused", 0), 0u) << text(wrong);
    const ProgramRun refused = cryptstatus();
    EXPECT_EQ(refused.code, 0) << refused.err;
    EXPECT_EQ(refused.out, waits);

    const ProgramRun boot = ctl({"preboot", "--user", "alice", "--password-stdin"},
                                std::string(password_utf8) + "\n");
    ASSERT_EQ(boot.code, 0) << text(boot) << boot.err;
    const ProgramRun booted = cryptstatus();
    EXPECT_EQ(booted.code, 0) << booted.err;
    EXPECT_EQ(booted.out.rfind("drive states:", 0), 0u) << booted.out;
}

// A kernel host killed outright while it waits at pre-boot leaves its mark
// in run/ until the next start: vxcryptstatus says the driver does not
// answer, not that C: waits for a logon that no host is there to take.
TEST_F(PrebootDaemon, faults_CryptStatusBelievesNoMarkOfAKilledHost) {
    start();
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(daemon_->wait_exit());
    daemon_.reset();
    ASSERT_TRUE(std::filesystem::exists(machine_.path("run/preboot")));
    const ProgramRun run = run_program({VXCRYPTSTATUS_PATH, "--machine", machine_.root().string()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("the driver does not answer"), std::string::npos) << run.err;
}

}  // namespace
