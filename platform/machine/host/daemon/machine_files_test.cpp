// A running machine's private files on the Linux host: the registry's file,
// its log and index and the disk images are the owner's alone however they
// were made, and a plain user reads the registry through the kernel host
// instead, which leaves no copy of a secret value it carried in either
// process. Each found as something else than a file of its own stops the
// start, saying which.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/kernel_client.h"
#include "machine/private_file.h"
#include "machine/registry_requests.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "support/process_memory.h"
#include "support/secret_residue.h"
#include "support/temp_machine.h"
#include "vxlx/secure.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/registry_store.h"

namespace machine {
namespace {

constexpr std::uint32_t nobody = 65534, other = 65533;

std::u16string sid_of(std::uint32_t uid) { return win32::principal_of(win32::Identity{uid, uid, {}, 0}).user.text(); }

const char* const private_files[] = {"registry.db", "registry.db-wal", "registry.db-shm", "disks/disk0.img"};

class MachineFiles : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PROBE_PATH; }
    std::string machine_ini() const override { return "[boot]\nAlg00 = builtin:test\n[disk.0]\nImage = disks/disk0.img\n"; }
    // A machine whose files were made open to everyone, as before: a value of
    // the machine's and one in each of two users' hives.
    void prepare(TempMachine& m) override {
        std::filesystem::create_directories(m.path("disks"));
        test_support::DiskImageBuilder(32 * 2048).primary(0x07, 2048, 16384).write_file(m.path("disks/disk0.img"));
        std::unique_ptr<win32::RegistryStore> store;
        ASSERT_EQ(win32::RegistryStore::open(m.path("registry.db"), store), ERROR_SUCCESS);
        const std::pair<std::u16string, BYTE> values[] = {{u"MACHINE\\Software\\Vx", 1},
                                                          {u"USER\\" + sid_of(nobody) + u"\\Software\\Mine", 2},
                                                          {u"USER\\" + sid_of(other) + u"\\Software\\Theirs", 3}};
        for (const auto& [key, value] : values) {
            bool created = false;
            ASSERT_EQ(store->create_key(key, created), ERROR_SUCCESS);
            ASSERT_EQ(store->set_value(key, u"v", REG_DWORD, std::vector<BYTE>{value, 0, 0, 0}), ERROR_SUCCESS);
        }
        store.reset();
        for (const char* file : private_files) std::filesystem::permissions(m.path(file), std::filesystem::perms(0644));
    }
};

// "v" of the key, as a number, or the error that came first.
std::string value_of(HKEY root, const std::u16string& key) {
    HKEY opened = nullptr;
    if (const LSTATUS e = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened)) return "open " + std::to_string(e);
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS e = RegQueryValueExW(opened, u"v", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(opened);
    return e ? "query " + std::to_string(e) : std::to_string(value);
}

std::string contents(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) return bytes;
        bytes.append(buffer, std::size_t(n));
        at += n;
    }
}

// Each private file opened (as any user could while it was open to all)
// before the kernel host starts, and what it held then.
class MachineFilesHeldBeforeStart : public MachineFiles {
protected:
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\nLowMemory = low-memory.bin\n[disk.0]\nImage = disks/disk0.img\n";
    }
    void prepare(TempMachine& m) override {
        MachineFiles::prepare(m);
        std::ofstream(m.path("low-memory.bin")) << std::string(4096, '\x5a');
        std::filesystem::permissions(m.path("low-memory.bin"), std::filesystem::perms(0644));
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm", "disks/disk0.img", "low-memory.bin"}) {
            const int fd = ::open(m.path(file).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << file;
            held_.push_back({file, fd, contents(fd)});
        }
    }
    void TearDown() override {
        for (const Held& h : held_) ::close(h.fd);
        MachineFiles::TearDown();
    }
    struct Held {
        const char* file;
        int fd;
        std::string before;
    };
    std::vector<Held> held_;
};

// The kernel host does not just close the files' modes, which revokes no
// descriptor opened while they were open: each is replaced by a private
// copy, and what was opened before reads the old bytes and nothing after.
TEST_F(MachineFilesHeldBeforeStart, hold_ADescriptorOpenedBeforeTheStartReadsNothingNew) {
    ASSERT_TRUE(daemon().ready());
    ASSERT_EQ(value_of(HKEY_LOCAL_MACHINE, u"Software\\Vx"), "1");  // the registry served from its copy
    for (const Held& h : held_) {
        SCOPED_TRACE(h.file);
        struct stat held{}, now{};
        ASSERT_EQ(::fstat(h.fd, &held), 0);
        ASSERT_EQ(::stat(machine().path(h.file).c_str(), &now), 0);
        EXPECT_EQ(held.st_nlink, 0u) << "the descriptor still reads the machine's file";
        EXPECT_NE(held.st_ino, now.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(now.st_uid, held.st_uid);
        EXPECT_TRUE(contents(h.fd) == h.before);
    }
}

TEST_F(MachineFiles, access_APlainUserReadsTheRegistryThroughTheKernelHostNotTheFile) {
    ASSERT_TRUE(daemon().ready());
    for (const char* file : private_files) {
        struct stat st{};
        ASSERT_EQ(::stat(machine().path(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file;
    }
    const std::string seen = test_support::in_child_as(nobody, nobody, [&] {
        std::string out;
        for (const char* file : private_files) {
            const int fd = ::open(machine().path(file).c_str(), O_RDONLY | O_CLOEXEC);
            out += std::string(file) + (fd < 0 && errno == EACCES ? " refused; " : " opened; ");
            if (fd >= 0) ::close(fd);
        }
        install_kernel_client();
        out += "machine " + value_of(HKEY_LOCAL_MACHINE, u"Software\\Vx");
        out += ", own " + value_of(HKEY_CURRENT_USER, u"Software\\Mine");
        out += ", another's " + value_of(HKEY_USERS, sid_of(other) + u"\\Software\\Theirs");
        HKEY software = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &software);
        out += ", listed";
        for (DWORD i = 0;; ++i) {
            WCHAR name[64];
            DWORD length = 64;
            if (RegEnumKeyExW(software, i, name, &length, nullptr, nullptr, nullptr, nullptr)) break;
            out += " " + std::string(name, name + length);
        }
        const DWORD one = 1;
        out += ", set " + std::to_string(RegSetValueExW(software, u"v", 0, REG_DWORD,
                                                        reinterpret_cast<const BYTE*>(&one), sizeof one));
        RegCloseKey(software);
        return out;
    });
    EXPECT_EQ(seen,
              "registry.db refused; registry.db-wal refused; registry.db-shm refused; disks/disk0.img refused; "
              "machine 1, own 2, another's open 5, listed Classes Vx, set 5");
}

// A password kept in the machine's keys (as Winlogon keeps one) crosses the
// registry route in the host's answer: no block either end frees holds it,
// and many reads leave the host with no more copies than the first did (its
// store's pages hold the value; the answers' buffers must not add to them).
TEST_F(MachineFiles, residue_APasswordReadThroughTheKernelHostLeavesNoCopyAtEitherEnd) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    ASSERT_TRUE(daemon().ready());
    const std::u16string password = u"Kept-Winlogon-Password-7f3e91";
    std::vector<BYTE> stored(reinterpret_cast<const BYTE*>(password.c_str()),
                             reinterpret_cast<const BYTE*>(password.c_str() + password.size() + 1));
    {
        std::unique_ptr<win32::RegistryStore> store;
        ASSERT_EQ(win32::RegistryStore::open(machine().path("registry.db"), store), ERROR_SUCCESS);
        ASSERT_EQ(store->set_value(u"MACHINE\\Software\\Vx", u"DefaultPassword", REG_SZ, stored),
                  ERROR_SUCCESS);
    }
    const std::vector<SecretToFind> find = {{"the password", password_forms(password)}};
    const auto copies_in_host = [&] { return read_process_memory(daemon().pid(), find).count("the password"); };
    install_kernel_client();
    const auto route = make_kernel_registry_route();
    SecretResidue residue;
    residue.plant("the password", password);
    const auto read_once = [&] {
        win32::RegistryValue value;
        ASSERT_EQ(route->query_value(u"MACHINE\\Software\\Vx", u"DefaultPassword", value), ERROR_SUCCESS);
        EXPECT_EQ(value.data, stored);
        vxlx::secure_zero(value.data.data(), value.data.size());
        std::vector<win32::RegistryValue> values;
        ASSERT_EQ(route->values(u"MACHINE\\Software\\Vx", values), ERROR_SUCCESS);
        for (auto& v : values) vxlx::secure_zero(v.data.data(), v.data.size());
    };
    read_once();
    const std::size_t once_read = copies_in_host();
    for (int i = 0; i < 8; ++i) read_once();
    EXPECT_EQ(copies_in_host(), once_read);
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
    vxlx::secure_zero(stored.data(), stored.size());
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each machine file as a FIFO, a folder or a second name of a file outside
// the machine: the start stops at once naming it, and the file outside
// keeps its mode, owner and bytes. As a link (to a file outside the machine
// or inside it), as an administrator may put an image on another file
// system: the file it leads to is the machine's, made private where it is,
// and the start says so.
TEST(MachineFilesStart, paths_AMachineFileThatIsALinkAFifoAFolderOrAHardLinkIsSaidOrRefused) {
    enum class Kind { link_outside, link_inside, fifo, folder, hard_link };
    struct Case {
        const char* name;
        Kind kind;
        const char* refused;  // null: followed
    };
    const Case kinds[] = {
        {"a link to a file outside", Kind::link_outside, nullptr},
        {"a link to a file inside", Kind::link_inside, nullptr},
        {"a FIFO", Kind::fifo, "a FIFO"},
        {"a folder", Kind::folder, "a folder"},
        {"a second name of a file outside", Kind::hard_link, "a file with another name (a hard link)"},
    };
    const char* const files[] = {"registry.db", "low-memory.bin", "disks/disk0.img"};
    TempMachine outside;
    for (const char* file : files)
        for (const Case& c : kinds) {
            SCOPED_TRACE(std::string(file) + " as " + c.name);
            TempMachine m("[boot]\nAlg00 = builtin:test\nLowMemory = low-memory.bin\n[disk.0]\nImage = disks/disk0.img\n");
            std::filesystem::create_directories(m.path("disks"));
            test_support::DiskImageBuilder(32 * 2048).primary(0x07, 2048, 16384).write_file(m.path("disks/disk0.img"));
            std::ofstream(m.path("low-memory.bin")) << std::string(4096, '\x5a');
            const std::filesystem::path odd = m.path(file);
            const std::filesystem::path target = c.kind == Kind::link_inside ? m.path("inner") : outside.path("target");
            std::filesystem::remove(target);
            if (std::filesystem::exists(odd)) std::filesystem::copy_file(odd, target);
            else std::ofstream{target};  // the registry: none yet, an empty store
            std::filesystem::permissions(target, std::filesystem::perms(0644));
            const std::string bytes = file_bytes(target);
            std::filesystem::remove(odd);
            switch (c.kind) {
            case Kind::link_outside:
            case Kind::link_inside: std::filesystem::create_symlink(target, odd); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0); break;
            case Kind::folder: std::filesystem::create_directory(odd); break;
            case Kind::hard_link: std::filesystem::create_hard_link(target, odd); break;
            }
            struct stat st{};
            if (c.refused) {
                const ProgramRun start = run_program({VXMACHINE_PROBE_PATH, "--machine", m.root().string()}, {}, {},
                                                     std::chrono::seconds(30));
                EXPECT_EQ(start.code, 1) << start.err;
                EXPECT_NE(start.err.find("vxmachine: cannot start: " + odd.string() + " is " + c.refused),
                          std::string::npos)
                    << start.err;
                ASSERT_EQ(::stat(target.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_TRUE(file_bytes(target) == bytes);
            } else {
                const std::filesystem::path out = m.path("eventlog/vxmachine.out");
                {
                    DaemonProcess daemon(VXMACHINE_PROBE_PATH, m.root(), out);
                    ASSERT_TRUE(daemon.ready()) << file_bytes(out);
                    EXPECT_EQ(daemon.admin("HALT").rfind("OK", 0), 0u);
                    EXPECT_TRUE(daemon.wait_exit());
                }
                EXPECT_NE(file_bytes(out).find("vxmachine: " + odd.string() + " is a symbolic link: the machine's file is " +
                                               std::filesystem::canonical(target).string() + ", made the owner's alone there"),
                          std::string::npos)
                    << file_bytes(out);
                ASSERT_EQ(::stat(target.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_TRUE(std::filesystem::is_symlink(odd));
            }
            EXPECT_EQ(st.st_uid, ::getuid());
        }
}

// A start held up (here by its log, a FIFO nobody reads) ends on SIGTERM.
TEST(MachineFilesStart, paths_SigtermEndsAStartThatIsHeldUp) {
    TempMachine m("[boot]\nAlg00 = builtin:test\n");
    std::filesystem::create_directories(m.path("eventlog"));
    std::filesystem::remove(m.path("eventlog/kernel.log"));
    ASSERT_EQ(::mkfifo(m.path("eventlog/kernel.log").c_str(), 0644), 0);
    const pid_t start = spawn_child({VXMACHINE_PROBE_PATH, "--machine", m.root().string()}, {}, m.path("start.log"));
    ASSERT_GT(start, 0);
    // Its claim on the machine made (its signals blocked by then), it waits for its log.
    const std::string claimed = std::to_string(start) + "\n";
    for (int look = 0; look < 1000 && file_bytes(m.path("run/vxmachine.lock")) != claimed; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(start, SIGTERM);
    const auto ended = reap_within(start, std::chrono::seconds(10));
    if (!ended) stop_child(start, std::chrono::seconds(1));
    ASSERT_TRUE(ended) << "SIGTERM did not end the start";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1);
    EXPECT_NE(file_bytes(m.path("start.log")).find("vxmachine: stopped during its start by SIGTERM"), std::string::npos);
}

// The registry file's keys may hold secrets: the private copy made at the
// start leaves none of them on the stack its buffer used, nor in a freed block.
TEST(MachineFilesStart, residue_ThePrivateCopyLeavesNoSecretOfTheFileBehind) {
    char name[] = "/tmp/vx-residue-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const std::filesystem::path folder = name;
    const std::filesystem::path file = folder / "registry.db";
    const std::string secret = "a value one of the registry's keys kept";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'Z') << secret << std::string(4096, 'Z');
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    SecretResidue residue;
    residue.plant("the key's value",
                  std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    std::string why;
    const Privacy privacy = make_private(file, why);
    const std::size_t on_stack = residue.scan_vacated_stack(128 * 1024);
    EXPECT_EQ(privacy, Privacy::replaced) << why;
    EXPECT_EQ(on_stack, 0u) << residue.report();
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace machine
