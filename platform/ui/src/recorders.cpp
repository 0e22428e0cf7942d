// The recorder log and the calls that only record: restarting the machine,
// setting its clock, the shell, help, programs outside the system, beeps
// and cursors. None of them acts.

#include <map>
#include <mutex>
#include <utility>

#include "ui/keys.h"
#include "ui/shell.h"
#include "ui/ui_test_hooks.h"
#include "ui_state.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"
#include "win32/threads.h"

namespace ui::detail {

namespace {

// Turns system calls that would reach outside the program into entries in one process-wide Log,
// and gives their callers a fixed or made-up result. The same Log keeps the state that later calls
// read back: keys, the current cursor, handles for named cursors and the next process id. Tests
// fetch copies of the entries and set the keys through ui::test. One mutex guards it all and is
// not recursive, so a function must let record() return before it takes the lock itself.
struct Log {
    std::mutex mutex;
    std::vector<ui::test::RecordedCall> calls;
    std::vector<ui::test::BoxRecord> boxes;
    // A key that is not in the map counts as up.
    std::map<int, bool> keys;
    // Gives equal names the same handle. Entries must not be removed: new handles are numbered by
    // the map's size.
    std::map<std::u16string, HCURSOR> named_cursors;
    HCURSOR cursor = nullptr;
    // Goes up by 2 for each process: the first gets 0x1000 with thread id 0x1001, the next 0x1002
    // with 0x1003.
    DWORD next_process_id = 0x1000;
};

Log& log() {
    // Made on first use and never freed, so calls that run while static objects are being
    // destroyed still find a live mutex.
    static auto* the_log = new Log;
    return *the_log;
}

using Arguments = std::vector<ui::test::Argument>;

std::uint64_t number(std::uint64_t value) { return value; }
std::uint64_t number(const void* value) { return reinterpret_cast<std::uintptr_t>(value); }

// A name given as a resource number (below 0x10000) or as text.
ui::test::Argument name_argument(LPCWSTR name) {
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    // Such a value is no address, and reading it as text would fault.
    if (value < 0x10000) return std::uint64_t{value};
    return std::u16string(name);
}

}  // namespace

// Runs on the thread that made the call, so the entry carries that caller's thread id.
void record(std::string function, Arguments arguments) {
    std::lock_guard lock(log().mutex);
    log().calls.push_back({GetCurrentThreadId(), std::move(function), std::move(arguments)});
}

void record_box(ui::test::BoxRecord box) {
    std::lock_guard lock(log().mutex);
    log().boxes.push_back(std::move(box));
}

}  // namespace ui::detail

using namespace ui::detail;

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    record("ExitWindowsEx", {number(flags), number(reason)});
    return TRUE;
}

BOOL SetSystemTime(const SYSTEMTIME* utc) {
    if (!utc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    record("SetSystemTime", {number(utc->wYear), number(utc->wMonth), number(utc->wDay),
                             number(utc->wHour), number(utc->wMinute), number(utc->wSecond),
                             number(utc->wMilliseconds)});
    return TRUE;
}

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, int show) {
    record("ShellExecuteW", {number(owner), text_or_empty(operation), text_or_empty(file),
                             text_or_empty(parameters), text_or_empty(directory),
                             number(static_cast<std::uint64_t>(show))});
    // ShellExecuteW signals success by a value above 32; 33 is the lowest.
    return reinterpret_cast<HINSTANCE>(std::uintptr_t{33});
}

HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data) {
    record("HtmlHelpW", {number(caller), text_or_empty(file), number(command), number(data)});
    return nullptr;
}

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
    if ((!application && !command_line) || !process_information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A call refused above leaves no entry. The inherit flag, environment and startup information
    // are not recorded.
    record("CreateProcessW", {text_or_empty(application), text_or_empty(command_line),
                              number(creation_flags), text_or_empty(current_directory)});
    // Both events are manual-reset and already signaled, so a wait on either handle returns at
    // once, as for a process that has ended. The caller closes both.
    const HANDLE process = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    const HANDLE thread = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!process || !thread) {
        if (process) CloseHandle(process);
        return FALSE;
    }
    std::lock_guard lock(log().mutex);
    const DWORD id = log().next_process_id;
    log().next_process_id += 2;
    *process_information = PROCESS_INFORMATION{process, thread, id, id + 1};
    return TRUE;
}

BOOL MessageBeep(UINT type) {
    record("MessageBeep", {number(type)});
    return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    record("LoadCursorW", {number(instance), name_argument(name)});
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    // Number 32512 gives 0x107F00, and the highest, 0xFFFF, gives 0x10FFFF. That stays below
    // 0x200000, where the named cursors begin, so the two kinds cannot collide.
    if (value < 0x10000) return reinterpret_cast<HCURSOR>(0x100000 + value);
    std::lock_guard lock(log().mutex);
    auto& named = log().named_cursors;
    const auto [found, added] = named.try_emplace(name, nullptr);
    // The size already includes the new entry, so the first name gets 0x200001.
    if (added) found->second = reinterpret_cast<HCURSOR>(0x200000 + named.size());
    return found->second;
}

HCURSOR SetCursor(HCURSOR cursor) {
    record("SetCursor", {number(cursor)});
    std::lock_guard lock(log().mutex);
    // Hands back the cursor set before, null the first time.
    return std::exchange(log().cursor, cursor);
}

SHORT GetKeyState(int virtual_key) {
    std::lock_guard lock(log().mutex);
    const auto found = log().keys.find(virtual_key);
    // 0x8000 is the sign bit of a SHORT, so a key that is down gives a negative value. The toggle
    // bit stays 0.
    return found != log().keys.end() && found->second ? static_cast<SHORT>(0x8000) : 0;
}

namespace ui::test {

// A copy made under the lock, so the caller can walk it while other threads go on recording.
std::vector<RecordedCall> recorded_calls() {
    std::lock_guard lock(log().mutex);
    return log().calls;
}

std::vector<BoxRecord> recorded_boxes() {
    std::lock_guard lock(log().mutex);
    return log().boxes;
}

// Keys, cursors and the process id counter keep their values.
void clear_records() {
    std::lock_guard lock(log().mutex);
    log().calls.clear();
    log().boxes.clear();
}

void set_key_state(int virtual_key, bool down) {
    std::lock_guard lock(log().mutex);
    log().keys[virtual_key] = down;
}

void clear_key_state() {
    std::lock_guard lock(log().mutex);
    log().keys.clear();
}

}  // namespace ui::test
