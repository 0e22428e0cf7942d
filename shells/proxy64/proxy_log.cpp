// The trace log and its path, found from this library's own handle.

#include "proxy_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "com/server_module.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/module.h"
#include "win32/threads.h"
#include "win32/time.h"

namespace {

// This library's path (not the one of whatever module bears its name),
// with the extension replaced by ".log".
std::u16string log_path() {
    HMODULE self = nullptr;
    // This function's own address identifies the module that holds it. The reference count stays
    // unchanged, so no FreeLibrary is owed and the library can still unload.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&log_path), &self);
    std::u16string path = self ? com::module_path_of(self) : std::u16string();
    if (path.size() > MAX_PATH) path.clear();
    const auto slash = path.find_last_of(u"\\/");
    const auto dot = path.find_last_of(u'.');
    // A dot counts only after the last slash: "C:\app.d\proxy" keeps its folder and gains ".log",
    // while "C:\app\proxy.dll" becomes "C:\app\proxy.log".
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash))
        path.resize(dot);
    return path.empty() ? path : path + u".log";
}

}  // namespace

void CProxyLog::Write(const char* format, ...) {
    if (!enabled_) return;
    char line[1024];
    SYSTEMTIME now{};
    GetLocalTime(&now);
    int used = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %08lX ", now.wHour,
                             now.wMinute, now.wSecond, now.wMilliseconds,
                             static_cast<unsigned long>(GetCurrentThreadId()));
    // The usual prefix takes 22 bytes, so three levels bring `used` to 28. Stopping at 1022 keeps
    // both blanks inside the buffer.
    for (int level = 0; level < indent_ && used < 1022; ++level) {
        line[used++] = ' ';
        line[used++] = ' ';
    }
    if (used >= 1022) return;
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit: after 22 bytes of prefix, 1001 remain beside the terminator.
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    const HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path_.c_str()), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    // OPEN_ALWAYS keeps an existing file but starts at its beginning; without this seek each line
    // would overwrite earlier ones.
    SetFilePointer(file, 0, nullptr, FILE_END);
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    CloseHandle(file);
}

CProxyLog& GetProxyLog() {
    static CProxyLog log(log_path());
    return log;
}
