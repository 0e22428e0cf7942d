#pragma once
// The base of the recovery wizard's online pages: one exchange with the
// service at a time (the content type awaited, the pending flag and the
// session's reply timer, see online/ironhold_session.h), the reply or the
// time-out handed to the page, the wizard's next page by index, and the
// boxes the pages show. A reply notice that finds no reply of the request
// awaited leaves the page waiting, its flag and timer kept.

#include <string>

#include "backup/wizard_page.h"

class CIronholdPage : public CVxLxWizardPage {
    DECLARE_DYNAMIC(CIronholdPage)
public:
    using CVxLxWizardPage::CVxLxWizardPage;

    bool waiting() const { return pending_ != 0; }

protected:
    // Sends the request of content type `type` and waits for its reply. A
    // request that cannot be queued leaves the page waiting (its buttons as
    // the caller set them) until the user cancels.
    void send(DWORD type);
    // Stops waiting without a reply (the page is shown afresh).
    void stop_waiting();
    // Activates the sheet's page after the active one; false when there is
    // none or it did not take the activation.
    bool go_to_next_page();

    // The reply's code (the service's or the session's own) and the
    // service's failure text, for the request of content type `type`.
    virtual void on_reply(DWORD type, DWORD code, const std::u16string& message) = 0;
    // Timer 1 ran out while waiting: the reply, should it come, is dropped.
    virtual void on_timed_out() = 0;

    // A box with `text` under the application's caption; `icon`
    // MB_ICONERROR, or 0 for a box without icon.
    void show_box(const std::u16string& text, UINT icon);
    void show_box(UINT text_id, UINT icon);
    // The service's failure text when it sent one, else string `id` with
    // the code in place of its "%08x". The service's text is shown as it
    // came and never read as a format.
    static std::u16string failure_text(const std::u16string& message, UINT id, DWORD code);

    LRESULT OnIronholdReply(WPARAM wparam, LPARAM lparam);
    void OnTimer(UINT_PTR id);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()

private:
    DWORD pending_ = 0;
    DWORD awaited_type_ = 0;
};
