#pragma once
// What the user interface asks of the shell and of the machine: restarting
// it, setting its clock, opening documents and help, starting programs
// outside the system, beeps and cursors. Recorders: each call succeeds, is
// recorded with its arguments (ui/ui_test_hooks.h) and acts on nothing, so
// tests can assert a forced restart or a clock set from a server and CI
// stays safe.

#include "ui/windows.h"
#include "win32/files.h"  // LPSECURITY_ATTRIBUTES
#include "win32/time.h"  // SYSTEMTIME

inline constexpr UINT EWX_LOGOFF = 0x0;
inline constexpr UINT EWX_SHUTDOWN = 0x1;
inline constexpr UINT EWX_REBOOT = 0x2;
inline constexpr UINT EWX_FORCE = 0x4;
inline constexpr UINT EWX_FORCEIFHUNG = 0x10;
inline constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;

BOOL ExitWindowsEx(UINT flags, DWORD reason);
// The clock is left as it is. FALSE with ERROR_INVALID_PARAMETER for null.
BOOL SetSystemTime(const SYSTEMTIME* utc);

inline constexpr int SW_SHOWDEFAULT = 10;
// Returns a value above 32 (success).
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, int show);

inline constexpr UINT HH_DISPLAY_TOPIC = 0x0000;
inline constexpr UINT HH_HELP_CONTEXT = 0x000F;
inline constexpr UINT HH_CLOSE_ALL = 0x0012;
// No help window is made: returns null.
HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Starts nothing: the process and thread handles are signalled (the program
// ran and ended) and close with CloseHandle. FALSE with
// ERROR_INVALID_PARAMETER without a program or a PROCESS_INFORMATION.
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

inline constexpr UINT MB_BEEP_SIMPLE = 0xFFFFFFFF;
BOOL MessageBeep(UINT type);

inline const LPCWSTR IDC_ARROW = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32512));
inline const LPCWSTR IDC_WAIT = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32514));
// The same cursor for the same id; SetCursor returns the one set before.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HCURSOR SetCursor(HCURSOR cursor);
