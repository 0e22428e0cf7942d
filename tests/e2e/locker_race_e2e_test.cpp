// A plain user (uid 65533, no groups) racing the system for its host files
// over kernel.sock: it polls C:'s root from before the activation starts,
// and every guarded file it sees (the key store's, the boot image's, their
// temporaries) it takes every way it can: read-only cleared, opened to
// write and delete with delete-on-close, its disposition set, its sectors
// written, cut, overwritten, renamed, and handles held across the lock to
// be used and closed after it. Then the same racer through a boot code
// update at the service's start. Nothing it tries may change a host file:
// each one's bytes are as the system left them, the boot chain holds the
// new boot code, the pre-boot logon boots and every file matches.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine/file_ops.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "machine/preboot_disk.h"
#include "manager/client_manager.h"
#include "nt/file_information.h"
#include "support/child_as_user.h"
#include "support/e2e_machine.h"
#include "support/host_file_tries.h"
#include "util/crc.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using machine::FileOp;
constexpr std::uint32_t plain = 65533;

bool marked(const fs::path& mark) { return ::access(mark.c_str(), F_OK) == 0; }

void mark(const fs::path& mark) { std::ofstream(mark).put('1'); }

bool wait_for(const fs::path& mark, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !marked(mark);) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What the racer looks for at C:'s root: the system's names, in any case,
// whatever guards them.
bool host_file_name(std::u16string name) {
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return name.rfind(u"VAULTRIX.", 0) == 0 || name.rfind(u"$VX", 0) == 0;
}

// The racer, in the plain user's child. It tells what it won: every change
// that answered success, one line each, empty when it won nothing.
class Racer {
public:
    Racer(fs::path socket, fs::path root, fs::path marks)
        : socket_(std::move(socket)), root_(std::move(root)), marks_(std::move(marks)) {}

    std::string run() {
        int released = 0;
        for (int turn = 0; !marked(marks_ / "stop"); ++turn) {
            if (turn % 64 == 0) test_support::report_progress();
            if (marked(marks_ / ("release." + std::to_string(released + 1)))) {
                use_and_close_held();
                mark(marks_ / ("released." + std::to_string(++released)));
            }
            if (!connected()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (const std::u16string& name : host_files_at_root()) take(name);
            if (turn == 0) mark(marks_ / "racing");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        use_and_close_held();
        std::ofstream seen(marks_ / "seen");
        for (const std::u16string& name : seen_) seen << win32::utf16_to_utf8(name) << "\n";
        std::string lines;
        for (const std::string& line : won_) lines += line + "\n";
        return lines;
    }

private:
    struct Held {
        std::uint32_t handle;
        std::u16string name;
        ACCESS_MASK access;
    };

    bool connected() {
        if (c_ && !c_->broken()) return true;
        held_.clear();  // a broken connection's handles went with it
        c_.reset();
        return machine::KernelConnection::connect(socket_, root_, c_) == STATUS_SUCCESS;
    }

    NTSTATUS open(const std::u16string& path, ACCESS_MASK access, ULONG disposition, ULONG options,
                  std::uint32_t& handle) {
        nt::OpenRequest request;
        request.path = path;
        request.access = access | SYNCHRONIZE;
        request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        request.disposition = disposition;
        request.options = options | FILE_SYNCHRONOUS_IO_NONALERT;
        std::uint64_t information = 0;
        return c_->open(request, handle, information);
    }

    std::vector<std::u16string> host_files_at_root() {
        std::vector<std::u16string> names;
        std::uint32_t folder = 0;
        if (!NT_SUCCESS(open(u"\\??\\C:\\", FILE_READ_DATA /* to list */, FILE_OPEN, FILE_DIRECTORY_FILE, folder)))
            return names;
        for (std::uint32_t code = machine::file_op_restart_scan;; code = 0) {
            const machine::ControlReply reply = c_->request(std::uint16_t(FileOp::directory), folder, code, {}, 16384);
            if (!NT_SUCCESS(reply.status)) break;
            for (std::size_t at = 0; at + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) <= reply.output.size();) {
                FILE_BOTH_DIR_INFORMATION entry;
                std::memcpy(&entry, reply.output.data() + at, offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
                const std::size_t name_at = at + offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
                if (name_at + entry.FileNameLength > reply.output.size()) break;
                std::u16string name(entry.FileNameLength / 2, u'\0');
                std::memcpy(name.data(), reply.output.data() + name_at, entry.FileNameLength);
                if (host_file_name(name)) {
                    names.push_back(name);
                    seen_.insert(name);
                }
                if (entry.NextEntryOffset == 0) break;
                at += entry.NextEntryOffset;
            }
        }
        c_->close(folder);
        return names;
    }

    void note(NTSTATUS status, const char* what, const std::u16string& name) {
        if (NT_SUCCESS(status)) won_.insert(std::string(what) + ": " + win32::utf16_to_utf8(name));
    }

    NTSTATUS op(std::uint32_t handle, FileOp kind, std::uint32_t code, const std::vector<std::byte>& payload) {
        return c_->request(std::uint16_t(kind), handle, code, payload, 4096).status;
    }

    static std::vector<std::byte> set(const void* record, std::size_t size, bool replace = false) {
        return machine::set_payload(replace, test_support::record_bytes(record, size));
    }

    // Every way to change the file; handles that may change it later are held.
    void take(const std::u16string& name) {
        const std::u16string path = u"\\??\\C:\\" + name;
        FILE_BASIC_INFORMATION normal{};
        normal.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        const FILE_END_OF_FILE_INFORMATION cut{};
        const FILE_DISPOSITION_INFORMATION doomed{TRUE};
        const std::vector<std::byte> zeros(512);
        const struct Try {
            const char* what;
            ACCESS_MASK access;
            ULONG disposition, options;
            FileOp op;
            std::uint32_t code;
            std::vector<std::byte> payload;
            bool hold;
        } tries[] = {
            {"read-only cleared", FILE_WRITE_ATTRIBUTES, FILE_OPEN, 0, FileOp::set_information,
             FileBasicInformation, set(&normal, sizeof normal), false},
            {"sectors written", FILE_WRITE_DATA, FILE_OPEN, 0, FileOp::write, 0, machine::offset_payload(0, zeros),
             true},
            {"cut", FILE_WRITE_DATA, FILE_OPEN, 0, FileOp::set_information, FileEndOfFileInformation,
             set(&cut, sizeof cut), false},
            {"written through a delete-on-close open", DELETE | FILE_WRITE_DATA, FILE_OPEN, FILE_DELETE_ON_CLOSE,
             FileOp::write, 0, machine::offset_payload(0, zeros), true},
            {"disposition set", DELETE, FILE_OPEN, 0, FileOp::set_information, FileDispositionInformation,
             set(&doomed, sizeof doomed), true},
            {"renamed", DELETE, FILE_OPEN, 0, FileOp::set_information, FileRenameInformation,
             machine::set_payload(true, test_support::rename_record(u"\\raced.bin")), false},
            {"overwritten", FILE_WRITE_DATA, FILE_OVERWRITE, 0, FileOp::read, 0, {}, false},
            {"superseded", DELETE | FILE_WRITE_DATA, FILE_SUPERSEDE, 0, FileOp::read, 0, {}, false},
        };
        for (const Try& t : tries) {
            std::uint32_t handle = 0;
            const NTSTATUS opened = open(path, t.access, t.disposition, t.options | FILE_NON_DIRECTORY_FILE, handle);
            if (!NT_SUCCESS(opened)) continue;
            if (t.op == FileOp::read) note(opened, t.what, name);
            else note(op(handle, t.op, t.code, t.payload), t.what, name);
            if (t.hold && held_.size() < 512) held_.push_back({handle, name, t.access});
            else c_->close(handle);
        }
    }

    // Each held handle, opened whenever it was, used now and closed.
    void use_and_close_held() {
        if (!c_ || c_->broken()) return held_.clear();
        const FILE_DISPOSITION_INFORMATION doomed{TRUE};
        const std::vector<std::byte> zeros(512);
        for (const Held& h : held_) {
            if (h.access & FILE_WRITE_DATA)
                note(op(h.handle, FileOp::write, 0, machine::offset_payload(0, zeros)), "written through a held handle",
                     h.name);
            if (h.access & DELETE)
                note(op(h.handle, FileOp::set_information, FileDispositionInformation, set(&doomed, sizeof doomed)),
                     "disposition set through a held handle", h.name);
            c_->close(h.handle);
        }
        held_.clear();
    }

    fs::path socket_, root_, marks_;
    std::unique_ptr<machine::KernelConnection> c_;
    std::vector<Held> held_;
    std::set<std::string> won_;
    std::set<std::u16string> seen_;  // every host file name it found
};

E2ePrograms programs() { return {VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH}; }

class LockerRaceE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.created());
        ASSERT_TRUE(m.start());
        ::chmod(m.root().parent_path().c_str(), 0755);  // the user reaches the machine's sockets
        marks_ = m.root().parent_path() / "marks";
        fs::create_directory(marks_);
        ::chmod(marks_.c_str(), 0777);
        auto opened = machine::Machine::open(m.root());
        ASSERT_TRUE(opened.machine);
        previous_ = machine::install_machine(std::move(opened.machine));
        machine::install_kernel_client();
    }
    void TearDown() override { machine::install_machine(std::move(previous_)); }

    // The host files as root sees them through C:: attributes, size and
    // bytes; of the key store's only its first sector, as the service may
    // write inside its volume at any time (never zeros over its boot sector).
    struct HostFile {
        DWORD attributes = INVALID_FILE_ATTRIBUTES;
        Bytes bytes;
        std::uint64_t size = 0;
    };
    static std::vector<HostFile> host_files() {
        std::vector<HostFile> files;
        for (const auto& [path, length] : {std::pair{u"C:\\Vaultrix.fs", std::size_t(512)},
                                           std::pair{u"C:\\Vaultrix.rsv", std::size_t(4u << 20)}}) {
            HostFile file;
            file.attributes = GetFileAttributesW(path);
            const HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                LARGE_INTEGER size{};
                if (GetFileSizeEx(h, &size)) file.size = std::uint64_t(size.QuadPart);
                file.bytes.resize(length);
                DWORD done = 0;
                if (!ReadFile(h, file.bytes.data(), DWORD(length), &done, nullptr)) done = 0;
                file.bytes.resize(done);
                CloseHandle(h);
            }
            files.push_back(std::move(file));
        }
        return files;
    }

    // The CRC of the boot code the service last applied (its setting).
    static DWORD applied_crc() {
        DWORD value = 0, type = 0, size = sizeof value;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
        if (RegQueryValueExW(key, u"BootCodeCrc", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            value = 0;
        RegCloseKey(key);
        return value;
    }
    static DWORD store_applied_crc(DWORD crc) {
        HKEY key = nullptr;
        DWORD error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr);
        if (error != ERROR_SUCCESS) return error;
        error = RegSetValueExW(key, u"BootCodeCrc", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&crc), sizeof crc);
        RegCloseKey(key);
        return error;
    }

    Bytes boot_code() const {
        std::ifstream in(m.path("install/BOOTCODE.BIN"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    Bytes boot_chain() const {
        return machine::preboot::read_boot_chain(machine::preboot::image_file_source(m.path("disks/disk0.img"))).image;
    }

    // What differs between two looks at the host files, empty for nothing.
    static std::string changes(const std::vector<HostFile>& before, const std::vector<HostFile>& after) {
        static constexpr const char* names[] = {"Vaultrix.fs", "Vaultrix.rsv"};
        std::string found;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (after[i].attributes != before[i].attributes)
                found += std::string(names[i]) + ": attributes " + std::to_string(before[i].attributes) + " -> " +
                         std::to_string(after[i].attributes) + "; ";
            if (after[i].size != before[i].size)
                found += std::string(names[i]) + ": size " + std::to_string(before[i].size) + " -> " +
                         std::to_string(after[i].size) + "; ";
            else if (after[i].bytes != before[i].bytes)
                found += std::string(names[i]) + ": bytes from offset " +
                         std::to_string(std::mismatch(before[i].bytes.begin(), before[i].bytes.end(),
                                                      after[i].bytes.begin(), after[i].bytes.end())
                                            .first -
                                        before[i].bytes.begin()) +
                         "; ";
        }
        return found;
    }

    // The racer uses and closes what it holds; the host files are then as
    // they were before.
    void release_and_compare(int round) {
        const std::vector<HostFile> before = host_files();
        for (const HostFile& file : before) ASSERT_FALSE(file.bytes.empty());
        mark(marks_ / ("release." + std::to_string(round)));
        ASSERT_TRUE(wait_for(marks_ / ("released." + std::to_string(round)), std::chrono::seconds(30)));
        EXPECT_EQ(changes(before, host_files()), "") << "as the racer closed its handles, round " << round;
        EXPECT_EQ(GetFileAttributesW(u"C:\\raced.bin"), INVALID_FILE_ATTRIBUTES);
    }

    E2eMachine m{programs(), 64};
    fs::path marks_;
    std::unique_ptr<machine::Machine> previous_;
};

TEST_F(LockerRaceE2e, locker_APlainUserRacingAnActivationAndABootCodeUpdateChangesNoHostFile) {
    const fs::path socket = m.path("run/kernel.sock"), root = m.root(), marks = marks_;
    test_support::ChildAs racer(plain, plain, [&] { return Racer(socket, root, marks).run(); });
    ASSERT_TRUE(wait_for(marks_ / "racing", std::chrono::seconds(30)));
    // What the racer won, once it has stopped.
    const auto won = [&] {
        mark(marks_ / "stop");
        return racer.result();
    };

    const ProgramRun activated = m.activate();
    ASSERT_EQ(activated.code, 0) << activated.out << activated.err << "the racer won:\n" << won();
    EXPECT_EQ(boot_chain(), boot_code());
    // Read through C:, a host file shows what the driver makes of its
    // sectors, and that changes as the conversion passes over them (they stay
    // clear on the disk while the encrypted run grows over them): the looks
    // before and after the racer's closes are taken once the conversion ends.
    const auto lines = m.follow([](const std::string&) { return true; });
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(lines.back().rfind("drive states:", 0) == 0 || lines.back().find("100 %  done") != std::string::npos)
        << lines.back();
    ASSERT_NO_FATAL_FAILURE(release_and_compare(1));

    // A new boot code, applied by the service as it starts after the reboot:
    // what it last applied is the code the activation laid down.
    Bytes code = boot_code();
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(store_applied_crc(crc32_bytes(code.data(), code.size())), DWORD(ERROR_SUCCESS));
    for (std::size_t i = 0; i < code.size(); i += 97) code[i] ^= 0x5A;
    std::ofstream(m.path("install/BOOTCODE.BIN"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(code.data()), std::streamsize(code.size()));
    const ProgramRun rebooted = m.reboot_through_preboot(m.password());
    ASSERT_EQ(rebooted.code, 0) << rebooted.out << rebooted.err;
    // The service stores what it applied once the update is done.
    const DWORD crc = crc32_bytes(code.data(), code.size());
    for (int i = 0; i < 600 && applied_crc() != crc; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(applied_crc(), crc) << "the service did not apply the new boot code; the racer won:\n" << won();
    EXPECT_TRUE(boot_chain() == code) << "the new boot code is not on the boot chain";
    ASSERT_NO_FATAL_FAILURE(release_and_compare(2));

    EXPECT_EQ(won(), "");
    // It raced inside the windows: it found the files that live only there.
    std::ifstream in(marks_ / "seen");
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(seen.find("Vaultrix.fs.tmp\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("$VX"), std::string::npos) << seen;
    const ProgramRun boot = m.reboot_through_preboot(m.password());
    ASSERT_EQ(boot.code, 0) << boot.out << boot.err;
    const ProgramRun verified = m.verify();
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("64/64 files match through C:"), std::string::npos) << verified.out;
    ASSERT_TRUE(m.halt());
}

}  // namespace
