// The last error per thread, the errno table, message texts, the handle
// table's double close, and the table in a child forked while it is busy.

#include "win32/errors.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "win32/handles.h"
#include "win32/text.h"

namespace {

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen = 1;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_SHARING_VIOLATION);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoTable) {
    struct Case { int e; DWORD error; };
    const Case cases[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EROFS, 5}, {EBADF, 6},
        {EEXIST, 183}, {ENOSPC, 112}, {EFBIG, 223}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
        {EXDEV, 17}, {EINVAL, 87}, {ENOMEM, 8}, {EMFILE, 4}, {ENOEXEC, 193}, {EHOSTDOWN, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.e);
        EXPECT_EQ(win32::error_from_errno(c.e), c.error);
    }
}

TEST(FormatMessage, StableTextsAndBufferRules) {
    WCHAR text[128];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, ERROR_SHARING_VIOLATION, 0, text, 128, nullptr);
    EXPECT_EQ(win32::utf16_to_utf8(text),
              "The process cannot access the file because it is being used by another process.\r\n");
    EXPECT_EQ(n, 81u);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, text, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xE0050016, 0, text, 128, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    WCHAR* block = nullptr;
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                             reinterpret_cast<LPWSTR>(&block), 0, nullptr),
              0u);
    EXPECT_EQ(win32::utf16_to_utf8(block), "Access is denied.\r\n");
    LocalFree(block);
}

TEST(Handles, SecondCloseAndDeviceRequestsWithoutADevice) {
    const HANDLE h = win32::insert_handle(std::make_shared<win32::HandleObject>());
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, 0x222EE4, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeviceIoControl(h, 0, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_NE(win32::insert_handle(std::make_shared<win32::HandleObject>()), h);  // never reused
}

// Threads of the parent look handles up while it forks: each child finds the
// table usable at once, though a reader held its lock at the fork. The busy
// threads only read (a lookup allocates nothing): a child forked while
// another thread is inside the allocator can find the allocator's own lock
// held for good, which is not the table's fault.
TEST(Handles, AChildForkedWhileOthersUseTheTableHasItsHandles) {
    const HANDLE kept = win32::insert_handle(std::make_shared<win32::HandleObject>());
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&] {
            while (!stop) (void)win32::lookup_handle(kept);
        });
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            const HANDLE h = win32::insert_handle(std::make_shared<win32::HandleObject>());
            const bool ok = win32::lookup_handle(kept) && CloseHandle(h) && CloseHandle(kept);
            ::_exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!WIFEXITED(status)) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    CloseHandle(kept);
}

}  // namespace
