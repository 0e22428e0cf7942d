// The last error per thread, the errno table, message texts and the
// handle table's double close.

#include "win32/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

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

}  // namespace
