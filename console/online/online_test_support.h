#pragma once
// What the online pages' tests share: the recovery wizard run in the online
// mode on a UI thread of the test driver, today's date on the driver's
// clock, the requests the pages queue taken as the worker takes them, and
// replies put back with the notice the worker posts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "backup/backup_ids.h"
#include "backup/recovery_wizard.h"
#include "online/online_ids.h"
#include "online/ironhold_session.h"
#include "support/temp_machine.h"
#include "ui/message_box.h"
#include "ui_driver.h"
#include "vxlx/auth_data.h"
#include "win32/clock_test_hooks.h"

namespace online_test {

using S = CIronholdSession;

// The details of a user the service holds.
inline constexpr char16_t service_user[] =
    u"<User><FullName>Bob Example</FullName><AddressLine1>2 Low Rd</AddressLine1>"
    u"<City>Leeds</City><State>West Yorkshire</State><Zip>LS1 4AP</Zip>"
    u"<Country>United Kingdom</Country><Email>bob@example.com</Email>"
    u"<Telephone>0113</Telephone><DOB>1975-11-03</DOB></User>";

using Result = std::pair<DWORD, DWORD>;  // run's code, recovery type

// A reply document of the service to a request of content type `request`.
inline std::u16string reply(DWORD request, DWORD code, std::u16string_view message = {},
                            std::u16string_view more = {}) {
    std::u16string body = u"<MessageID>";
    for (char c : std::to_string(code)) body += static_cast<char16_t>(c);
    body += u"</MessageID>";
    if (!message.empty()) body += u"<Message>" + std::u16string(message) + u"</Message>";
    body += more;
    return u"<?xml version=\"1.0\"?><IronholdSubscription><Version>2.0</Version><Document>"
           u"<ContentType>" +
           std::u16string(CIronholdSession::content_type_text(request + 1)) +
           u"</ContentType><Body>" + body + u"</Body></Document></IronholdSubscription>";
}

// The text at `path` of a request document, "(missing)" without it.
inline std::u16string text_at(VXLX_xml_document& document, const char16_t* path) {
    VXLX_xml_element* element = document.root()->find_path(path);
    return element ? std::u16string(element->text()) : u"(missing)";
}

inline std::u16string content_type(VXLX_xml_document& request) {
    return text_at(request, u"IronholdSubscription/Document/ContentType");
}

class OnlineWizard {
public:
    // Today is 28 February 2016 unless a test says otherwise. A test with
    // a machine of its own passes `own_machine` false.
    explicit OnlineWizard(bool own_machine = true) {
        if (own_machine) machine_.emplace();
        set_today(2016, 2, 28);
    }
    ~OnlineWizard() {
        if (run_) cancel();
    }

    void set_today(int year, int month, int day) {
        SYSTEMTIME now{};
        now.wYear = WORD(year);
        now.wMonth = WORD(month);
        now.wDay = WORD(day);
        now.wHour = 12;
        driver_.clock().set_utc(now);
    }

    // The wizard in `mode` on a UI thread; with `worker` false its request
    // worker is stopped and the test answers the requests itself.
    void start(DWORD mode = CIronholdSession::mode_online, bool worker = false) {
        run_.emplace(driver_.start([this, mode, worker] {
            CRecoveryWizard wizard(nullptr, mode);
            if (!worker) wizard.session().channel().stop();
            session_ = &wizard.session();
            DWORD type = 0xFFFF;
            const DWORD code =
                wizard.run(nullptr, type, u"{guid}", 7, machine_key_, recovery_key_);
            session_ = nullptr;
            return Result{code, type};
        }));
        sheet_ = driver_.wait_for_window(u"Recovery Registration");
        ASSERT_NE(sheet_, nullptr);
    }
    Result result() {
        Result ended = run_->result();
        run_.reset();
        sheet_ = nullptr;
        return ended;
    }
    void cancel() {
        driver_.cancel(sheet_);
        EXPECT_EQ(result().first, 0xE0000000u);
    }

    CIronholdSession& session() { return *session_; }
    WORD page_id() { return driver_.active_page(sheet_).template_id; }
    HWND page() { return driver_.active_page(sheet_).window; }
    HWND item(int id) { return driver_.control(page(), id); }
    std::u16string text(int id) { return driver_.text(item(id)); }
    bool enabled(int id) { return IsWindowEnabled(item(id)) != FALSE; }
    bool visible(int id) { return IsWindowVisible(item(id)) != FALSE; }
    // Back and Next as the sheet shows them: 0 none, 1 Back, 2 Next, 3 both.
    int buttons() {
        const UiDriver::WizardButtons shown = driver_.wizard_buttons(sheet_);
        return (shown.back.enabled ? 1 : 0) | (shown.next.enabled ? 2 : 0);
    }

    // The request queued since the last one, of content type `type`; null
    // (and a failure) without one.
    CIronholdMessagePtr take_request(DWORD type) {
        CIronholdMessagePtr request = session().channel().take_request();
        EXPECT_NE(request, nullptr) << "no request of type " << type;
        if (request) {
            EXPECT_EQ(content_type(*request), CIronholdSession::content_type_text(type));
        }
        return request;
    }
    bool nothing_queued() {
        CIronholdMessagePtr request = session().channel().take_request();
        return request == nullptr;
    }
    // The worker's part: the reply in the request's place, then the notice.
    void answer(CIronholdMessagePtr request, const std::u16string& text) {
        ASSERT_NE(request, nullptr);
        const HWND window = request->window();
        ASSERT_TRUE(request->load_text(text.c_str()));
        ASSERT_TRUE(session().channel().queue_reply(std::move(request)));
        driver_.post(window, WM_IRONHOLD_REPLY);
    }
    // Takes the request of `type` and answers it `code`.
    void answer(DWORD type, DWORD code, std::u16string_view message = {},
                std::u16string_view more = {}) {
        answer(take_request(type), reply(type, code, message, more));
    }

    void choose(int radio) { driver_.click(item(radio)); }

    // Signs in as ann@example.com; the login request is left queued.
    void sign_in() {
        choose(VXLX_IDC_EXISTING_ACCOUNT);
        driver_.set_text(item(VXLX_IDC_LOGIN_EMAIL), u"ann@example.com");
        driver_.set_text(item(VXLX_IDC_LOGIN_PASSWORD), u"Secret 1");
        driver_.next(sheet_);
    }
    // The login answered `login_code`, the two exchanges after it 0; the
    // service's user has `dob`.
    void sign_in_to_details(std::u16string_view dob = u"1975-11-03", DWORD login_code = 0) {
        sign_in();
        answer(S::request_login, login_code);
        answer(S::request_memorable_and_rates, 0, {},
               u"<Memorables><Memorable>Pet?</Memorable></Memorables>");
        std::u16string user = service_user;
        user.replace(user.find(u"1975-11-03"), 10, dob);
        answer(S::request_user_info, 0, {}, user);
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
    }

    // The details page of a new account, filled with good details.
    void new_account_details() {
        choose(VXLX_IDC_NEW_ACCOUNT);
        driver_.next(sheet_);
        ASSERT_EQ(page_id(), VXLX_IDD_WIZ_REMOTE_USER_INFO);
        fill_details();
    }
    // Good details of a new account in the details page's fields.
    void fill_details() {
        const std::pair<int, const char16_t*> fields[] = {
            {VXLX_IDC_EMAIL, u"ann@example.com"}, {VXLX_IDC_CONFIRM_EMAIL, u"ann@example.com"},
            {VXLX_IDC_FULL_NAME, u"Ann Example"}, {VXLX_IDC_ADDRESS1, u"1 High St"},
            {VXLX_IDC_CITY, u"Springfield"},      {VXLX_IDC_STATE, u"IL"},
            {VXLX_IDC_ZIP, u"62701"},             {VXLX_IDC_PHONE, u"5551234"},
            {VXLX_IDC_DOB_FIELDS[0], u"5"},       {VXLX_IDC_DOB_FIELDS[1], u"17"},
            {VXLX_IDC_DOB_FIELDS[2], u"1980"}};
        for (const auto& [id, text] : fields) driver_.set_text(item(id), text);
    }
    // The box shown next with exactly `text` is answered OK.
    void expect_box(std::u16string text) { driver_.expect_box(std::move(text), IDOK); }
    // The last box shown: its text and icon bits.
    std::pair<std::u16string, UINT> last_box() {
        const auto boxes = driver_.boxes();
        if (boxes.empty()) return {};
        return {boxes.back().text, boxes.back().type & 0xF0u};  // the icon bits
    }
    std::size_t box_count() { return driver_.boxes().size(); }

    win32::ScopedTimeZone utc_{"UTC0"};
    std::optional<TempMachine> machine_;
    UiDriver driver_;
    VXLX_auth_data machine_key_, recovery_key_;
    std::optional<UiTask<Result>> run_;
    HWND sheet_ = nullptr;
    CIronholdSession* session_ = nullptr;
};

}  // namespace online_test
