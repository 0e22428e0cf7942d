#pragma once
// The recovery wizard's session with the online recovery service: what the
// wizard's pages gather (the local backup's choices too), the request
// documents built from it, and the replies read back into it. It owns the
// request channel; the wizard starts and stops the channel's worker.
//
// Exchange protocol of the pages: a page notes the content type it waits
// for and calls send_request with its window and pending flag, which starts
// timer 1 (20 s) on the window. On WM_IRONHOLD_REPLY a waiting page clears
// its flag, kills the timer and calls parse_response; 0xB0000006 means no
// reply to this request is there yet (a late reply to an earlier one was
// thrown away): the page sets its flag again and keeps its timer. On timer
// 1 while waiting the page calls request_timed_out and reports the time-out.
//
// Every request gets the session's next number, which its reply keeps;
// parse_response reads only the reply of the request awaited, so a reply
// that comes after its page gave up answers nothing.
//
// Used on the wizard's thread only. Secrets (login password, new-account
// password, memorable answers, activation code) are wiped when replaced,
// reset or destroyed; documents are never traced.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "online/ironhold_channel.h"
#include "online/secret_text.h"
#include "ui/messages.h"
#include "win32/types.h"

class VXLX_host;
class VXLX_auth_data;

class CIronholdSession {
public:
    // Mode flags.
    static constexpr DWORD mode_local = 0x1;
    static constexpr DWORD mode_online = 0x2;
    static constexpr DWORD mode_local_then_online = 0x4;
    static constexpr DWORD mode_local_only_leads_on = 0x40;
    // Result flags.
    static constexpr DWORD result_file_written = 0x1;
    static constexpr DWORD result_account_created = 0x8;
    static constexpr DWORD result_account_activated = 0x10;
    // Content types (the pages' numbers).
    static constexpr DWORD request_login = 7;
    static constexpr DWORD response_login = 8;
    static constexpr DWORD request_memorable_and_rates = 9;
    static constexpr DWORD response_memorable_and_rates = 10;
    static constexpr DWORD request_new_account = 11;
    static constexpr DWORD response_new_account = 12;
    static constexpr DWORD request_user_exists = 13;
    static constexpr DWORD response_user_exists = 14;
    static constexpr DWORD request_user_info = 15;
    static constexpr DWORD response_user_info = 16;
    static constexpr DWORD request_activation = 17;
    static constexpr DWORD response_activation = 18;
    // Reply codes of the service the pages act on.
    static constexpr DWORD reply_success = 0;
    static constexpr DWORD reply_login_not_recognised = 422;
    static constexpr DWORD reply_not_activated = 427;
    static constexpr DWORD reply_no_such_account = 432;
    // The session's own codes from parse_response.
    static constexpr DWORD error_no_user = 0xB0000002;
    static constexpr DWORD error_no_reply = 0xB0000006;
    static constexpr DWORD error_empty_reply = 0xB0000007;
    static constexpr DWORD error_malformed_reply = 0xB0000008;
    // The pages' reply timer.
    static constexpr UINT_PTR reply_timer = 1;
    static constexpr UINT reply_timeout_ms = 20000;

    // The user details, in their order.
    enum Detail {
        full_name,
        address_line1,
        address_line2,
        city,
        state,
        zip,
        country,
        email,
        telephone,
        date_of_birth,
        detail_count
    };
    // Their element names in the documents.
    static constexpr const char16_t* detail_names[detail_count] = {
        u"FullName", u"AddressLine1", u"AddressLine2", u"City",      u"State",
        u"Zip",      u"Country",      u"Email",        u"Telephone", u"DOB",
    };

    // `owner` is borrowed and outlives the session.
    CIronholdSession(VXLX_host* owner, DWORD mode);
    // Resets, wipes every secret and stops the channel's worker.
    ~CIronholdSession();
    CIronholdSession(const CIronholdSession&) = delete;
    CIronholdSession& operator=(const CIronholdSession&) = delete;

    // Empties the user details, the activation code, the new-account
    // password and the memorable questions and answers; flags back to a new,
    // not activated account. Login, question list and results stay.
    void reset();
    // The records are borrowed and outlive the session.
    void set_machine_data(std::u16string_view identity, DWORD number, VXLX_auth_data* machine_key,
                          VXLX_auth_data* recovery_key);
    void clear_memorable_questions() { memorable_questions.clear(); }

    // Builds the request of content type `type` (7-18), queues it for
    // `window` and starts its reply timer; *pending (when given) becomes 1.
    // False, with nothing queued and *pending untouched, when the type is
    // out of range or the document cannot be built or queued.
    bool send_request(DWORD type, HWND window, DWORD* pending);
    // Reads the reply of the request awaited (see above) into the session:
    // the service's reply code or a session error code. A failure text of
    // the service's goes to `error_text`, which is otherwise untouched.
    DWORD parse_response(std::u16string& error_text);
    // The page gave up waiting: its reply, should it come, is thrown away.
    void request_timed_out() { awaited_request_ = 0; }

    // Text whose characters each hold one byte of UTF-8, decoded.
    static std::u16string utf8_decode(std::u16string_view bytes);
    // The text of content type `type`, empty outside 7-18; and back (0 for
    // an unknown text).
    static std::u16string_view content_type_text(DWORD type);
    static DWORD content_type_number(std::u16string_view text);

    CIronholdChannel& channel() { return channel_; }

    // What the pages gather and read, in the session's order.
    VXLX_host* const owner;
    DWORD mode;
    VXLX_auth_data* machine_key = nullptr;
    VXLX_auth_data* recovery_key = nullptr;
    WCHAR drive_letter = 0;
    DWORD drive_state = 0;
    ULONGLONG free_bytes = 0;
    std::u16string media_format;
    std::u16string login_email;
    VXLX_secret_text login_password;
    const std::u16string os_language;  // "%04X" of the user's language id
    VXLX_secret_text new_account_password;
    std::u16string question1;
    VXLX_secret_text answer1;
    std::u16string question2;
    VXLX_secret_text answer2;
    std::u16string machine_identity;
    DWORD machine_number = 0;
    std::vector<std::u16string> memorable_questions;
    DWORD result_flags = 0;
    DWORD new_account = 1;
    DWORD account_activated = 0;
    VXLX_secret_text activation_code;
    std::array<std::u16string, detail_count> details;

private:
    // Builds the whole request document into `message`; false when a step
    // failed.
    bool build_request(CIronholdMessage& message, DWORD type);
    bool add_body(VXLX_xml_element& body, DWORD type);
    // The reply of the awaited request, the stale ones before it destroyed.
    CIronholdMessagePtr take_awaited_reply();
    DWORD read_reply(VXLX_xml_document& reply, std::u16string& error_text);
    DWORD read_user(VXLX_xml_element& body);
    void read_memorables(VXLX_xml_element& body);

    CIronholdChannel channel_;
    DWORD next_request_ = 0;
    DWORD awaited_request_ = 0;
};
