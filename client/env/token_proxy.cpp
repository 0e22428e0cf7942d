// The token proxy: lazy loading of one type's token, the kept texts with
// their localised replacements, and forwarding to the token.

#include "vxlx/token_proxy.h"

#include <cstdio>
#include <string>

#include "vxlx/token_manager.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/secure.h"
#include "vxlx/xml_document.h"
#include "win32/text.h"

namespace {

// Stands in for a token of one type and has the manager create the real one on first use.
// Forwarded calls go through token(), which runs load_token_information: it creates the token,
// copies the module's texts into the proxy's buffers and lets an XML file in the host's language
// folder replace the two names. Const getters return the buffers as they are, without loading.
// release_token gives the token back and clears the texts, so the next use starts again.
std::u16string widen_ascii(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The token language folder as the host answers control request 1 kind 4.
bool token_language_folder(VXTOK_host& host, std::u16string& folder) {
    VXLX_folder_request request{};
    request.kind = VXLX_FOLDER_TOKEN_LANGUAGE;
    if (host.control(VXLX_CONTROL_GET_FOLDER, &request, sizeof request, nullptr, nullptr) == 0)
        return false;
    // The length is bounded by the buffer, so a path without a terminator is not read past its
    // end.
    folder.assign(request.path, win32::text_length(request.path, VXLX_PATH_CHARS));
    // A length equal to the whole buffer means no terminator was found. Such a path is refused
    // like an empty one, and the caller keeps the module's texts.
    return !folder.empty() && folder.size() < VXLX_PATH_CHARS;
}

// The entry of the type under the root VxTokenInformation, or null.
VXLX_xml_element* token_entry(VXLX_xml_document& document, DWORD token_type) {
    VXLX_xml_element* declaration = document.root();
    if (!declaration) return nullptr;
    // The document element is the first child of what root() returns, so the name is checked one
    // level down.
    VXLX_xml_element* root = declaration->child(0, nullptr);
    if (!root || !win32::equals_ignore_case(root->name(), u"VxTokenInformation")) return nullptr;
    // Eight hex digits and the terminator: type 0x01008004 becomes 01008004, with its leading zero
    // kept.
    char type[9];
    std::snprintf(type, sizeof type, "%08x", static_cast<unsigned>(token_type));
    return root->find_child_by_attribute(u"type", widen_ascii(type).c_str());
}

// An element that is present replaces the text, cut to its buffer.
void take_text(VXLX_xml_element& entry, const WCHAR* name, WCHAR* out) {
    if (VXLX_xml_element* element = entry.child(0, name))
        win32::copy_text(out, VXLX_TOKEN_NAME_CHARS, element->text());
}

// Wipes the widened passwords whatever the logon does.
struct WidePasswords {
    WCHAR password[VXLX_TOKEN_WIDE_PASSWORD_BYTES / sizeof(WCHAR)] = {};
    WCHAR new_password[VXLX_TOKEN_WIDE_PASSWORD_BYTES / sizeof(WCHAR)] = {};
    WidePasswords() = default;
    // Not copyable, so the widened passwords exist in this one object only.
    WidePasswords(const WidePasswords&) = delete;
    WidePasswords& operator=(const WidePasswords&) = delete;
    // Runs during unwinding too, so the passwords are wiped when the logon throws.
    ~WidePasswords() {
        vxlx::secure_zero(password, sizeof password);
        vxlx::secure_zero(new_password, sizeof new_password);
    }
};
// The conversion is given the size in bytes. An odd size would lose a byte in the division above,
// and the limit would then exceed the buffer.
static_assert(sizeof(WidePasswords::password) == VXLX_TOKEN_WIDE_PASSWORD_BYTES);

}  // namespace

// Creates nothing, so a type without a module only shows at first use. The manager is held by
// reference and must outlive the proxy, whose destructor still calls it.
VXLX_token_proxy::VXLX_token_proxy(VXLX_token_manager& manager, DWORD token_type)
    : manager_(manager), type_(token_type) {}

VXLX_token_proxy::~VXLX_token_proxy() {
    // An exception leaving a destructor would end the program, so it stops here.
    try {
        release_token();
    } catch (...) {
        // The manager's mutex could not be had; the token stays with it.
    }
    // Needed again because release_token skips its own clearing when the manager throws.
    clear_texts();
}

DWORD VXLX_token_proxy::get_type() { return type_; }

// Setting the same type keeps the token and the texts. Otherwise the old token is released first;
// if that throws, the type stays as it was.
void VXLX_token_proxy::set_token_type(DWORD token_type) {
    if (token_type == type_) return;
    release_token();
    type_ = token_type;
    // Type 0 means no token, so nothing is loaded. Any other type loads at once, and a missing
    // module is reported here rather than at first use; the new type is already set by then.
    if (type_ != 0) load_token_information();
}

VXLX_token_manager* VXLX_token_proxy::get_manager() { return &manager_; }

// Even a plain query goes through token(), so it may create the token and may throw when no module
// serves the type.
DWORD VXLX_token_proxy::get_capabilities() { return token().get_capabilities(); }

DWORD VXLX_token_proxy::get_version() { return token().get_version(); }

const WCHAR* VXLX_token_proxy::get_prompt_name() {
    load_token_information();
    return prompt_name_;
}

// Does not load, so after release_token this is an empty text until something loads the token
// again.
const WCHAR* VXLX_token_proxy::get_prompt_name() const { return prompt_name_; }

const WCHAR* VXLX_token_proxy::get_list_name() {
    load_token_information();
    return list_name_;
}

const WCHAR* VXLX_token_proxy::get_list_name() const { return list_name_; }

void* VXLX_token_proxy::get_icon(void* reserved) { return token().get_icon(reserved); }

INT VXLX_token_proxy::get_max_password_length() { return token().get_max_password_length(); }

DWORD VXLX_token_proxy::get_password_history_size() {
    return token().get_password_history_size();
}

DWORD VXLX_token_proxy::get_limits() { return token().get_limits(); }

// Points into the proxy's own buffer, which release_token wipes. A caller that needs the password
// for longer must copy it.
const WCHAR* VXLX_token_proxy::get_default_password() {
    load_token_information();
    return default_password_;
}

const WCHAR* VXLX_token_proxy::get_default_password() const { return default_password_; }

INT VXLX_token_proxy::find_token(DWORD flags) { return token().find_token(flags); }

INT VXLX_token_proxy::get_availability() { return token().get_availability(); }

void VXLX_token_proxy::enrol(VXTOK_user* user, const WCHAR* password, DWORD flags) {
    token().enrol(user, password, flags);
}

void VXLX_token_proxy::reserved_slot_13(DWORD value) { token().reserved_slot_13(value); }

DWORD VXLX_token_proxy::logon(VXTOK_user* user, DWORD flags) {
    return token().logon(user, flags);
}

void VXLX_token_proxy::logon_with_password_a(VXTOK_user* user, DWORD user_id,
                                             const char* password, const char* new_password,
                                             DWORD flags, DWORD* delay) {
    VXTOK_host& host = *manager_.get_held_pointer();
    WidePasswords wide;
    host.to_wide(password, wide.password, VXLX_TOKEN_WIDE_PASSWORD_BYTES);
    // A missing new password is passed on as null, not as an empty text, so the token can tell
    // that no change is wanted.
    if (new_password) host.to_wide(new_password, wide.new_password, VXLX_TOKEN_WIDE_PASSWORD_BYTES);
    // Goes through the wide version, so both forms meet the same capability check.
    logon_with_password(user, user_id, wide.password, new_password ? wide.new_password : nullptr,
                        flags, delay);
}

void VXLX_token_proxy::logon_with_password(VXTOK_user* user, DWORD user_id,
                                           const WCHAR* password, const WCHAR* new_password,
                                           DWORD flags, DWORD* delay) {
    // The token is loaded before the check, because only the token can report its capabilities.
    // They are asked for at each logon and not kept.
    VXTOK_token& loaded = token();
    if ((loaded.get_capabilities() & VXTOK_CAP_LOGON_WITH_PASSWORD) == 0)
        VXLX_throw(VXLX_ERROR_TOKEN_NO_PASSWORD_LOGON);
    loaded.logon_with_password(user, user_id, password, new_password, flags, delay);
}

void VXLX_token_proxy::reinitialise(VXTOK_user* user, VXLX_auth_data* key,
                                    const WCHAR* password, DWORD flags) {
    token().reinitialise(user, key, password, flags);
}

void VXLX_token_proxy::reserved_slot_17(DWORD a, DWORD b, DWORD c) {
    token().reserved_slot_17(a, b, c);
}

DWORD VXLX_token_proxy::get_event_mask() { return token().get_event_mask(); }

void VXLX_token_proxy::set_event_sink(DWORD mask, VXLX_event_sink* sink) {
    token().set_event_sink(mask, sink);
}

INT VXLX_token_proxy::control(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) {
    return token().control(code, in, in_size, out, out_size);
}

void VXLX_token_proxy::load_token_information() {
    // A set token_ means the texts are filled in as well.
    if (token_) return;
    // If this throws, token_ stays null and the next use tries again.
    token_ = manager_.create_token(type_);
    win32::copy_text(prompt_name_, VXLX_TOKEN_NAME_CHARS, token_->get_prompt_name());
    win32::copy_text(list_name_, VXLX_TOKEN_NAME_CHARS, token_->get_list_name());
    win32::copy_text(default_password_, VXLX_TOKEN_PASSWORD_CHARS, token_->get_default_password());
    // Comes last, because it overwrites the names just copied. The default password has no
    // counterpart in the file.
    apply_token_information_file();
}

void VXLX_token_proxy::release_token() {
    if (token_) {
        VXTOK_token* token = token_;
        manager_.delete_token(token);
        // Cleared only after the manager has taken the token back. If delete_token throws, the
        // pointer and texts remain and the release can be repeated.
        token_ = nullptr;
    }
    clear_texts();
}

// The reference holds only until the next release_token or change of type.
VXTOK_token& VXLX_token_proxy::token() {
    load_token_information();
    return *token_;
}

// A file that cannot be read, does not parse or has another root leaves the
// module's texts; an element that is absent leaves its text.
void VXLX_token_proxy::apply_token_information_file() {
    std::u16string folder;
    if (!token_language_folder(*manager_.get_held_pointer(), folder)) return;
    char name[32];
    // Type 0x01008004 gives \Token_01008004.xml: 19 characters and the terminator, well within the
    // 32.
    std::snprintf(name, sizeof name, "\\Token_%08x.xml", static_cast<unsigned>(type_));
    VXLX_xml_document document;
    if (!document.load_file_name((folder + widen_ascii(name)).c_str())) return;
    // The file is named after the type, yet the entry is still picked by its type attribute, so
    // entries of other types are passed over.
    if (VXLX_xml_element* entry = token_entry(document, type_)) {
        take_text(*entry, u"PromptName", prompt_name_);
        take_text(*entry, u"ListName", list_name_);
    }
}

// An empty first character is enough for the names. The password is overwritten in full, so
// nothing of it stays behind the terminator.
void VXLX_token_proxy::clear_texts() noexcept {
    prompt_name_[0] = u'\0';
    list_name_[0] = u'\0';
    vxlx::secure_zero(default_password_, sizeof default_password_);
}
