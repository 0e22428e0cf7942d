#pragma once
// Property sheets and wizards: pages made from a page description, a modal
// sheet that shows one page at a time in a "#32770" window with its buttons
// (and a tab control in tab mode), the notifications pages answer through
// DWLP_MSGRESULT, and the messages a page sends its sheet.
//
// Pages are created on first activation as child dialogs of the sheet; the
// sheet destroys each created page window once, when it ends, and the page
// handles it was given with it. Only modal sheets exist.

#include <cstddef>

#include "ui/dialogs.h"
#include "ui/gdi.h"
#include "ui/notify.h"
#include "win32/resources.h"

struct HPALETTE__;
using HPALETTE = HPALETTE__*;

struct PropSheetPage;
using HPROPSHEETPAGE = PropSheetPage*;

struct PROPSHEETPAGEW;
using LPFNPSPCALLBACKW = UINT (*)(HWND, UINT, PROPSHEETPAGEW*);

// The second layout of the page description; the first ends before
// pszHeaderTitle. Pointer-sized fields keep the platform's order, so the
// sizes follow the pointer size (40 and 48 bytes in a 32-bit process).
struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    union {
        LPCWSTR pszTemplate;  // a name or MAKEINTRESOURCE of the dialog id
        LPCDLGTEMPLATEW pResource;  // PSP_DLGINDIRECT: not built
    };
    union {
        HICON hIcon;
        LPCWSTR pszIcon;
    };
    LPCWSTR pszTitle;  // PSP_USETITLE: a text or MAKEINTRESOURCE of a string id
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
    LPCWSTR pszHeaderTitle;     // PSP_USEHEADERTITLE (second layout)
    LPCWSTR pszHeaderSubTitle;  // PSP_USEHEADERSUBTITLE (second layout)
};
using LPPROPSHEETPAGEW = PROPSHEETPAGEW*;
using LPCPROPSHEETPAGEW = const PROPSHEETPAGEW*;

inline constexpr DWORD PROPSHEETPAGEW_V1_SIZE = offsetof(PROPSHEETPAGEW, pszHeaderTitle);
inline constexpr DWORD PROPSHEETPAGEW_V2_SIZE = sizeof(PROPSHEETPAGEW);

inline constexpr DWORD PSP_DEFAULT = 0x0000;
inline constexpr DWORD PSP_DLGINDIRECT = 0x0001;
inline constexpr DWORD PSP_USEHICON = 0x0002;
inline constexpr DWORD PSP_USEICONID = 0x0004;
inline constexpr DWORD PSP_USETITLE = 0x0008;
inline constexpr DWORD PSP_HASHELP = 0x0020;
inline constexpr DWORD PSP_USECALLBACK = 0x0080;
inline constexpr DWORD PSP_HIDEHEADER = 0x0800;
inline constexpr DWORD PSP_USEHEADERTITLE = 0x1000;
inline constexpr DWORD PSP_USEHEADERSUBTITLE = 0x2000;

using PFNPROPSHEETCALLBACK = int (*)(HWND, UINT, LPARAM);

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    union {
        HICON hIcon;
        LPCWSTR pszIcon;
    };
    LPCWSTR pszCaption;  // a text or MAKEINTRESOURCE of a string id
    UINT nPages;
    union {
        UINT nStartPage;
        LPCWSTR pStartPage;  // PSH_USEPSTARTPAGE: not built
    };
    union {
        LPCPROPSHEETPAGEW ppsp;  // PSH_PROPSHEETPAGE
        HPROPSHEETPAGE* phpage;
    };
    PFNPROPSHEETCALLBACK pfnCallback;  // PSH_USECALLBACK
    union {
        HBITMAP hbmWatermark;
        LPCWSTR pszbmWatermark;
    };
    HPALETTE hplWatermark;
    union {
        HBITMAP hbmHeader;
        LPCWSTR pszbmHeader;  // PSH_HEADER: MAKEINTRESOURCE of a bitmap id
    };
};
using LPPROPSHEETHEADERW = PROPSHEETHEADERW*;
using LPCPROPSHEETHEADERW = const PROPSHEETHEADERW*;

inline constexpr DWORD PROPSHEETHEADERW_V1_SIZE = offsetof(PROPSHEETHEADERW, hbmWatermark);
inline constexpr DWORD PROPSHEETHEADERW_V2_SIZE = sizeof(PROPSHEETHEADERW);

inline constexpr DWORD PSH_DEFAULT = 0x00000000;
inline constexpr DWORD PSH_USEHICON = 0x00000002;
inline constexpr DWORD PSH_PROPSHEETPAGE = 0x00000008;
inline constexpr DWORD PSH_WIZARDHASFINISH = 0x00000010;
inline constexpr DWORD PSH_WIZARD = 0x00000020;
inline constexpr DWORD PSH_USEPSTARTPAGE = 0x00000040;
inline constexpr DWORD PSH_NOAPPLYNOW = 0x00000080;
inline constexpr DWORD PSH_USECALLBACK = 0x00000100;
inline constexpr DWORD PSH_HASHELP = 0x00000200;
inline constexpr DWORD PSH_MODELESS = 0x00000400;
inline constexpr DWORD PSH_WATERMARK = 0x00008000;
inline constexpr DWORD PSH_HEADER = 0x00080000;
inline constexpr DWORD PSH_USEHBMHEADER = 0x00100000;
inline constexpr DWORD PSH_WIZARD97 = 0x01000000;

// The sheet callback's moments (PSH_USECALLBACK): PSCB_INITIALIZED once the
// sheet window and its buttons exist, before any page is made; the start
// page is activated after it unless the callback activated a page itself.
inline constexpr UINT PSCB_INITIALIZED = 1;
inline constexpr UINT PSCB_PRECREATE = 2;

// The sheet's buttons.
inline constexpr int ID_APPLY_NOW = 0x3021;  // 12321
inline constexpr int ID_WIZBACK = 0x3023;    // 12323
inline constexpr int ID_WIZNEXT = 0x3024;    // 12324
inline constexpr int ID_WIZFINISH = 0x3025;  // 12325
inline constexpr int ID_HELP = 0xE146;       // 57670

// Notifications to a page (WM_NOTIFY, PSHNOTIFY; idFrom 0, hwndFrom the sheet).
// A result a notification does not document counts as 0: PSN_SETACTIVE,
// PSN_WIZNEXT and PSN_WIZBACK take 0, -1 or a page's template id;
// PSN_KILLACTIVE and PSN_QUERYCANCEL refuse with TRUE; PSN_WIZFINISH with
// any non-zero value; PSN_APPLY takes the PSNRET_ values.
inline constexpr UINT PSN_FIRST = 0U - 200U;
inline constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
inline constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
inline constexpr UINT PSN_APPLY = PSN_FIRST - 2;
inline constexpr UINT PSN_RESET = PSN_FIRST - 3;
inline constexpr UINT PSN_HELP = PSN_FIRST - 5;
inline constexpr UINT PSN_WIZBACK = PSN_FIRST - 6;
inline constexpr UINT PSN_WIZNEXT = PSN_FIRST - 7;
inline constexpr UINT PSN_WIZFINISH = PSN_FIRST - 8;
inline constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;

inline constexpr LRESULT PSNRET_NOERROR = 0;
inline constexpr LRESULT PSNRET_INVALID = 1;
inline constexpr LRESULT PSNRET_INVALID_NOCHANGEPAGE = 2;

struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;  // PSN_APPLY: TRUE for OK, FALSE for Apply; PSN_RESET: TRUE when closed
};
using LPPSHNOTIFY = PSHNOTIFY*;

// Messages to the sheet.
inline constexpr UINT PSM_SETCURSEL = WM_USER + 101;  // wParam index, lParam page (wins)
inline constexpr UINT PSM_APPLY = WM_USER + 110;      // 0x046E: answered by pages, never sent
inline constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
inline constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
inline constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;

inline constexpr DWORD PSWIZB_BACK = 0x1;
inline constexpr DWORD PSWIZB_NEXT = 0x2;
inline constexpr DWORD PSWIZB_FINISH = 0x4;
inline constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;

// A page from the description (either layout, told apart by dwSize); null
// with ERROR_INVALID_PARAMETER for another size, PSP_DLGINDIRECT, or a null
// description. The description is copied: its copy is what WM_INITDIALOG's
// lParam points to.
HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page);
// A page no sheet took; a page whose window lives has it destroyed. FALSE
// for an unknown handle, ERROR_BUSY for a page a running sheet holds.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

// Runs the sheet modally (PSH_MODELESS is refused): IDOK, IDCANCEL,
// ID_WIZFINISH, or what EndDialog on the sheet gave; -1 for a header of
// another size, no pages, a page whose template cannot be read, a page
// handle that is unknown, listed twice or held by another running sheet, or
// when the sheet could not be made. The sheet destroys every page handle it
// took.
INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header);
