#pragma once
// CWnd: an object bound to a window. A permanent binding (Attach,
// SubclassWindow) enters the window in the module's window map; a subclassed
// window's messages then run through the object's WindowProc and message
// map, and what the map does not handle goes to the procedure the subclass
// replaced (DefWindowProc). FromHandle of a window without an object gives a
// temporary one, kept for the calling thread while the window lives.
//
// A 32-bit error code (VXLX_error) thrown by a handler never leaves the
// window procedure: it is traced as "Error [%08x]: %s" and the message is
// answered 0. Objects are used on the thread of their window.

#include <string>

#include "mfc/cmd_target.h"
#include "ui/notify.h"
#include "ui/timers.h"
#include "ui/windows.h"

class CDC;
class CDataExchange;
class CFont;

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    // A window still bound is unsubclassed (when the object's procedure is
    // still the window's) and left to live on without the object.
    ~CWnd() override;
    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The permanent object of the window, else a temporary one of the
    // calling thread; null for null or a stale handle.
    static CWnd* FromHandle(HWND window);
    // The permanent object only.
    static CWnd* FromHandlePermanent(HWND window);

    // Binds the window without subclassing it. FALSE for null or stale
    // handles, when this object is bound already, or when the window has an
    // object in this module's map.
    BOOL Attach(HWND window);
    HWND Detach();
    // Attach, then the window's procedure becomes this module's, the one it
    // had is kept for DefWindowProc. FALSE (nothing changed) as for Attach.
    BOOL SubclassWindow(HWND window);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    // Gives the window back exactly the procedure SubclassWindow replaced and
    // detaches; returns the window.
    HWND UnsubclassWindow();

    // The owner a modal window of `parent` gets: the first window above it
    // that is not a child (none for no parent). With `top`, the top-level
    // window above that owner is disabled and stored when it is enabled and
    // not the owner itself, else null is stored.
    static CWnd* GetSafeOwner(CWnd* parent = nullptr, HWND* top = nullptr);
    static HWND GetSafeOwner_(HWND parent, HWND* top);

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    CWnd* GetParent() const;
    static CWnd* GetFocus();
    CWnd* SetFocus();

    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(const RECT* rect, BOOL repaint = TRUE);
    BOOL SetWindowPos(const CWnd* insert_after, int x, int y, int width, int height, UINT flags);
    void GetWindowRect(RECT* rect) const;
    void GetClientRect(RECT* rect) const;
    void ScreenToClient(POINT* point) const;
    void ScreenToClient(RECT* rect) const;
    // Centres the window over `alternate`, else its parent (a child) or its
    // owner, else the desktop.
    void CenterWindow(CWnd* alternate = nullptr);

    void SetWindowText(LPCWSTR text);
    int GetWindowText(LPWSTR buffer, int size) const;
    void GetWindowText(std::u16string& text) const;
    int GetWindowTextLength() const;
    // WM_SETFONT / WM_GETFONT (mfc/gdi.h); GetFont's object is temporary.
    void SetFont(CFont* font, BOOL redraw = TRUE);
    CFont* GetFont() const;

    UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, TIMERPROC procedure = nullptr);
    BOOL KillTimer(UINT_PTR id);
    BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
    LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;

    virtual BOOL DestroyWindow();

    // Runs DoDataExchange: FALSE controls → members, TRUE members → controls
    // with validation. FALSE when a value failed (the user was told, the
    // focus is on its control). Control notifications to this window are
    // not dispatched meanwhile.
    BOOL UpdateData(BOOL save_and_validate = TRUE);

    // Keyboard and other messages of this window or a child, before a modal
    // loop of the thread translates and dispatches them; TRUE takes them.
    virtual BOOL PreTranslateMessage(MSG* msg);

protected:
    // The procedure the subclass replaced (null: DefWindowProcW).
    WNDPROC m_pfnSuper = nullptr;

    // The message being handled, to the replaced procedure.
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
    // OnWndMsg, else DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
    // WM_COMMAND and WM_NOTIFY go to OnCommand and OnNotify, everything
    // else to the message map. TRUE with *result when handled.
    virtual BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
    // A control's notification is reflected to the control's object first,
    // then the map's WM_COMMAND entries get it.
    virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
    virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);
    // A notification this control sent its parent, reflected back
    // (ON_CONTROL_REFLECT, ON_NOTIFY_REFLECT); TRUE when handled.
    virtual BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
    virtual void DoDataExchange(CDataExchange* exchange);
    virtual void PreSubclassWindow();
    // After the window's last message (WM_NCDESTROY): a heap object deletes
    // itself here.
    virtual void PostNcDestroy();

    // Handlers the ON_WM_ entries name; each passes its message on.
    void OnDestroy();
    // Runs the replaced procedure, gives the window that procedure back,
    // detaches and calls PostNcDestroy.
    void OnNcDestroy();
    void OnClose();
    void OnTimer(UINT_PTR id);
    BOOL OnHelpInfo(HELPINFO* help);
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT control_type);
    void OnChar(UINT character, UINT repeat_count, UINT flags);
    void OnKeyDown(UINT key, UINT repeat_count, UINT flags);

    DECLARE_MESSAGE_MAP()

private:
    friend LRESULT AfxCallWndProc(CWnd* window, HWND handle, UINT message, WPARAM wparam,
                                  LPARAM lparam);
    BOOL reflect_to_child(HWND child, UINT message, WPARAM wparam, LPARAM lparam,
                          LRESULT* result);
    BOOL dispatch_entry(const AFX_MSGMAP_ENTRY* entry, UINT message, WPARAM wparam,
                        LPARAM lparam, LRESULT* result);
};

// Runs one message through the object (the boundary: a thrown error code is
// traced and answered 0).
LRESULT AfxCallWndProc(CWnd* window, HWND handle, UINT message, WPARAM wparam, LPARAM lparam);
// This module's window procedure: the permanent object of the window, else
// DefWindowProcW.
LRESULT AfxWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace mfc::detail {

template <class T, auto member>
LRESULT call_notify(CCmdTarget& target, const Call& call) {
    LRESULT result = 0;
    (target_as<T>(target).*member)(reinterpret_cast<NMHDR*>(call.lparam), &result);
    return result;
}

template <class T, auto member>
LRESULT call_timer(CCmdTarget& target, const Call& call) {
    (target_as<T>(target).*member)(static_cast<UINT_PTR>(call.wparam));
    return 0;
}

template <class T, auto member>
LRESULT call_help(CCmdTarget& target, const Call& call) {
    return (target_as<T>(target).*member)(reinterpret_cast<HELPINFO*>(call.lparam));
}

template <class T, auto member>
LRESULT call_key(CCmdTarget& target, const Call& call) {
    const auto packed = static_cast<DWORD>(call.lparam);
    (target_as<T>(target).*member)(static_cast<UINT>(call.wparam), LOWORD(packed),
                                   HIWORD(packed));
    return 0;
}

}  // namespace mfc::detail

// void OnNotify(NMHDR*, LRESULT*), for notification `code` of control `id`.
#define ON_NOTIFY(wNotifyCode, id, memberFxn) \
    {WM_NOTIFY, static_cast<UINT>(wNotifyCode), static_cast<UINT>(id), static_cast<UINT>(id), \
     nullptr, &mfc::detail::call_notify<ThisClass, memberFxn>},

#define ON_NOTIFY_REFLECT(wNotifyCode, memberFxn) \
    {mfc::detail::reflect_base + WM_NOTIFY, static_cast<UINT>(wNotifyCode), 0, 0, nullptr, \
     &mfc::detail::call_notify<ThisClass, memberFxn>},

#define ON_WM_DESTROY() \
    {WM_DESTROY, 0, 0, 0, nullptr, &mfc::detail::call_void<ThisClass, &ThisClass::OnDestroy>},
#define ON_WM_NCDESTROY() \
    {WM_NCDESTROY, 0, 0, 0, nullptr, &mfc::detail::call_void<ThisClass, &ThisClass::OnNcDestroy>},
#define ON_WM_CLOSE() \
    {WM_CLOSE, 0, 0, 0, nullptr, &mfc::detail::call_void<ThisClass, &ThisClass::OnClose>},
#define ON_WM_TIMER() \
    {WM_TIMER, 0, 0, 0, nullptr, &mfc::detail::call_timer<ThisClass, &ThisClass::OnTimer>},
#define ON_WM_HELPINFO() \
    {WM_HELP, 0, 0, 0, nullptr, &mfc::detail::call_help<ThisClass, &ThisClass::OnHelpInfo>},
#define ON_WM_CHAR() \
    {WM_CHAR, 0, 0, 0, nullptr, &mfc::detail::call_key<ThisClass, &ThisClass::OnChar>},
#define ON_WM_KEYDOWN() \
    {WM_KEYDOWN, 0, 0, 0, nullptr, &mfc::detail::call_key<ThisClass, &ThisClass::OnKeyDown>},
#define ON_WM_KEYUP() \
    {WM_KEYUP, 0, 0, 0, nullptr, &mfc::detail::call_key<ThisClass, &ThisClass::OnKeyUp>},
