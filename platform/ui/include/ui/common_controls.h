#pragma once
// The common controls the system uses: list views (report and icon modes),
// progress bars, up-down controls, tab controls and image lists. They are
// built in (no registration call needed) and tell their parent of changes
// by WM_NOTIFY (ui/notify.h) with the records below; a change is notified
// after it took place. Indexes out of range answer -1 or FALSE and change
// nothing.

#include "ui/gdi.h"
#include "ui/notify.h"

struct _IMAGELIST;
using HIMAGELIST = _IMAGELIST*;

inline constexpr LPCWSTR WC_LISTVIEWW = u"SysListView32";
inline constexpr LPCWSTR PROGRESS_CLASSW = u"msctls_progress32";
inline constexpr LPCWSTR UPDOWN_CLASSW = u"msctls_updown32";
inline constexpr LPCWSTR WC_TABCONTROLW = u"SysTabControl32";

// ---- List views -----------------------------------------------------------
// Items in order, each with sub-item texts, an image index, item data and a
// state (LVIS_SELECTED, LVIS_FOCUSED, the state image in bits 12-15: 1
// unchecked, 2 checked under LVS_EX_CHECKBOXES). LVS_SORTASCENDING keeps the
// items ordered by their text (case-insensitive); LVS_SINGLESEL lets one
// item be selected. Every state change of an item gives LVN_ITEMCHANGED
// with its old and new state; a column width change gives HDN_ITEMCHANGED
// from the list (its id, its handle).
inline constexpr DWORD LVS_ICON = 0x0000;
inline constexpr DWORD LVS_REPORT = 0x0001;
inline constexpr DWORD LVS_SMALLICON = 0x0002;
inline constexpr DWORD LVS_LIST = 0x0003;
inline constexpr DWORD LVS_TYPEMASK = 0x0003;
inline constexpr DWORD LVS_SINGLESEL = 0x0004;
inline constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
inline constexpr DWORD LVS_SORTASCENDING = 0x0010;
inline constexpr DWORD LVS_SHAREIMAGELISTS = 0x0040;
inline constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr DWORD LVS_NOSORTHEADER = 0x8000;

inline constexpr DWORD LVS_EX_GRIDLINES = 0x0001;
inline constexpr DWORD LVS_EX_CHECKBOXES = 0x0004;
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020;
inline constexpr DWORD LVS_EX_INFOTIP = 0x0400;
inline constexpr DWORD LVS_EX_LABELTIP = 0x4000;

inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_IMAGE = 0x0002;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;

inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT index) { return index << 12; }

inline constexpr UINT LVNI_ALL = 0x0000;
inline constexpr UINT LVNI_FOCUSED = 0x0001;
inline constexpr UINT LVNI_SELECTED = 0x0002;

inline constexpr UINT LVCF_FMT = 0x0001;
inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
inline constexpr UINT LVCF_SUBITEM = 0x0008;
inline constexpr int LVCFMT_LEFT = 0x0000;
inline constexpr int LVCFMT_RIGHT = 0x0001;
inline constexpr int LVCFMT_CENTER = 0x0002;
inline constexpr int LVSCW_AUTOSIZE = -1;
inline constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

inline constexpr int LVSIL_NORMAL = 0;
inline constexpr int LVSIL_SMALL = 1;
inline constexpr int LVSIL_STATE = 2;

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
};

struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
};

inline constexpr UINT LVM_FIRST = 0x1000;
inline constexpr UINT LVM_GETIMAGELIST = LVM_FIRST + 2;
inline constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3;       // wParam LVSIL_; the previous
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;       // wParam start (-1), LVNI_ flags
inline constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
inline constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
inline constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;    // wParam column, lParam width
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;      // wParam item (-1: all)
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;      // lParam the mask
inline constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
inline constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;  // wParam mask (0: all)
inline constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
inline constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
inline constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
inline constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;       // the new index, -1 on failure
inline constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
inline constexpr UINT LVM_SETCOLUMNW = LVM_FIRST + 96;
inline constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
inline constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;     // wParam item; characters copied
inline constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};

struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};

inline constexpr UINT LVN_FIRST = 0u - 100u;
inline constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;

// The header's record of a column change (HDN_ITEMCHANGED).
inline constexpr UINT HDI_WIDTH = 0x0001;
struct HDITEMW {
    UINT mask;
    int cxy;
    LPWSTR pszText;
    HBITMAP hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
};
struct NMHEADERW {
    NMHDR hdr;
    int iItem;
    int iButton;
    HDITEMW* pitem;
};
inline constexpr UINT HDN_FIRST = 0u - 300u;
inline constexpr UINT HDN_ITEMCHANGEDW = HDN_FIRST - 21;
inline constexpr UINT HDN_ITEMCHANGED = HDN_ITEMCHANGEDW;

// ---- Progress bars --------------------------------------------------------
// A position inside a range (0-100 at first), clamped to it. The setters
// answer the previous position (PBM_SETRANGE* the previous range).
struct PBRANGE {
    int iLow;
    int iHigh;
};
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;    // lParam MAKELPARAM(low, high)
inline constexpr UINT PBM_SETPOS = WM_USER + 2;
inline constexpr UINT PBM_DELTAPOS = WM_USER + 3;
inline constexpr UINT PBM_SETSTEP = WM_USER + 4;
inline constexpr UINT PBM_STEPIT = WM_USER + 5;
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;  // wParam low, lParam high
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;    // wParam TRUE: the low end; lParam PBRANGE*
inline constexpr UINT PBM_GETPOS = WM_USER + 8;

// ---- Up-down controls -----------------------------------------------------
// A position in a range (min 100, max 0 at first, as the platform has it;
// the up arrow moves towards max). A buddy (UDS_AUTOBUDDY: the previous
// sibling) shows the position as its text under UDS_SETBUDDYINT, with
// thousands separators unless UDS_NOTHOUSANDS; UDS_ALIGNRIGHT sits the
// control on the buddy's right edge; UDS_ARROWKEYS lets the buddy's Up and
// Down keys move the position. A user's step sends UDN_DELTAPOS (nonzero
// answer: refused) and then WM_VSCROLL (SB_THUMBPOSITION) to the parent.
inline constexpr DWORD UDS_WRAP = 0x0001;
inline constexpr DWORD UDS_SETBUDDYINT = 0x0002;
inline constexpr DWORD UDS_ALIGNRIGHT = 0x0004;
inline constexpr DWORD UDS_ALIGNLEFT = 0x0008;
inline constexpr DWORD UDS_AUTOBUDDY = 0x0010;
inline constexpr DWORD UDS_ARROWKEYS = 0x0020;
inline constexpr DWORD UDS_NOTHOUSANDS = 0x0080;

inline constexpr UINT UDM_SETRANGE = WM_USER + 101;    // lParam MAKELONG(max, min)
inline constexpr UINT UDM_GETRANGE = WM_USER + 102;
inline constexpr UINT UDM_SETPOS = WM_USER + 103;
inline constexpr UINT UDM_GETPOS = WM_USER + 104;
inline constexpr UINT UDM_SETBUDDY = WM_USER + 105;    // the previous buddy
inline constexpr UINT UDM_GETBUDDY = WM_USER + 106;
inline constexpr UINT UDM_SETRANGE32 = WM_USER + 111;  // wParam min, lParam max
inline constexpr UINT UDM_GETRANGE32 = WM_USER + 112;  // int* min, int* max
inline constexpr UINT UDM_SETPOS32 = WM_USER + 113;    // lParam the position; the previous
inline constexpr UINT UDM_GETPOS32 = WM_USER + 114;    // lParam BOOL*: buddy text no number

inline constexpr UINT WM_VSCROLL = 0x0115;
inline constexpr WORD SB_THUMBPOSITION = 4;

struct NMUPDOWN {
    NMHDR hdr;
    int iPos;
    int iDelta;
};
inline constexpr UINT UDN_FIRST = 0u - 721u;
inline constexpr UINT UDN_DELTAPOS = UDN_FIRST - 1;

// ---- Tab controls ---------------------------------------------------------
// Tabs with a text, an image and data. A user's choice sends TCN_SELCHANGING
// (nonzero answer: refused) and, once selected, TCN_SELCHANGE; TCM_SETCURSEL
// notifies nothing. The display area (TCM_ADJUSTRECT) lies 4 pixels inside
// the window's left, right and bottom edges and 24 below its top.
struct TCITEMW {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
inline constexpr UINT TCIF_TEXT = 0x0001;
inline constexpr UINT TCIF_IMAGE = 0x0002;
inline constexpr UINT TCIF_PARAM = 0x0008;

inline constexpr UINT TCM_FIRST = 0x1300;
inline constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
inline constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
inline constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
inline constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
inline constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;    // the previous, -1 when out of range
inline constexpr UINT TCM_ADJUSTRECT = TCM_FIRST + 40;   // wParam TRUE: display → window
inline constexpr UINT TCM_GETITEMW = TCM_FIRST + 60;
inline constexpr UINT TCM_SETITEMW = TCM_FIRST + 61;
inline constexpr UINT TCM_INSERTITEMW = TCM_FIRST + 62;  // the new index, -1 on failure

inline constexpr UINT TCN_FIRST = 0u - 550u;
inline constexpr UINT TCN_SELCHANGE = TCN_FIRST - 1;
inline constexpr UINT TCN_SELCHANGING = TCN_FIRST - 2;

// ---- Image lists ----------------------------------------------------------
// Lists of image ids only (nothing is drawn): a bitmap adds as many images
// as its width holds of the list's width (at least one), an icon one.
// Thread-safe; a handle that is no live list fails (-1, FALSE, 0).
inline constexpr UINT ILC_MASK = 0x0001;
inline constexpr UINT ILC_COLOR32 = 0x0020;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_GetImageCount(HIMAGELIST list);
// The index of the first image added, -1 for a bad list or bitmap.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// Index -1 adds; another replaces that image. The index, -1 on failure.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
int ImageList_AddIcon(HIMAGELIST list, HICON icon);
