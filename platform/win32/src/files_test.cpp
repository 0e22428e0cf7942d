// The file front on real directories: dispositions, I/O counts, positions,
// sizes, times, and share modes between opens of this and other processes.

#include "win32/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/security.h"

namespace {

// Exercises CreateFileW and the calls that take its handles against real files in a TempMachine
// made anew by each test. The files are prepared and checked through std::filesystem and POSIX
// calls, so what the front reports can be compared with what is on disk. The share tests run one
// table of cases twice, first with both opens in one process and then with the first open held by
// a child. Last error is read straight after the call it belongs to, since a later call may
// replace it.
HANDLE open_file(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the text is on disk before the next open.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The rows run in order on one folder. CREATE_ALWAYS empties here.txt, so it has to stay the last
// row on that file: the open rows before it expect the four bytes of "data".
TEST(CreateFile, DispositionsOnPresentAndMissingNames) {
    TempMachine m;
    write_text(m.path("here.txt"), "data");
    struct Case {
        const char* name;
        const char* file;
        DWORD disposition;
        bool opens;
        DWORD error;  // last error after the call
        // Checked after a successful open alone; in a row that expects a refusal the number is not
        // compared.
        std::uintmax_t size_after;
    };
    const Case cases[] = {
        {"create new on present", "here.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, 4},
        {"open existing on present", "here.txt", OPEN_EXISTING, true, 0, 4},
        {"open always on present", "here.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 4},
        {"create always on present", "here.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
        {"open existing on missing", "gone.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
        {"truncate on missing", "gone.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
        {"missing folder", "nodir/x.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, 0},
        {"open always on missing", "new1.txt", OPEN_ALWAYS, true, 0, 0},
        {"create new on missing", "new2.txt", CREATE_NEW, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects this value, so a row that wants 0 passes only if the call itself cleared
        // the last error.
        SetLastError(1234);
        const HANDLE h = open_file(m.wide(c.file), GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        // The open shares nothing, so a handle left open here would make the next row on the same
        // file fail with a sharing violation.
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
            EXPECT_EQ(std::filesystem::file_size(m.path(c.file)), c.size_after);
        }
    }
}

// The DACL decides the permission bits of a file that the call creates: full access for SY and BA
// gives 0600, an added read for WD gives 0644, and no access control or no descriptor gives 0666.
// old.txt exists before its row, so it keeps its 0644 although that descriptor grants SY alone.
TEST(CreateFile, ANewFileTakesItsModeFromTheDescriptor) {
    TempMachine m;
    write_text(m.path("old.txt"), "data");
    std::filesystem::permissions(m.path("old.txt"), std::filesystem::perms(0644));
    struct Case {
        const char* name;
        const char* file;
        const char16_t* sddl;  // null: no descriptor
        mode_t mode;
    };
    const Case cases[] = {
        {"system and administrators only", "owner.log", u"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
        {"everyone reads", "read.log", u"D:(A;;GA;;;SY)(A;;GR;;;WD)", 0644},
        {"null DACL", "open.log", u"D:NO_ACCESS_CONTROL", 0666},
        {"no descriptor", "plain.log", nullptr, 0666},
        {"a present file keeps its mode", "old.txt", u"D:(A;;GA;;;SY)", 0644},
    };
    // The kernel takes the umask's bits off a new file's mode; with a mask of 022 an expected 0666
    // would come out as 0644. The mask belongs to the whole process, so it is put back after the
    // loop.
    const mode_t mask = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (c.sddl) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd,
                                                                             nullptr));
        }
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        // OPEN_ALWAYS creates the missing files and opens old.txt as it stands, so one call serves
        // both kinds of row.
        const HANDLE h = CreateFileW(m.wide(c.file).c_str(), FILE_APPEND_DATA, 0, &sa, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        struct stat st{};
        ASSERT_EQ(::stat(m.path(c.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // The conversion allocates the descriptor and leaves it to the caller to free. In the row
        // without one sd is still null, and freeing null does nothing.
        LocalFree(sd);
    }
    ::umask(mask);
    // These bytes form no valid descriptor. The open must fail before it creates anything, which
    // the check that bad.log does not exist confirms.
    BYTE garbage[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    SECURITY_ATTRIBUTES bad{sizeof bad, garbage, FALSE};
    EXPECT_EQ(CreateFileW(m.wide("bad.log").c_str(), FILE_APPEND_DATA, 0, &bad, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(std::filesystem::exists(m.path("bad.log")));
}

TEST(CreateFile, FoldersNeedBackupSemantics) {
    TempMachine m;
    std::filesystem::create_directory(m.path("Sub"));
    EXPECT_EQ(open_file(m.wide("Sub"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The folder was created as "Sub" and is opened as "sub", so this also needs a lookup that
    // ignores case.
    const HANDLE dir = open_file(m.wide("sub"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(dir));
    EXPECT_TRUE(CloseHandle(dir));
    // dir still holds the old value, but it no longer names an open object, so the second close
    // has to fail.
    EXPECT_FALSE(CloseHandle(dir));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ReadWriteFile, ShortCountsPositionsAndSizes) {
    TempMachine m;
    const HANDLE h = open_file(m.wide("f.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    // Four back from the end of ten bytes is position 6, where the digit 6 stands.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 4u);  // short read at the end is not an error
    EXPECT_EQ(std::string(buffer, done), "6789");
    // At the end of the file a read succeeds with a count of 0; that count is what tells a caller
    // to stop.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u);

    // With an OVERLAPPED the transfer starts at the offset given in it, here 2, and not at the
    // handle's position, which the two reads above left at 10.
    OVERLAPPED at{};
    at.u.s.Offset = 2;
    ASSERT_TRUE(ReadFile(h, buffer, 3, &done, &at));
    EXPECT_EQ(std::string(buffer, done), "234");
    LARGE_INTEGER pos{}, where{};
    // A move by zero from the current position reports the position without changing it.
    ASSERT_TRUE(SetFilePointerEx(h, pos, &where, FILE_CURRENT));
    EXPECT_EQ(where.QuadPart, 10);  // an OVERLAPPED transfer leaves the position alone

    // From position 10, going back 20 would end at -10, before the start of the file, so the move
    // is refused.
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);
    LONG high = 1;  // 4 GiB + 5: a sparse extension past 32 bits
    // high goes in as the upper half of the distance, so the target is 1 * 4294967296 + 5 =
    // 4294967301. The return value is the lower half of the new position, 5.
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    // Moving past the end does not change the size by itself; this call makes the current position
    // the end of the file.
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD size_high = 0;
    EXPECT_EQ(GetFileSize(h, &size_high), 5u);
    EXPECT_EQ(size_high, 1u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, (1LL << 32) + 5);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ReadWriteFile, HandleAccessAndAppend) {
    TempMachine m;
    write_text(m.path("log.txt"), "one\n");
    // Both opens share read and write, so the access of each lies within the share of the other
    // and the two can stand together.
    const HANDLE reader = open_file(m.wide("log.txt"), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // FILE_APPEND_DATA without the right to write data puts each write at the end of the file.
    // Written at the start instead, "two" would replace "one".
    const HANDLE appender = open_file(m.wide("log.txt"), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(appender, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(appender, "two\n", 4, &done, nullptr));
    char buffer[16];
    // The reader's position is still 0, since the append went through another handle, so one read
    // returns the eight bytes of both lines.
    EXPECT_TRUE(ReadFile(reader, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "one\ntwo\n");
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777), buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(reader);
    CloseHandle(appender);
}

// A pwrite that returns 0 sets no errno, so WriteFile has to supply the error itself, and a loop
// that kept trying the rest of the data would not end.
TEST(ReadWriteFile, AWriteOfWhichTheDeviceTakesNothingFailsAsAFullDisk) {
    TempMachine m;
    const HANDLE file = open_file(m.wide("full.bin"), GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    win32::FileSyscalls& calls = win32::file_syscalls();
    // calls refers to the table itself, so the assignment below changes it in place; this copy is
    // what puts it back.
    const win32::FileSyscalls saved = calls;
    calls.pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
    // Starts at something other than 0, so the last check proves that the failed write set the
    // count.
    DWORD done = 7;
    const BOOL written = WriteFile(file, "data", 4, &done, nullptr);
    // Taken before the table is restored and before any check runs, so no other call can replace
    // the error.
    const DWORD error = GetLastError();
    calls = saved;
    EXPECT_FALSE(written);
    EXPECT_EQ(error, ERROR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    CloseHandle(file);
}

TEST(FileTime, WriteTimeRoundTripsAndCreationIsIgnored) {
    TempMachine m;
    const HANDLE h = open_file(m.wide("t"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME when{0x12345670, 0x01D00000};  // 2014, on a 100 ns boundary
    // The null pointers leave the creation and access times out of the request.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    FILETIME write{}, access{};
    ASSERT_TRUE(GetFileTime(h, nullptr, &access, &write));
    // Both halves must match exactly. The count of 100 ns units is not a multiple of ten, so
    // rounding to microseconds anywhere on the way would show.
    EXPECT_EQ(write.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(write.dwHighDateTime, when.dwHighDateTime);
    CloseHandle(h);
}

// What a held handle says about its name as others rename and delete it.
TEST(FinalPathName, FollowsARenameAndFailsOnceTheFileIsDeleted) {
    // Maps C:\Logs to the folder logs of this machine, so the handle's real path has to be turned
    // back into a C: name.
    TempMachine m("[folders]\nC:\\Logs = logs\n");
    std::filesystem::create_directory(m.path("logs"));
    // FILE_SHARE_DELETE is what lets the file be renamed and deleted below while this handle stays
    // open.
    const HANDLE h = open_file(u"C:\\Logs\\a.log", FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A count of MAX_PATH or more is a failure too: when the buffer is too small the call returns
    // the size it needs, not a length. With no argument it asks about h.
    const auto final_name = [h](HANDLE of = nullptr) -> std::u16string {
        WCHAR name[MAX_PATH] = {};
        const DWORD n = GetFinalPathNameByHandleW(of ? of : h, name, MAX_PATH, 0);
        return n == 0 || n >= MAX_PATH ? u"(failed)" : std::u16string(name, n);
    };
    EXPECT_EQ(final_name(), u"\\\\?\\C:\\Logs\\a.log");
    WCHAR small[4] = {};
    // The name has 17 characters, 4 for the prefix and 13 for C:\Logs\a.log, and the terminator
    // makes 18. A call that succeeds returns the length without the terminator.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0), 18u) << "the size with its terminator";

    ASSERT_TRUE(MoveFileW(u"C:\\Logs\\a.log", u"C:\\Logs\\a.log.1"));
    EXPECT_EQ(final_name(), u"\\\\?\\C:\\Logs\\a.log.1");
    ASSERT_TRUE(DeleteFileW(u"C:\\Logs\\a.log.1"));
    EXPECT_EQ(final_name(), u"(failed)");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    CloseHandle(h);

    // Renamed away and a new file made under its name: the held one is followed.
    const HANDLE held = open_file(u"C:\\Logs\\c.log", FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(final_name(held), u"\\\\?\\C:\\Logs\\c.log");
    ASSERT_TRUE(MoveFileW(u"C:\\Logs\\c.log", u"C:\\Logs\\c.log.1"));
    // Only the new file's presence matters, so its handle is closed at once. A lookup that merely
    // tested whether the opened name still exists would now answer c.log.
    CloseHandle(open_file(u"C:\\Logs\\c.log", GENERIC_WRITE, 0, CREATE_NEW));
    EXPECT_EQ(final_name(held), u"\\\\?\\C:\\Logs\\c.log.1");
    CloseHandle(held);

    const HANDLE outside = open_file(m.wide("b.log"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(outside, INVALID_HANDLE_VALUE);
    WCHAR name[MAX_PATH] = {};
    std::u16string expected = m.wide("b.log");
    // The expected name comes from m.wide and may hold forward slashes, while the call answers
    // with backslashes.
    std::replace(expected.begin(), expected.end(), u'/', u'\\');
    EXPECT_EQ(std::u16string(name, GetFinalPathNameByHandleW(outside, name, MAX_PATH, 0)), expected);
    CloseHandle(outside);
}

// Whether a second open may join a first, by the platform's rule: each
// open's access must be within the other's share.
struct ShareCase {
    const char* name;
    // The pair numbered 1 belongs to the open made first, which must succeed; the pair numbered 2
    // belongs to the one that tries to join it.
    DWORD access1, share1, access2, share2;
    bool joins;
};

// The rule is checked in both directions. In the third row the reader's access fits the writer's
// share, but the writer's write access is outside the reader's FILE_SHARE_READ, so the open is
// refused; the fourth row adds FILE_SHARE_WRITE and both directions hold. FILE_READ_ATTRIBUTES
// asks for no data, so even a share of 0 on both sides lets it in.
const ShareCase kShareCases[] = {
    {"two readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
    {"reader then writer, read-only share", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
     FILE_SHARE_READ, false},
    {"writer sharing read, then reader sharing read", GENERIC_READ | GENERIC_WRITE,
     FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
    {"writer sharing read, reader sharing read+write", GENERIC_READ | GENERIC_WRITE,
     FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"exclusive then anything", GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
     false},
    {"no-data open is never refused", GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true},
    {"delete without delete share", GENERIC_READ, FILE_SHARE_READ, DELETE,
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
    {"delete with delete share", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE,
     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    {"write-only opens sharing write", GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE,
     FILE_SHARE_WRITE, true},
};

TEST(ShareMode, TwoOpensInOneProcess) {
    TempMachine m;
    write_text(m.path("shared.dat"), "x");
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.name);
        const HANDLE first = open_file(m.wide("shared.dat"), c.access1, c.share1, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // Spelled in another case on purpose: share modes belong to the file, not to the spelling
        // of its name.
        const HANDLE second = open_file(m.wide("SHARED.DAT"), c.access2, c.share2, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.joins);
        if (second == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else CloseHandle(second);
        CloseHandle(first);
        // Closing the holder frees the file for anyone.
        const HANDLE after = open_file(m.wide("shared.dat"), GENERIC_READ | GENERIC_WRITE, 0,
                                       OPEN_EXISTING);
        // An exclusive open for reading and writing would be refused if a record of the first open
        // had stayed behind.
        EXPECT_NE(after, INVALID_HANDLE_VALUE);
        CloseHandle(after);
    }
}

// A child process holds the first open; the parent tries the second. The
// child is killed, not closed, so the file must come free by its death.
TEST(ShareMode, AcrossProcessesAndFreedWhenTheHolderDies) {
    TempMachine m;
    write_text(m.path("shared.dat"), "x");
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.name);
        // The child sends one byte once it has tried its open; without that signal the parent
        // could open first and the row's order would be lost.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);  // never outlive a parent that failed before killing us
            ::close(ready[0]);
            const HANDLE h = open_file(m.wide("shared.dat"), c.access1, c.share1, OPEN_EXISTING);
            const char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
            // _exit ends the child without running the exit handlers or flushing the buffers it
            // copied from the parent.
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        // Blocks until the child reports. The parent has closed its own write end, so if the child
        // dies early the read returns 0 and the assertion fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, 'y');
        const HANDLE second = open_file(m.wide("shared.dat"), c.access2, c.share2, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.joins);
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        ::kill(child, SIGKILL);
        // The child's descriptors are gone by the time waitpid returns; an open before that would
        // race with its death.
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        const HANDLE after = open_file(m.wide("shared.dat"), GENERIC_READ | GENERIC_WRITE, 0,
                                       OPEN_EXISTING);
        EXPECT_NE(after, INVALID_HANDLE_VALUE);
        CloseHandle(after);
    }
}

// CREATE_ALWAYS empties a present file, so the share check has to come before the truncation. The
// holder shares reading alone, the writer is refused, and the eight bytes of "precious" must
// remain.
TEST(ShareMode, ARefusedCreateAlwaysLeavesTheDataAlone) {
    TempMachine m;
    write_text(m.path("held.dat"), "precious");
    const HANDLE holder = open_file(m.wide("held.dat"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_file(m.wide("held.dat"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(std::filesystem::file_size(m.path("held.dat")), 8u);
    CloseHandle(holder);
}

TEST(ShareMode, ManyThreadsNeverBothGetAnExclusiveOpen) {
    TempMachine m;
    write_text(m.path("race.dat"), "x");
    std::atomic<int> holders{0}, max_holders{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const HANDLE h = open_file(m.wide("race.dat"), GENERIC_READ | GENERIC_WRITE, 0,
                                           OPEN_EXISTING);
                // Being refused is normal while another thread holds the file; the attempt is
                // simply used up.
                if (h == INVALID_HANDLE_VALUE) continue;
                const int now = ++holders;
                int seen = max_holders.load();
                // A failed exchange loads the current maximum into seen, so the loop ends once
                // this count is stored or one at least as high is found.
                while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
                }
                // Counted out before the close. After the close another thread may open the file
                // and count itself in, and a late decrement would then show 2 holders without any
                // overlap.
                --holders;
                CloseHandle(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Exactly 1 also proves that at least one open succeeded.
    EXPECT_EQ(max_holders.load(), 1);
}

}  // namespace
