/*
 * Paints a page, opens its help and passes crypt status changes on to it. A derived page calls
 * make_background_brush() and follow_crypt_status() once its window exists, because the second
 * registers m_hWnd. Messages then reach WindowProc before the message map, and OnDestroy ends the
 * registration and lets go of the window.
 */
#include "status_page.h"

#include "console_dialog.h"
#include "crypt_status_monitor.h"
#include "ob_rendering.h"
#include "ui/notify.h"
#include "ui/property_sheets.h"

BEGIN_MESSAGE_MAP(VXLX_status_page, VXLX_console_page)
    ON_WM_DESTROY()
    ON_WM_HELPINFO()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

VXLX_status_page::VXLX_status_page(UINT kind, const VXLX_page_context& context,
                                   const WCHAR* help_topic)
    : VXLX_console_page(kind), context_(context), help_topic_(help_topic) {}

void VXLX_status_page::make_background_brush() {
    brush_.CreateSolidBrush(VXLX_current_rendering().background_colour);
}

void VXLX_status_page::follow_crypt_status() {
    status_message_ = RegisterWindowMessageW(VXLX_STATUS_MESSAGE_NAME);
    if (context_.monitor) context_.monitor->register_window(m_hWnd, status_message_);
}

LRESULT VXLX_status_page::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CTLCOLORSTATIC) {
        SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
        return reinterpret_cast<LRESULT>(static_cast<HBRUSH>(brush_));
    }
    // The message number is 0 until follow_crypt_status() has run, so the first test keeps
    // WM_NULL, which is also 0, from passing as a status message.
    if (status_message_ && message == status_message_) on_status_message();
    return VXLX_console_page::WindowProc(message, wparam, lparam);
}

BOOL VXLX_status_page::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
    // Only the page's own sheet speaks for the page: a control's notification
    // may carry the same code.
    const NMHDR* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header && header->hwndFrom == ::GetParent(m_hWnd)) {
        // A result of -1 refuses the activation, and the sheet moves on to another page.
        if (header->code == PSN_SETACTIVE) {
            *result = OnSetActive() ? 0 : -1;
            return TRUE;
        }
        if (header->code == PSN_HELP) {
            VXLX_open_help(m_hWnd, help_topic_);
            *result = 0;
            return TRUE;
        }
    }
    return VXLX_console_page::OnNotify(wparam, lparam, result);
}

HBRUSH VXLX_status_page::OnCtlColor(CDC*, CWnd*, UINT) { return brush_; }

BOOL VXLX_status_page::OnHelpInfo(HELPINFO*) {
    VXLX_open_help(m_hWnd, help_topic_);
    return TRUE;
}

void VXLX_status_page::OnDestroy() {
    if (context_.monitor) context_.monitor->unregister_window(m_hWnd);
    VXLX_console_page::OnDestroy();
    // Comes last because it clears m_hWnd, which unregister_window() needs.
    // VXLX_console_page::end_with_window() then finds no handle in the page and deletes it at
    // once.
    UnsubclassWindow();
}

// The string ids do not follow the state order (0 gives 3109, 2 gives 3108), so an id can't be
// computed from the state.
UINT VXLX_activation_state_text(DWORD state) {
    switch (state) {
    case 0: return 3109;  // inactive
    case 1: return 3110;  // activating
    case 2: return 3108;  // active
    case 3: return 3111;  // deactivating
    default: return VXLX_IDS_STATE_UNKNOWN;
    }
}
