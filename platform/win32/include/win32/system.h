#pragma once
// Facts about the machine the system asks for: the Windows version and
// computer name from machine.ini, the system drive and the Windows and shell
// folders (in Windows form; machine.ini's folders map them to real ones),
// and environment variables with the machine's own filled in.

#include "win32/types.h"

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

// dwOSVersionInfoSize must be the size of one of the two records, else
// FALSE with ERROR_INSUFFICIENT_BUFFER. The version is machine.ini's
// (6.0 by default), always on the NT platform.
BOOL GetVersionExW(OSVERSIONINFOW* info);
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// `size` is in characters with the terminator; too small: FALSE,
// ERROR_BUFFER_OVERFLOW and `size` set to what is needed.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// The process environment, except that SystemDrive, SystemRoot, windir and
// COMPUTERNAME come from the machine. Returns the length without the
// terminator, or the size needed (with it) when `size` is too small; 0 with
// ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// "<SystemDrive>\Windows" and its system32. Returns the length, or the size
// needed with the terminator when `size` is too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

// The shell folder in Windows form into `path` (MAX_PATH characters); the
// layout follows the version (5.x: "Documents and Settings", 6.x: "Users"
// and "ProgramData"). CSIDL_FLAG_CREATE makes the folder and its parents.
// Returns S_OK; an unknown folder gives E_INVALIDARG, a failed creation
// E_FAIL (the names are in com/hresult.h).
HRESULT SHGetFolderPathW(void* window, int folder, HANDLE token, DWORD flags, LPWSTR path);

namespace win32 {

// A server argument naming this computer: null, empty, or its computer name
// (ignoring case, with or without a leading two backslashes).
bool is_local_computer(LPCWSTR server);

}  // namespace win32

// number * numerator / denominator with a 64-bit product, rounded half away
// from zero; -1 when denominator is 0 or the result does not fit an int.
int MulDiv(int number, int numerator, int denominator);
