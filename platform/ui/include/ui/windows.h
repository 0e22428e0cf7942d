#pragma once
// Windows: classes, creation and destruction, the parent/child and owner
// trees, text, window longs, enabled and shown state, rectangles and focus.
// A window belongs to the thread that made it; its procedure runs on that
// thread (ui/messages.h). Nothing is drawn: rectangles follow one fixed
// frame model (a framed window has a 3-pixel frame, a caption adds 19 pixels
// on top, a bordered child a 1-pixel border). Every call that takes an HWND
// fails with ERROR_INVALID_WINDOW_HANDLE for a stale one and does nothing.

#include "ui/messages.h"

struct HICON__;
using HICON = HICON__*;
struct HCURSOR__;
using HCURSOR = HCURSOR__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;
using ATOM = WORD;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;  // bytes for Get/SetWindowLongPtrW at offsets 0 and up
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_DLGFRAME = 0x00400000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000;

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_SHOWNA = 8;

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;

// A class name or an atom (a value below 0x10000 in the name's place).
inline LPCWSTR MAKEINTATOM(ATOM atom) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(atom));
}

// Classes are per process; names match in any letter case. "Button",
// "Edit", "Static" and the dialog class "#32770" are built in. 0 with
// ERROR_CLASS_ALREADY_EXISTS for a taken name, ERROR_INVALID_PARAMETER for a
// missing name, procedure or size.
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);

// Makes a window on the calling thread: WM_NCCREATE (FALSE ends it) and
// WM_CREATE (-1 ends it, after WM_DESTROY and WM_NCDESTROY) with the
// CREATESTRUCTW, then shows it when WS_VISIBLE is asked. A WS_CHILD window
// needs a parent and takes `menu` as its id; another window's `parent` is
// its owner (the top-level window above it). Null with
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_TLW_WITH_WSCHILD or
// ERROR_INVALID_WINDOW_HANDLE.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, LPVOID param);
// Destroys the windows it owns, then sends WM_DESTROY to the window before
// its children get theirs, and WM_NCDESTROY once its children are gone. Only
// the window's own thread may (else ERROR_ACCESS_DENIED). Posted messages
// and timers of the window go with it; its handle is never valid again.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);

HWND GetParent(HWND window);  // the parent of a child, else the owner
// Children in creation order (GW_CHILD, GW_HWNDNEXT), the owner (GW_OWNER).
HWND GetWindow(HWND window, UINT command);
HWND GetDesktopWindow();  // never destroyed, belongs to no thread
DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);
int GetClassNameW(HWND window, LPWSTR buffer, int size);

// Text buffers take at most size - 1 characters and a terminator; a size of
// 0 writes nothing. The text calls send WM_SETTEXT / WM_GETTEXT.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int size);
int GetWindowTextLengthW(HWND window);

// The negative indexes above, or byte offsets into the class's window extra
// bytes (a dialog's DWLP_ values); others fail with ERROR_INVALID_INDEX.
// Setting returns the previous value.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);

// EnableWindow returns nonzero when the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Returns nonzero when the window was visible before. Showing a top-level
// window (SW_SHOW, SW_SHOWNORMAL) makes it the active one of its thread.
BOOL ShowWindow(HWND window, int command);
// The window and every parent above it are shown.
BOOL IsWindowVisible(HWND window);

// Positions of children are in their parent's client area, of other windows
// on the screen.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height,
                  UINT flags);
BOOL GetWindowRect(HWND window, RECT* rect);  // on the screen
BOOL GetClientRect(HWND window, RECT* rect);  // 0, 0, width, height of the client area
BOOL ScreenToClient(HWND window, POINT* point);

// Focus and activation are the calling thread's: SetFocus sends
// WM_KILLFOCUS to the window losing it and WM_SETFOCUS to the one gaining
// it and returns the previous one; a window of another thread is refused
// (null, ERROR_ACCESS_DENIED).
HWND SetFocus(HWND window);
HWND GetFocus();
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();

// WM_NCCREATE (the window text), WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH
// and WM_CLOSE (DestroyWindow); everything else answers 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Calls a procedure a subclass replaced (GWLP_WNDPROC's previous value).
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam,
                        LPARAM lparam);
