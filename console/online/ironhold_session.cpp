// The online recovery session's life and the request documents it builds.

#include "online/ironhold_session.h"

#include <new>

#include "ui/timers.h"
#include "vxlx/error.h"
#include "win32/format.h"
#include "win32/language.h"

namespace {

// Indexed by content type minus 7, so the order must follow the numbers in the header:
// RequestUserInfo is 15 and stands at index 8. An entry moved or left out would shift the types
// after it.
constexpr const char16_t* kContentTypes[] = {
    u"RequestLogin",
    u"ResponseLogin",
    u"RequestMemorableAndRates",
    u"ResponseMemorableAndRates",
    u"RequestNewAccount",
    u"ResponseNewAccount",
    u"RequestUserExists",
    u"ResponseUserExists",
    u"RequestUserInfo",
    u"ResponseUserInfo",
    u"RequestActivation",
    u"ResponseActivation",
};
constexpr DWORD kFirstContentType = CIronholdSession::request_login;

const char16_t* type_name(DWORD type) {
    // 6 fails the first test, and 19 fails the second as 19 - 7 = 12, the table's size. The null
    // returned is also what ends the loop in content_type_number.
    if (type < kFirstContentType || type - kFirstContentType >= std::size(kContentTypes))
        return nullptr;
    return kContentTypes[type - kFirstContentType];
}

// A child named `name`; its text when `value` is not empty. Null when
// memory ran out (set_text throws then).
VXLX_xml_element* add_text(VXLX_xml_element& parent, const WCHAR* name, const WCHAR* value) {
    VXLX_xml_element* child = parent.add_child(name);
    // An empty value still leaves its element in the document, so a detail the user did not fill
    // in is sent as an empty element.
    if (child && value && *value) child->set_text(value);
    return child;
}

}  // namespace

CIronholdSession::CIronholdSession(VXLX_host* owner_host, DWORD mode_flags)
    : owner(owner_host),
      mode(mode_flags),
      os_language(win32::format_wide(u"%04X", GetUserDefaultLangID())) {}

CIronholdSession::~CIronholdSession() {
    reset();
    // reset() keeps the login, so its password needs its own wipe here.
    login_password.wipe();
    channel_.stop();
}

void CIronholdSession::reset() {
    for (std::u16string& detail : details) detail.clear();
    activation_code.wipe();
    new_account_password.wipe();
    question1.clear();
    answer1.wipe();
    question2.clear();
    answer2.wipe();
    account_activated = 0;
    new_account = 1;
}

// The identity is copied, while the two records are kept as bare pointers.
void CIronholdSession::set_machine_data(std::u16string_view identity, DWORD number,
                                        VXLX_auth_data* machine_key_record,
                                        VXLX_auth_data* recovery_key_record) {
    machine_identity.assign(identity);
    machine_number = number;
    machine_key = machine_key_record;
    recovery_key = recovery_key_record;
}

std::u16string_view CIronholdSession::content_type_text(DWORD type) {
    const char16_t* name = type_name(type);
    return name ? std::u16string_view(name) : std::u16string_view();
}

DWORD CIronholdSession::content_type_number(std::u16string_view text) {
    // Runs from 7 until type_name returns null at 19. The comparison is exact, case included.
    for (DWORD type = kFirstContentType; type_name(type); ++type) {
        if (text == type_name(type)) return type;
    }
    return 0;
}

// Builds, numbers and queues one message. The window and number are set before the message is
// moved into the channel, because it is no longer this method's to change afterwards.
bool CIronholdSession::send_request(DWORD type, HWND window, DWORD* pending) {
    CIronholdMessagePtr message(CIronholdMessage::make());
    if (!message) return false;
    // The XML steps report failure in two ways, by null or false and by throwing; both become a
    // plain false for the page.
    try {
        if (!build_request(*message, type)) return false;
    } catch (const VXLX_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // After 0xFFFFFFFF the counter would wrap to 0, which take_awaited_reply treats as no request,
    // so it goes on to 1.
    if (++next_request_ == 0) ++next_request_;  // 0 is "none awaited"
    const DWORD number = next_request_;
    message->set_window(window);
    message->set_request_number(number);
    if (!channel_.queue_request(std::move(message))) return false;
    // Set only after queueing succeeded: a failed send uses up a number but leaves an earlier
    // request still awaited.
    awaited_request_ = number;
    // Setting the same timer id on the same window replaces the running timer, so the 20 seconds
    // count from the latest request.
    SetTimer(window, reply_timer, reply_timeout_ms, nullptr);
    if (pending) *pending = 1;
    return true;
}

// Every step is checked before the next one uses its element. A failure leaves the message half
// built, and send_request then drops it.
bool CIronholdSession::build_request(CIronholdMessage& message, DWORD type) {
    const char16_t* type_text = type_name(type);
    if (!type_text || !message.new_document()) return false;
    VXLX_xml_element* root = message.root();
    // The root stands above IronholdSubscription; its attribute comes out in the XML declaration
    // as encoding="UTF-8".
    if (!root || !root->set_attribute(u"encoding", u"UTF-8")) return false;
    VXLX_xml_element* subscription = root->add_child(u"IronholdSubscription");
    if (!subscription || !add_text(*subscription, u"Version", u"2.0")) return false;
    VXLX_xml_element* document = subscription->add_child(u"Document");
    if (!document || !add_text(*document, u"ContentType", type_text) ||
        !add_text(*document, u"Mode", u"production")) {
        return false;
    }
    VXLX_xml_element* body = document->add_child(u"Body");
    return body && add_body(*body, type);
}

bool CIronholdSession::add_body(VXLX_xml_element& body, DWORD type) {
    const WCHAR* user_email = details[email].c_str();
    switch (type) {
        // Both requests carry the same Login body and are told apart by ContentType alone.
        case request_login:
        case request_user_info: {
            VXLX_xml_element* login = body.add_child(u"Login");
            return login && add_text(*login, u"Email", login_email.c_str()) &&
                   add_text(*login, u"Password", login_password.c_str());
        }
        case request_memorable_and_rates:
            return add_text(body, u"OSLanguage", os_language.c_str());
        case request_new_account: {
            VXLX_xml_element* user = body.add_child(u"User");
            if (!user) return false;
            // details and detail_names share the Detail index, so the order of the enum is also
            // the order of the elements sent.
            for (int i = 0; i < detail_count; ++i) {
                if (!add_text(*user, detail_names[i], details[i].c_str())) return false;
            }
            VXLX_xml_element* password = body.add_child(u"Password");
            // A login password, when there is one, wins over the new-account password. The
            // reference picks one of the two members without making another copy of the secret.
            const VXLX_secret_text& secret =
                login_password.empty() ? new_account_password : login_password;
            if (!password || !add_text(*password, u"UserName", user_email) ||
                !add_text(*password, u"Password", secret.c_str())) {
                return false;
            }
            VXLX_xml_element* memorables = body.add_child(u"Memorables");
            if (!memorables) return false;
            // Holds pointers only, so the answers are not copied here. Both pairs are sent even
            // when a question or answer is empty.
            const std::pair<const WCHAR*, const WCHAR*> pairs[] = {
                {question1.c_str(), answer1.c_str()}, {question2.c_str(), answer2.c_str()}};
            for (const auto& [question, answer] : pairs) {
                VXLX_xml_element* memorable = memorables->add_child(u"Memorable");
                if (!memorable || !add_text(*memorable, u"Body", question) ||
                    !add_text(*memorable, u"Answer", answer)) {
                    return false;
                }
            }
            return true;
        }
        case request_user_exists: {
            VXLX_xml_element* user = body.add_child(u"User");
            return user && add_text(*user, u"Email", user_email);
        }
        case request_activation: {
            VXLX_xml_element* user = body.add_child(u"User");
            return user && add_text(*user, u"Email", user_email) &&
                   add_text(*user, u"ActivationCode", activation_code.c_str());
        }
        default:
            return true;  // replies' types: the body stays empty
    }
}
