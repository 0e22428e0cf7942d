// Name operations: their error codes, the read-only attribute, share modes
// on delete and replace, atomic replace, copy, temp names and faults.

#include "win32/file_names.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/text.h"

namespace {

// Checks the name operations against real files in a temporary directory tree. The fixture turns
// short relative names into wide names for the calls under test, and reads and writes the same
// files through the standard library, so results are checked independently of those calls. The
// tests cover error codes, read-only files, sharing, replacement seen from a second process,
// copied metadata, temp names and injected system call failures. Tests that expect a refusal read
// the last error straight after the call, before another call can change it.
class Names : public ::testing::Test {
protected:
    std::u16string w(const char* relative) { return m_.wide(relative); }
    void put(const char* relative, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is
        // written out before the next call looks at the file.
        std::ofstream(m_.path(relative), std::ios::binary) << text;
    }
    // Gives an empty string for a file that cannot be opened, so a test that must tell missing
    // from empty uses exists.
    std::string get(const char* relative) {
        std::ifstream in(m_.path(relative), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const char* relative) { return std::filesystem::exists(m_.path(relative)); }
    TempMachine m_;
};

// Every case must fail and leave the tree as it was, because later cases use the same files and
// folders.
TEST_F(Names, ErrorTable) {
    put("a.txt", "a");
    put("b.txt", "b");
    std::filesystem::create_directory(m_.path("dir"));
    // Makes the folder non-empty, which the case that removes a full folder depends on.
    put("dir/inner", "i");
    // The call is stored and not run while the table is built, so that its last error can be read
    // right after it runs in the loop.
    struct Case { const char* name; std::function<BOOL()> call; DWORD error; };
    const Case cases[] = {
        {"delete missing", [&] { return DeleteFileW(w("none").c_str()); }, ERROR_FILE_NOT_FOUND},
        {"delete in missing folder", [&] { return DeleteFileW(w("nodir/x").c_str()); },
         ERROR_PATH_NOT_FOUND},
        {"delete a folder", [&] { return DeleteFileW(w("dir").c_str()); }, ERROR_ACCESS_DENIED},
        {"move onto existing", [&] { return MoveFileW(w("a.txt").c_str(), w("b.txt").c_str()); },
         ERROR_ALREADY_EXISTS},
        {"move missing", [&] { return MoveFileW(w("none").c_str(), w("c.txt").c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"copy onto existing, fail if exists",
         [&] { return CopyFileW(w("a.txt").c_str(), w("b.txt").c_str(), TRUE); }, ERROR_FILE_EXISTS},
        {"copy missing", [&] { return CopyFileW(w("none").c_str(), w("c.txt").c_str(), FALSE); },
         ERROR_FILE_NOT_FOUND},
        {"make existing folder", [&] { return CreateDirectoryW(w("dir").c_str(), nullptr); },
         ERROR_ALREADY_EXISTS},
        {"make folder in missing folder",
         [&] { return CreateDirectoryW(w("no/new").c_str(), nullptr); }, ERROR_PATH_NOT_FOUND},
        {"remove full folder", [&] { return RemoveDirectoryW(w("dir").c_str()); },
         ERROR_DIR_NOT_EMPTY},
        {"remove a file as folder", [&] { return RemoveDirectoryW(w("a.txt").c_str()); },
         ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The refused move and the refused copy both aimed at this file, so its old text must still be
    // there.
    EXPECT_EQ(get("b.txt"), "b");
    // This call has no BOOL result, so its failure shows as the invalid attribute value and is
    // checked outside the table.
    EXPECT_EQ(GetFileAttributesW(w("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Root passes ordinary permission checks on write bits, so the refusals here have to come from the
// file layer itself.
TEST_F(Names, ReadOnlyIsEnforcedEvenForRoot) {
    put("ro.txt", "keep");
    put("other.txt", "other");
    ASSERT_TRUE(SetFileAttributesW(w("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // The changed case of the name checks that lookup ignores case. The empty relative name below
    // stands for the root folder of the tree.
    EXPECT_EQ(GetFileAttributesW(w("RO.TXT").c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(w("").c_str()), FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_EQ(CreateFileW(w("ro.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(w("ro.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Here the target is read-only and not the source. The replacement must fail when move_local
    // tries to hold the target for deletion.
    EXPECT_FALSE(MoveFileExW(w("other.txt").c_str(), w("ro.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Overwriting needs write access to the existing target, so the copy is refused before any
    // content is lost.
    EXPECT_FALSE(CopyFileW(w("other.txt").c_str(), w("ro.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(get("ro.txt"), "keep");
    // Read-only must not stop a reader.
    const HANDLE reader = CreateFileW(w("ro.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    // Clearing the attribute brings back the owner's write bit, after which the same delete
    // succeeds.
    ASSERT_TRUE(SetFileAttributesW(w("ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(w("ro.txt").c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(w("ro.txt").c_str()));
}

TEST_F(Names, OpenWithoutDeleteShareBlocksDeleteMoveAndReplace) {
    put("held.txt", "held");
    put("new.txt", "new");
    // Shares reading and writing but not deletion, which is the one right that delete, move and
    // replace all need.
    const HANDLE h = CreateFileW(w("held.txt").c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(w("held.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(w("held.txt").c_str(), w("moved.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // The open file is now the target of the move, so this covers the second hold in move_local.
    EXPECT_FALSE(MoveFileExW(w("new.txt").c_str(), w("held.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // The same call succeeds once the handle is closed, which shows that the handle alone was in
    // the way.
    EXPECT_TRUE(MoveFileExW(w("new.txt").c_str(), w("held.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get("held.txt"), "new");
    EXPECT_FALSE(exists("new.txt"));
}

// A child keeps opening the name while the parent replaces it again and
// again; the child must find a whole file every time.
TEST_F(Names, ReplaceIsAtomicForAReaderInAnotherProcess) {
    // The old and each new version are 4096 bytes long, so any other length read by the child
    // means it saw an incomplete file.
    put("settings.ini", std::string(4096, 'A'));
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and leaves with _exit, so it does not run on into the
    // rest of the test or the test runner's cleanup.
    if (child == 0) {
        ::close(result[0]);
        char misses = 0;
        for (int i = 0; i < 2000; ++i) {
            // The child shares deletion, as its open file would otherwise make the parent's
            // replacement fail with a sharing violation.
            const HANDLE h = CreateFileW(w("settings.ini").c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                ++misses;
                continue;
            }
            char buffer[8192];
            DWORD got = 0;
            // The buffer is twice the size of the file, so a file that is too long is noticed as
            // well as a short one.
            if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr) || got != 4096) ++misses;
            CloseHandle(h);
        }
        (void)!::write(result[1], &misses, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    for (int i = 0; i < 300; ++i) {
        // The fill letter runs from 'B' to 'U' and starts over at i = 20, so neighbouring versions
        // differ and none repeats the 'A' of the first file.
        put("next.tmp", std::string(4096, static_cast<char>('B' + i % 20)));
        ASSERT_TRUE(MoveFileExW(w("next.tmp").c_str(), w("settings.ini").c_str(),
                                MOVEFILE_REPLACE_EXISTING))
            << GetLastError();
    }
    char misses = -1;
    // Waits until the child has finished its loop. The parent has closed its own writing end, so a
    // child that dies early gives end of file and a result of 0, not an endless wait.
    ASSERT_EQ(::read(result[0], &misses, 1), 1);
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(misses, 0);
}

TEST_F(Names, CopyKeepsWriteTimeAndReadOnly) {
    put("src.bin", "payload");
    ::utimensat(AT_FDCWD, m_.path("src.bin").c_str(),
                std::array<timespec, 2>{timespec{1000000000, 0}, timespec{1200000000, 500}}.data(), 0);
    // Set after the times, and before the copy, so the copy has to read a read-only source and
    // pass both properties on.
    ASSERT_TRUE(SetFileAttributesW(w("src.bin").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CopyFileW(w("src.bin").c_str(), w("dst.bin").c_str(), TRUE));
    EXPECT_EQ(get("dst.bin"), "payload");
    struct stat st;
    ASSERT_EQ(::stat(m_.path("dst.bin").c_str(), &st), 0);
    // Compares whole seconds only; the 500 nanoseconds of the source are not checked.
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(GetFileAttributesW(w("dst.bin").c_str()), FILE_ATTRIBUTE_READONLY);
}

TEST_F(Names, TempNames) {
    WCHAR name[MAX_PATH];
    // Only the first three characters of the prefix are used, so "$VXlong" must give a name that
    // starts with "$VX". The number 0 asks for a file to be created.
    const UINT first = GetTempFileNameW(w("").c_str(), u"$VXlong", 0, name);
    ASSERT_NE(first, 0u);
    const std::string made = win32::utf16_to_utf8(name);
    EXPECT_EQ(made.rfind(m_.root().string() + "\\$VX", 0), 0u) << made;
    EXPECT_EQ(made.substr(made.size() - 4), ".TMP");
    EXPECT_EQ(GetFileAttributesW(name), FILE_ATTRIBUTE_NORMAL);  // made, empty
    WCHAR second[MAX_PATH];
    EXPECT_NE(GetTempFileNameW(w("").c_str(), u"$VX", 0, second), 0u);
    // The first file still exists, so a second call must come up with another name.
    EXPECT_NE(win32::utf16_to_utf8(second), made);

    EXPECT_EQ(GetTempFileNameW(u"\\x", u"ab", 0x1A2B, name), 0x1A2Bu);
    EXPECT_EQ(win32::utf16_to_utf8(name), "\\x\\ab1A2B.TMP");  // formed, not made
    // 250 characters exceed the limit of 246, so the call fails before a name is formed.
    EXPECT_EQ(GetTempFileNameW(std::u16string(250, u'p').c_str(), u"x", 1, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

TEST_F(Names, InjectedFaultsLookLikeTheDiskRefusing) {
    put("src.bin", "payload");
    {
        // The target has already been created when the copy step fails, so this also checks that
        // copy_local removes it again.
        win32::FailNthCall full(win32::FileFault::copy, 1, ENOSPC);
        EXPECT_FALSE(CopyFileW(w("src.bin").c_str(), w("dst.bin").c_str(), FALSE));
        EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        EXPECT_FALSE(exists("dst.bin"));  // no half copy left
    }
    {
        // The fault hits the second removal: the first delete works and the second is refused with
        // its file still writable and unshared by nobody.
        win32::FailNthCall denied(win32::FileFault::remove, 2, EACCES);
        put("one", "1");
        put("two", "2");
        EXPECT_TRUE(DeleteFileW(w("one").c_str()));
        EXPECT_FALSE(DeleteFileW(w("two").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    {
        // With from_then_on the fault lasts beyond the first call, so creating "n2" fails just as
        // "n1" does.
        win32::FailNthCall create(win32::FileFault::create, 1, EACCES, win32::FaultPersistence::from_then_on);
        EXPECT_EQ(CreateFileW(w("n1").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateFileW(w("n2").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
                  INVALID_HANDLE_VALUE);
    }
    // The fault object went out of scope with its block, so creating a file must work again.
    const HANDLE h = CreateFileW(w("n3").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

}  // namespace
