// The online pages' exchange with the service.

#include "online/online_page.h"

#include "console_strings.h"
#include "mfc/app.h"
#include "ui/message_box.h"
#include "win32/format.h"

IMPLEMENT_DYNAMIC(CIronholdPage, CVxLxWizardPage)

BEGIN_MESSAGE_MAP(CIronholdPage, CVxLxWizardPage)
    ON_MESSAGE(WM_IRONHOLD_REPLY, &CIronholdPage::OnIronholdReply)
    ON_WM_TIMER()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

void CIronholdPage::send(DWORD type) {
    awaited_type_ = type;
    // Not queued: the flag stays clear and no timer runs, so the page waits
    // with its buttons as they are.
    session_.send_request(type, m_hWnd, &pending_);
}

void CIronholdPage::stop_waiting() {
    if (pending_) {
        KillTimer(CIronholdSession::reply_timer);
        session_.request_timed_out();
    }
    pending_ = 0;
}

bool CIronholdPage::go_to_next_page() {
    CPropertySheet* shown_in = sheet();
    if (!shown_in) return false;
    const int next = shown_in->GetActiveIndex() + 1;
    return next < shown_in->GetPageCount() && shown_in->SetActivePage(next);
}

void CIronholdPage::show_box(const std::u16string& text, UINT icon) {
    if (icon) {
        AfxMessageBox(text.c_str(), MB_OK | icon);
        return;
    }
    // The application's boxes give an OK box an icon of their own.
    const CWinApp* app = AfxGetApp();
    ::MessageBoxW(m_hWnd, text.c_str(), app ? app->m_pszAppName : nullptr, MB_OK);
}

void CIronholdPage::show_box(UINT text_id, UINT icon) {
    show_box(VXLX_console_string(text_id), icon);
}

std::u16string CIronholdPage::failure_text(const std::u16string& message, UINT id, DWORD code) {
    if (!message.empty()) return message;
    return win32::format_wide(VXLX_console_string(id).c_str(), code);
}

LRESULT CIronholdPage::OnIronholdReply(WPARAM, LPARAM) {
    if (!pending_) return 0;  // a late notice: its reply waits to be dropped
    std::u16string message;
    const DWORD code = session_.parse_response(message);
    if (code == CIronholdSession::error_no_reply) return 0;
    KillTimer(CIronholdSession::reply_timer);
    pending_ = 0;
    on_reply(awaited_type_, code, message);
    return 0;
}

void CIronholdPage::OnTimer(UINT_PTR id) {
    if (id != CIronholdSession::reply_timer) return;
    KillTimer(id);
    if (!pending_) return;
    pending_ = 0;
    session_.request_timed_out();
    on_timed_out();
}

void CIronholdPage::OnDestroy() {
    stop_waiting();
    CVxLxWizardPage::OnDestroy();
}
