// Version, computer name, system folders and the machine's environment.

#include "win32/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Answers Win32 calls about the system from the current machine configuration, which is read anew
// on each call, so that version, drive letter and folder paths agree with one another. Settings
// arrive as UTF-8 and are widened before they are joined or copied out. The folder calls build on
// system_drive, and those returning a length share give for their size convention.
// SHGetFolderPathW picks a layout by major version and can create the folder before reporting it.
// MulDiv stands apart as pure arithmetic.
constexpr HRESULT kOk = 0;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);

const machine::MachineConfig& config() { return machine::current_config(); }

std::u16string system_drive() { return utf8_to_utf16(config().system_drive); }
std::u16string windows_folder() { return system_drive() + u"\\Windows"; }

template <class Info>
BOOL fill_version(Info* info) {
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    // The caller sets the size field before the call; it is the only sign of which record the
    // memory holds, so any other value is refused before a field is written.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
        info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    const auto& v = config().version;
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    copy_text(info->szCSDVersion, 128, std::u16string_view(utf8_to_utf16(v.service_pack)));
    return TRUE;
}

// Copies with the platform's "size needed" convention.
DWORD give(const std::u16string& text, LPWSTR buffer, DWORD size) {
    // The result counts the terminator only when the text did not fit. "D:\Windows" has 10 units:
    // size 10 returns 11 and leaves the buffer alone, size 11 copies and returns 10.
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    copy_text(buffer, size, std::u16string_view(text));
    return static_cast<DWORD>(text.size());
}

std::u16string user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    // getpwuid gives null when the effective user has no password entry; a fixed name then keeps
    // the profile path well formed.
    return utf8_to_utf16(pw ? pw->pw_name : "user");
}

// Expects the id with its flag bits already removed. An unknown id returns false and leaves path
// unchanged.
bool shell_folder(int folder, std::u16string& path) {
    const bool v6 = config().version.major >= 6;
    const std::u16string drive = system_drive();
    const std::u16string profile =
        drive + (v6 ? u"\\Users\\" : u"\\Documents and Settings\\") + user_name();
    switch (folder) {
    case CSIDL_APPDATA: path = profile + (v6 ? u"\\AppData\\Roaming" : u"\\Application Data"); return true;
    case CSIDL_LOCAL_APPDATA:
        path = profile + (v6 ? u"\\AppData\\Local" : u"\\Local Settings\\Application Data");
        return true;
    case CSIDL_COMMON_APPDATA:
        path = drive + (v6 ? u"\\ProgramData" : u"\\Documents and Settings\\All Users\\Application Data");
        return true;
    case CSIDL_WINDOWS: path = windows_folder(); return true;
    case CSIDL_SYSTEM: path = windows_folder() + u"\\system32"; return true;
    case CSIDL_PROGRAM_FILES: path = drive + u"\\Program Files"; return true;
    default: return false;
    }
}

// Makes each missing folder on the way, from the drive down.
bool make_folders(const std::u16string& path) {
    // Starting at index 3 steps over the root of a path like "D:\Users\x", so the first part made
    // is "D:\Users".
    for (std::size_t at = path.find(u'\\', 3); ; at = path.find(u'\\', at + 1)) {
        const std::u16string part = path.substr(0, at);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        // At npos the part was the whole path, so the last folder is done. Returning here also
        // keeps at + 1 from wrapping to 0 and starting the walk again.
        if (at == std::u16string::npos) return true;
    }
}

}  // namespace

bool is_local_computer(LPCWSTR server) {
    if (!server || !*server) return true;
    std::u16string_view name(server);
    // Server names may come in the "\\NAME" form, while the configured name is compared without
    // the slashes.
    if (name.starts_with(u"\\\\")) name.remove_prefix(2);
    return equals_ignore_case(name, utf8_to_utf16(config().computer_name));
}

}  // namespace win32

using namespace win32;

// Callers pass either record through either pointer type; the size says which.
BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (!fill_version(info)) return FALSE;
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        OSVERSIONINFOEXW ex{};
        // The shared leading fields are carried over, including the caller's size; the rest of the
        // extended record stays zero apart from the product type.
        std::memcpy(&ex, info, sizeof(OSVERSIONINFOW));
        ex.wProductType = VER_NT_WORKSTATION;
        std::memcpy(static_cast<void*>(info), &ex, sizeof ex);
    }
    return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info));
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    const std::u16string name = utf8_to_utf16(config().computer_name);
    // On return size means two things: for XP-LAB a short buffer yields 7, terminator included,
    // and success yields 6.
    if (!buffer || *size <= name.size()) {
        *size = static_cast<DWORD>(name.size() + 1);
        return fail(ERROR_BUFFER_OVERFLOW);
    }
    copy_text(buffer, *size, std::u16string_view(name));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name) return fail(ERROR_INVALID_PARAMETER), 0;
    const std::u16string key(name, text_length(name, 32768));
    std::u16string value;
    // The machine's own names are matched first and in any case, so a host variable of the same
    // name cannot override them.
    if (equals_ignore_case(key, u"SystemDrive")) value = system_drive();
    else if (equals_ignore_case(key, u"SystemRoot") || equals_ignore_case(key, u"windir"))
        value = windows_folder();
    else if (equals_ignore_case(key, u"COMPUTERNAME")) value = utf8_to_utf16(config().computer_name);
    else if (const char* env = std::getenv(utf16_to_utf8(key).c_str())) value = utf8_to_utf16(env);
    else return fail(ERROR_ENVVAR_NOT_FOUND), 0;
    // An empty value also returns 0 when it is copied, so the last error is cleared to tell it
    // from a missing variable.
    SetLastError(ERROR_SUCCESS);
    return give(value, buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return give(windows_folder(), buffer, size); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return give(windows_folder() + u"\\system32", buffer, size);
}

HRESULT SHGetFolderPathW(void*, int folder, HANDLE, DWORD, LPWSTR path) {
    std::u16string found;
    // The create flag is masked off because the folder switch compares whole ids.
    if (!path || !shell_folder(folder & ~CSIDL_FLAG_CREATE, found)) return kInvalidArgument;
    if ((folder & CSIDL_FLAG_CREATE) && !make_folders(found)) return kFail;
    copy_text(path, MAX_PATH, std::u16string_view(found));
    return kOk;
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    // Two 32-bit factors multiply to at most 2^62 in size, so the 64-bit product cannot overflow.
    const std::int64_t product = std::int64_t{number} * numerator;
    const std::int64_t half = (denominator < 0 ? -std::int64_t{denominator} : denominator) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    // Half the divisor is added to the absolute value, so ties round away from zero: 3 * 1 / -2
    // gives (3 + 1) / 2 = 2, then -2.
    const std::int64_t magnitude = (product < 0 ? -product : product) + half;
    const std::int64_t quotient = magnitude / (denominator < 0 ? -std::int64_t{denominator} : denominator);
    const std::int64_t result = negative ? -quotient : quotient;
    if (result > INT32_MAX || result < INT32_MIN) return -1;
    return static_cast<int>(result);
}
