// CWnd's calls on its window: the owner rules, the tree, state, rectangles,
// text, timers and messages.

#include <algorithm>

#include "mfc/wnd.h"
#include "ui/dialogs.h"

namespace {

// Forwards CWnd's methods to the system calls on m_hWnd, and turns window handles that come back
// into objects through FromHandle, so a missing window becomes a null pointer. The methods that
// add work of their own find an owner for a popup, convert rectangles, centre a window and size a
// text buffer.
bool is_child(HWND window) { return (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) != 0; }

}  // namespace

// For a button in a popup dialog owned by a main window, the first loop climbs from the button to
// the dialog, which becomes the owner. The second climbs on to the main window, which is disabled
// and handed back through top. The caller must enable it again. If the owner is already topmost,
// or the topmost window is disabled, top receives null.
HWND CWnd::GetSafeOwner_(HWND parent, HWND* top) {
    HWND owner = parent && IsWindow(parent) ? parent : nullptr;
    // A popup cannot be owned by a child window.
    while (owner && is_child(owner)) owner = ::GetParent(owner);
    HWND topmost = owner;
    for (HWND above = owner; above; above = ::GetParent(above)) topmost = above;
    if (top) {
        *top = nullptr;
        if (topmost && topmost != owner && ::IsWindowEnabled(topmost)) {
            *top = topmost;
            ::EnableWindow(topmost, FALSE);
        }
    }
    return owner;
}

CWnd* CWnd::GetSafeOwner(CWnd* parent, HWND* top) {
    return FromHandle(GetSafeOwner_(parent ? parent->m_hWnd : nullptr, top));
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }

CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }

CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }

BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }

BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }

BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}

void CWnd::MoveWindow(const RECT* rect, BOOL repaint) {
    // Turns edges into a size: left 10 and right 110 give a width of 100.
    MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
}

BOOL CWnd::SetWindowPos(const CWnd* insert_after, int x, int y, int width, int height,
                        UINT flags) {
    // A null insert_after is the same value as HWND_TOP, so a caller who wants the order kept must
    // pass SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, insert_after ? insert_after->m_hWnd : nullptr, x, y, width,
                          height, flags);
}

void CWnd::GetWindowRect(RECT* rect) const { ::GetWindowRect(m_hWnd, rect); }

void CWnd::GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }

void CWnd::ScreenToClient(POINT* point) const { ::ScreenToClient(m_hWnd, point); }

void CWnd::ScreenToClient(RECT* rect) const {
    // A rectangle is converted as its two corner points, since the system call takes one point at
    // a time.
    POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    for (POINT& corner : corners) ::ScreenToClient(m_hWnd, &corner);
    *rect = RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

void CWnd::CenterWindow(CWnd* alternate) {
    const bool child = is_child(m_hWnd);
    HWND over = alternate ? alternate->m_hWnd
                          : (child ? ::GetParent(m_hWnd) : ::GetWindow(m_hWnd, GW_OWNER));
    RECT screen{}, area{}, mine{};
    ::GetWindowRect(GetDesktopWindow(), &screen);
    // Without a parent or owner, or if its rectangle cannot be read, the window is centred on the
    // screen.
    if (!over || !::GetWindowRect(over, &area)) area = screen;
    GetWindowRect(&mine);
    const LONG width = mine.right - mine.left, height = mine.bottom - mine.top;
    // Over an area from 100 to 500, a window 200 wide gets x = 300 - 100 = 200. These are screen
    // coordinates, which a child must convert because it is placed relative to its parent.
    POINT at{(area.left + area.right) / 2 - width / 2, (area.top + area.bottom) / 2 - height / 2};
    if (child) {
        ::ScreenToClient(::GetParent(m_hWnd), &at);
    } else {
        // A top-level window stays on the screen.
        at.x = std::max(screen.left, std::min(at.x, screen.right - width));
        // The maximum is applied last, so a window larger than the screen keeps its top left
        // corner visible.
        at.y = std::max(screen.top, std::min(at.y, screen.bottom - height));
    }
    SetWindowPos(nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWnd::SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }

int CWnd::GetWindowText(LPWSTR buffer, int size) const {
    return ::GetWindowTextW(m_hWnd, buffer, size);
}

void CWnd::GetWindowText(std::u16string& text) const {
    // The extra character is room for the terminator. For "abc" the buffer is 4, the call copies
    // 3, and resizing to 3 drops the terminator again; an empty text ends as an empty string.
    text.assign(static_cast<std::size_t>(std::max(GetWindowTextLength(), 0)) + 1, u'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(m_hWnd, text.data(), static_cast<int>(text.size()))));
}

int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse_ms, TIMERPROC procedure) {
    return ::SetTimer(m_hWnd, id, elapse_ms, procedure);
}

BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    return ::PostMessageW(m_hWnd, message, wparam, lparam);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) const {
    return ::SendMessageW(m_hWnd, message, wparam, lparam);
}

// Destroying the window leads to OnNcDestroy, which unbinds the object and may let it delete
// itself, so callers should not count on the object afterwards.
BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }
