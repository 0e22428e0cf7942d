// The event source's registry entries, registration and records.

#include "event_log.h"

#include <string>

#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/text.h"

namespace {

// Sets up an event source in the Application log and writes records under it. open first has
// install write the registry values, and only when that succeeds registers the source and keeps
// the handle that report needs. Each record carries the SID that get_user_sid looks up anew for
// it. close and the destructor give the handle back. Nothing here locks, so threads sharing one
// object must take turns, as VXLX_error_event does with its mutex.
constexpr WCHAR application_log_key[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr DWORD types_supported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
// A user name or path of more characters is not read.
constexpr DWORD name_chars = 260;
// SID and domain buffers start at this size and grow as the lookup asks.
constexpr DWORD lookup_start_size = 260;
// The most texts one record takes.
constexpr WORD max_texts = 256;

// Closes the key on every way out of install, the early returns included; a key that was never
// opened stays null and is skipped.
struct KeyHandle {
    HKEY key = nullptr;
    ~KeyHandle() {
        if (key) RegCloseKey(key);
    }
};

// The size is in bytes and counts the terminator, as the registry expects for strings: 10
// characters are stored as 22 bytes.
LONG set_text(HKEY key, const WCHAR* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LONG set_number(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

std::u16string program_path() {
    WCHAR path[name_chars + 1] = {};
    // The buffer holds one character more than is accepted, so a cut path shows as a length of
    // 261. That gives an empty text instead of a wrong path, as does a failed call with length 0.
    const DWORD length = GetModuleFileNameW(nullptr, path, name_chars + 1);
    return std::u16string(path, length > name_chars ? 0 : length);
}

}  // namespace

VXLX_event_log::~VXLX_event_log() { close(); }

void VXLX_event_log::close() noexcept {
    if (source_) DeregisterEventSource(source_);
    // Cleared so that a second close, or the destructor after a close, does not deregister the
    // same handle twice.
    source_ = nullptr;
}

LONG VXLX_event_log::install(const WCHAR* source, DWORD category_count) {
    if (!source || !*source) return ERROR_INVALID_PARAMETER;
    const std::u16string key_name = std::u16string(application_log_key) + source;
    KeyHandle key;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key.key,
                                  nullptr);
    if (result != ERROR_SUCCESS) return result;
    const std::u16string path = program_path();
    result = set_text(key.key, u"EventMessageFile", path);
    if (result == ERROR_SUCCESS) result = set_number(key.key, u"TypesSupported", types_supported);
    if (result == ERROR_SUCCESS && category_count > 0) {
        result = set_text(key.key, u"CategoryMessageFile", path);
        if (result == ERROR_SUCCESS) result = set_number(key.key, u"CategoryCount", category_count);
    }
    return result;
}

bool VXLX_event_log::open(const WCHAR* source, DWORD category_count) {
    // An open source is kept as it is: the arguments are not looked at, so changing to another
    // source needs close first.
    if (source_) return true;
    if (install(source, category_count) != ERROR_SUCCESS) return false;
    source_ = RegisterEventSourceW(nullptr, source);
    return source_ != nullptr;
}

BOOL VXLX_event_log::report(WORD type, WORD category, DWORD event_id, const WCHAR* const* texts) {
    WORD count = 0;
    while (texts && count < max_texts && texts[count] && *texts[count]) ++count;
    // Without this check a source that never opened would hand a null handle to ReportEventW.
    if (!source_) return 0;
    // Held in a local because the record call below takes a pointer into it; an empty result
    // becomes a null SID.
    std::vector<BYTE> sid = get_user_sid();
    return ReportEventW(source_, type, category, event_id, sid.empty() ? nullptr : sid.data(),
                        count, 0, const_cast<LPCWSTR*>(texts), nullptr);
}

// The lookup tells the sizes it needs; both buffers grow to them. A lookup
// that fails without asking for more than it was given ends the search, so
// a domain name that never fits cannot keep it going.
std::vector<BYTE> VXLX_event_log::get_user_sid() {
    WCHAR user[name_chars + 1] = {};
    // In characters with the terminator, so a name of up to 260 fits; a longer one makes the call
    // fail and ends the search with no SID.
    DWORD user_size = name_chars + 1;
    if (!GetUserNameW(user, &user_size) || user[0] == u'\0') return {};
    std::vector<BYTE> sid(lookup_start_size);
    std::u16string domain(lookup_start_size, u'\0');
    for (;;) {
        // Set anew on each pass, since the lookup overwrites both sizes with what it needs.
        DWORD sid_size = static_cast<DWORD>(sid.size());
        DWORD domain_size = static_cast<DWORD>(domain.size());
        SID_NAME_USE use{};
        if (LookupAccountNameW(nullptr, user, sid.data(), &sid_size, domain.data(), &domain_size,
                               &use)) {
            sid.resize(sid_size);
            return IsValidSid(sid.data()) ? sid : std::vector<BYTE>();
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
        // At least one size must exceed what was given. With both buffers at 260, an answer of 28
        // and 300 grows only the domain and tries again; 28 and 260 stops here.
        if (sid_size <= sid.size() && domain_size <= domain.size()) return {};
        if (sid_size > sid.size()) sid.resize(sid_size);
        if (domain_size > domain.size()) domain.resize(domain_size);
    }
}
