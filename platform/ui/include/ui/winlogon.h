#pragma once
// The Winlogon dispatch table a logon component hands to the libraries it
// loads: the published 1.0 layout, entry for entry, so a table made by
// Winlogon (or a test's fake) is read where its functions lie. Layout only:
// Winlogon itself is outside the system.

#include "ui/dialogs.h"

// Results Winlogon ends a dialog of its dispatch with.
inline constexpr int WLX_DLG_SAS = 101;
inline constexpr int WLX_DLG_INPUT_TIMEOUT = 102;
inline constexpr int WLX_DLG_SCREEN_SAVER_TIMEOUT = 103;
inline constexpr int WLX_DLG_USER_LOGOFF = 104;

struct WLX_MPR_NOTIFY_INFO;

struct WLX_DISPATCH_VERSION_1_0 {
    void (*WlxUseCtrlAltDel)(HANDLE wlx);
    void (*WlxSetContextPointer)(HANDLE wlx, void* context);
    void (*WlxSasNotify)(HANDLE wlx, DWORD sas_type);
    // The input time-out of Winlogon's dialogs, in seconds.
    BOOL (*WlxSetTimeout)(HANDLE wlx, DWORD timeout);
    int (*WlxAssignShellProtection)(HANDLE wlx, HANDLE token, HANDLE process, HANDLE thread);
    int (*WlxMessageBox)(HANDLE wlx, HWND owner, LPWSTR text, LPWSTR title, UINT style);
    int (*WlxDialogBox)(HANDLE wlx, HANDLE instance, LPWSTR template_name, HWND owner,
                        DLGPROC procedure);
    int (*WlxDialogBoxParam)(HANDLE wlx, HANDLE instance, LPWSTR template_name, HWND owner,
                             DLGPROC procedure, LPARAM param);
    int (*WlxDialogBoxIndirect)(HANDLE wlx, HANDLE instance, LPCDLGTEMPLATEW dialog_template,
                                HWND owner, DLGPROC procedure);
    int (*WlxDialogBoxIndirectParam)(HANDLE wlx, HANDLE instance,
                                     LPCDLGTEMPLATEW dialog_template, HWND owner,
                                     DLGPROC procedure, LPARAM param);
    int (*WlxSwitchDesktopToUser)(HANDLE wlx);
    int (*WlxSwitchDesktopToWinlogon)(HANDLE wlx);
    int (*WlxChangePasswordNotify)(HANDLE wlx, WLX_MPR_NOTIFY_INFO* info, DWORD change_info);
};
using PWLX_DISPATCH_VERSION_1_0 = WLX_DISPATCH_VERSION_1_0*;
