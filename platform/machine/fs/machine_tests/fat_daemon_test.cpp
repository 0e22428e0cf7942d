// Files on C: through the kernel host: two processes writing at once over
// their own connections, both files whole, fsck clean after the host stops;
// a forked child's inherited file handle; a file's bytes left in no block the
// client frees; a plain user's handle doing only what it was opened for.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_drive_daemon.h"
#include "fat_tools.h"
#include "machine/file_ops.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "machine/machine.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/control_rights.h"
#include "support/fork_signal.h"
#include "support/secret_residue.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"

namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 512);
    return bytes;
}

// Writes the file in 64 KiB pieces; 0 when all went through, else the error.
DWORD write_file(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
        DWORD done = 0;
        const auto n = static_cast<DWORD>(std::min<std::size_t>(65536, bytes.size() - at));
        if (!WriteFile(h, bytes.data() + at, n, &done, nullptr) || done != n) {
            const DWORD e = GetLastError();
            CloseHandle(h);
            return e ? e : ERROR_WRITE_FAULT;
        }
    }
    CloseHandle(h);
    return ERROR_SUCCESS;
}

std::vector<std::uint8_t> read_file(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    std::vector<std::uint8_t> out;
    if (h == INVALID_HANDLE_VALUE) return out;
    std::vector<std::uint8_t> buffer(65536);
    DWORD done = 0;
    while (ReadFile(h, buffer.data(), 65536, &done, nullptr) && done)
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    CloseHandle(h);
    return out;
}

class FatDaemon : public CDriveDaemon {};

TEST_F(FatDaemon, TwoProcessesWriteOnCAtOnce) {
    ASSERT_EQ(write_file(u"C:\\probe.bin", pattern(100, 0)), ERROR_SUCCESS);

    const std::vector<std::uint8_t> one = pattern(1 << 20, 1), two = pattern(1 << 20, 2);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            const DWORD e = write_file(i ? u"C:\\Process two.bin" : u"C:\\Process one.bin",
                                       i ? two : one);
            ::_exit(e == ERROR_SUCCESS ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_file(u"C:\\Process one.bin"), one);
    EXPECT_EQ(read_file(u"C:\\Process two.bin"), two);
    stop_daemon();
    const test_support::FsckResult fsck =
        test_support::fsck_fat(machine().path("disks/disk0.img"), c_first, c_count);
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// A forked child reads through a file handle it inherited and closes it:
// the file is opened again for the child, as it is (the parent's
// CREATE_ALWAYS truncates nothing), unless the parent's share mode refuses a
// second open, which the child is told; the parent's handle goes on either way.
TEST_F(FatDaemon, fairness_AChildUsesAnInheritedFileHandleAndLeavesTheParentsOpen) {
    struct Case { const char* name; DWORD share; const char* child_read; };
    const Case cases[] = {{"shared", FILE_SHARE_READ | FILE_SHARE_WRITE, "ok"},
                          {"the parent's alone", 0, "error 32"}};
    const std::vector<std::uint8_t> data = pattern(5000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE h = CreateFileW(u"C:\\inherited.bin", GENERIC_READ | GENERIC_WRITE, c.share,
                                     nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr));
        const auto read_back = [&] {
            std::vector<std::uint8_t> back(data.size() + 10);
            DWORD got = 0;
            if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0 ||
                !ReadFile(h, back.data(), DWORD(back.size()), &got, nullptr))
                return "error " + std::to_string(GetLastError());
            back.resize(got);
            return std::string(back == data ? "ok" : "other bytes");
        };
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(30);
            const std::string seen = read_back();
            CloseHandle(h);
            (void)!::write(fds[1], seen.data(), seen.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        char text[64] = {};
        const ssize_t n = ::read(fds[0], text, sizeof text - 1);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(std::string(text, n > 0 ? std::size_t(n) : 0), c.child_read);
        EXPECT_EQ(read_back(), "ok");
        EXPECT_TRUE(CloseHandle(h));
    }
}

// Readers stopped past the kernel host's reply bound (5 s) and continued:
// the host dropped each connection whose 4 MiB reply was on its way (it does
// not fit the socket), and every read after the continue comes back whole,
// its handle opened again and the read sent again. Reads that spanned the
// stop show the drop was met.
TEST_F(FatDaemon, door_ReadersStoppedPastTheReplyBoundReadOnAfterTheContinue) {
    constexpr std::size_t piece = 4 << 20, readers = 4;
    const std::vector<std::uint8_t> data = pattern(2 * piece, 5);
    ASSERT_EQ(write_file(u"C:\\big.bin", data), ERROR_SUCCESS);
    test_support::ForkSignal reading, stop;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> stopping{false};
        std::mutex mutex;
        std::map<std::string, int> outcomes;  // "whole", "error N", "other bytes", "spanned the stop"
        std::vector<std::thread> threads;
        for (std::size_t r = 0; r < readers; ++r) {
            threads.emplace_back([&, r] {
                const HANDLE h = CreateFileW(u"C:\\big.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                std::vector<std::uint8_t> back(piece);
                for (std::size_t i = r; !stopping; ++i) {
                    const std::size_t at = (i % 2) * piece;
                    OVERLAPPED where{};
                    where.u.s.Offset = DWORD(at);
                    DWORD got = 0;
                    const auto begun = std::chrono::steady_clock::now();
                    const bool ok = ReadFile(h, back.data(), DWORD(piece), &got, &where);
                    const bool spanned = std::chrono::steady_clock::now() - begun > std::chrono::seconds(5);
                    std::lock_guard lock(mutex);
                    if (!ok) ++outcomes["error " + std::to_string(GetLastError())];
                    else ++outcomes[got == piece && std::equal(back.begin(), back.end(), data.begin() + at) ? "whole" : "other bytes"];
                    if (spanned) ++outcomes["spanned the stop"];
                }
                CloseHandle(h);
            });
        }
        reading.send();
        stop.receive(std::chrono::minutes(1));
        stopping = true;
        for (std::thread& t : threads) t.join();
        std::string said;
        for (const auto& [outcome, count] : outcomes) said += outcome + "\n";
        (void)!::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    ASSERT_TRUE(reading.receive());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.send();
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    ::close(report[0]);
    EXPECT_EQ(exit_code_within(child), 0);
    EXPECT_EQ(said, "spanned the stop\nwhole\n");
    std::ifstream log(machine().path("eventlog/kernel.log"));
    const std::string told((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(told.find(") did not take its reply within 5 s: its connection is closed"), std::string::npos) << told;
}

// What a file holds (ATTRIBS.DAT: the users' wrapped keys) crosses the
// kernel route in a write's payload and a read's reply; neither leaves a copy
// in a block the client gives back, so only the caller's buffers hold it.
TEST_F(FatDaemon, residue_file_data_over_the_kernel_route_leaves_no_copy_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    struct Case { const char* name; bool planted_by_write; };
    const Case cases[] = {{"the data a write sent", true}, {"the data a read brought back", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> secret = pattern(3000, c.planted_by_write ? 0x31 : 0x47);
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] ^= std::uint8_t(i >> 3);
        // Read into a buffer made beforehand: the test's own copies are not
        // what is checked.
        std::vector<std::uint8_t> back(secret.size());
        DWORD got = 0;
        if (!c.planted_by_write) {
            ASSERT_EQ(write_file(u"C:\\ATTRIBS.DAT", secret), ERROR_SUCCESS);
        }
        {
            SecretResidue residue;
            residue.plant("the file's bytes", secret);
            if (c.planted_by_write) {
                ASSERT_EQ(write_file(u"C:\\ATTRIBS.DAT", secret), ERROR_SUCCESS);
            } else {
                const HANDLE h = CreateFileW(u"C:\\ATTRIBS.DAT", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE);
                EXPECT_TRUE(ReadFile(h, back.data(), DWORD(back.size()), &got, nullptr));
                EXPECT_EQ(got, back.size());
                CloseHandle(h);
            }
            EXPECT_EQ(residue.hits(), 0u) << residue.report();
        }
        if (!c.planted_by_write) {
            EXPECT_EQ(back, secret);
        }
    }
}

// Over kernel.sock a handle does what it was opened for and no more, as the
// I/O manager has it: a plain user's handle opened to read neither renames,
// deletes, changes the attributes of, cuts, writes nor flushes the file; one
// opened for the attributes alone neither reads nor lists; one opened to
// write does not read the times. Each is refused before the file system sees
// it, and the file is as it was; the access asked for does each.
TEST_F(FatDaemon, access_AHandleDoesOnlyWhatItWasOpenedFor) {
    const std::vector<std::uint8_t> kept = pattern(700, 9);
    ASSERT_EQ(write_file(u"C:\\kept.bin", kept), ERROR_SUCCESS);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\folder", nullptr));
    ASSERT_EQ(write_file(u"C:\\folder\\inside.bin", kept), ERROR_SUCCESS);
    const DWORD attributes = GetFileAttributesW(u"C:\\kept.bin");

    const auto record = [](const auto& r) {
        std::vector<std::byte> bytes(sizeof r);
        std::memcpy(bytes.data(), &r, sizeof r);
        return bytes;
    };
    std::vector<std::byte> rename(offsetof(FILE_RENAME_INFORMATION, FileName) + 20);
    {
        FILE_RENAME_INFORMATION head{};
        head.FileNameLength = 20;
        std::memcpy(rename.data(), &head, offsetof(FILE_RENAME_INFORMATION, FileName));
        std::memcpy(rename.data() + offsetof(FILE_RENAME_INFORMATION, FileName), u"\\moved.bin", 20);
    }
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    const FILE_DISPOSITION_INFORMATION doomed{TRUE};
    const FILE_END_OF_FILE_INFORMATION cut{};
    using machine::FileOp;
    using machine::set_payload;
    struct Case {
        const char* name;
        const char16_t* path;
        ACCESS_MASK access;
        FileOp op;
        std::uint32_t code;
        std::vector<std::byte> payload;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"rename, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::set_information,
         FileRenameInformation, set_payload(false, rename), STATUS_ACCESS_DENIED},
        {"delete, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::set_information,
         FileDispositionInformation, set_payload(false, record(doomed)), STATUS_ACCESS_DENIED},
        {"attributes set, opened to read them", u"\\??\\C:\\kept.bin", FILE_READ_DATA | FILE_READ_ATTRIBUTES,
         FileOp::set_information, FileBasicInformation, set_payload(false, record(basic)), STATUS_ACCESS_DENIED},
        {"cut, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::set_information,
         FileEndOfFileInformation, set_payload(false, record(cut)), STATUS_ACCESS_DENIED},
        {"write, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::write, 0,
         machine::offset_payload(0, std::vector<std::byte>(16)), STATUS_ACCESS_DENIED},
        {"flush, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::flush, 0, {}, STATUS_ACCESS_DENIED},
        {"read, opened for attributes", u"\\??\\C:\\kept.bin", FILE_READ_ATTRIBUTES, FileOp::read, 0,
         machine::offset_payload(0), STATUS_ACCESS_DENIED},
        {"listing, opened for attributes", u"\\??\\C:\\folder", FILE_READ_ATTRIBUTES, FileOp::directory,
         machine::file_op_restart_scan, {}, STATUS_ACCESS_DENIED},
        {"times, opened to write", u"\\??\\C:\\kept.bin", FILE_WRITE_DATA, FileOp::query_information,
         FileBasicInformation, {}, STATUS_ACCESS_DENIED},
        {"read, opened to read", u"\\??\\C:\\kept.bin", FILE_READ_DATA, FileOp::read, 0,
         machine::offset_payload(0), STATUS_SUCCESS},
        {"listing, opened to list", u"\\??\\C:\\folder", FILE_READ_DATA, FileOp::directory,
         machine::file_op_restart_scan, {}, STATUS_SUCCESS},
        {"times, opened for attributes", u"\\??\\C:\\kept.bin", FILE_READ_ATTRIBUTES, FileOp::query_information,
         FileBasicInformation, {}, STATUS_SUCCESS},
        {"size, opened for attributes", u"\\??\\C:\\kept.bin", FILE_READ_ATTRIBUTES, FileOp::query_information,
         FileStandardInformation, {}, STATUS_SUCCESS},
    };
    const std::string seen = test_support::in_child_as(65533, 65533, [&] {
        std::unique_ptr<machine::KernelConnection> connection;
        if (machine::KernelConnection::connect(*machine::current_machine(), connection) != STATUS_SUCCESS)
            return std::string("no connection");
        std::string wrong;
        for (const Case& c : cases) {
            nt::OpenRequest open;
            open.path = c.path;
            open.access = c.access | SYNCHRONIZE;
            open.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            open.options = FILE_SYNCHRONOUS_IO_NONALERT;
            const auto reply = connection->once(open, std::uint16_t(c.op), c.code, c.payload, 4096);
            if (reply.status != c.status) wrong += std::string(c.name) + ": " + std::to_string(reply.status) + "; ";
        }
        return wrong;
    });
    EXPECT_EQ(seen, "");
    EXPECT_EQ(read_file(u"C:\\kept.bin"), kept);
    EXPECT_EQ(GetFileAttributesW(u"C:\\kept.bin"), attributes);
    EXPECT_EQ(GetFileAttributesW(u"C:\\moved.bin"), INVALID_FILE_ATTRIBUTES);
}

// Over kernel.sock, control codes through every kind of handle on C:, as a
// plain user (a child that dropped its uid) and as root: a file's or
// folder's handle reaches no volume, whoever opened it and for whatever
// access; only the volume's own open locks, unlocks or dismounts it; a
// file-system control no file system knows is refused. After every try,
// still holding its handle, the partition table is as it was and root's
// bystander reads its open file and opens it anew.
TEST_F(FatDaemon, rights_ControlCodesThroughAFileOrFolderReachNoVolume) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\rights", nullptr));
    ASSERT_EQ(write_file(u"C:\\rights.bin", pattern(3000, 4)), ERROR_SUCCESS);
    test_support::Bystander bystander(u"C:\\bystander.bin", machine().path("disks/disk0.img"), {0});
    const std::uint8_t type = bystander.first_type();
    const auto connect = [](std::unique_ptr<machine::KernelConnection>& to) {
        return machine::KernelConnection::connect(*machine::current_machine(), to) == STATUS_SUCCESS;
    };

    std::unique_ptr<machine::KernelConnection> root;
    ASSERT_TRUE(connect(root));
    EXPECT_EQ(test_support::unexpected_controls(*root, u"\\??\\C:", true, type,
                                                [&](const test_support::TryOutcome& o) {
                                                    return bystander.check(test_support::let_change(o));
                                                }),
              "");

    // The user's child waits after each try until the bystander was looked at.
    test_support::ForkSignal tried, looked;
    test_support::ChildAs user(65533, 65533, [&] {
        std::unique_ptr<machine::KernelConnection> connection;
        if (!connect(connection)) return std::string("no connection");
        return test_support::unexpected_controls(*connection, u"\\??\\C:", false, type,
                                                 [&](const test_support::TryOutcome&) {
                                                     tried.send();
                                                     return looked.receive() ? "" : "not looked at";
                                                 });
    });
    std::string found;
    for (std::size_t i = 0; i < test_support::code_try_count; ++i) {
        const std::string name =
            std::string(test_support::code_tries[i / test_support::handle_kind_count].name) +
            " through " + test_support::handle_kinds[i % test_support::handle_kind_count].name;
        if (!tried.receive()) {
            found += name + ": never tried\n";
            break;
        }
        const std::string wrong = bystander.check({});
        if (!wrong.empty()) found += name + ": " + wrong + "\n";
        looked.send();
    }
    EXPECT_EQ(found, "");
    EXPECT_EQ(user.result(), "");
}

}  // namespace
