// FakeUser: the scripted datastore user of the token module tests.

#include "support/fake_user.h"

#include <algorithm>
#include <cstring>

#include "vxlx/attribute_id.h"

namespace {

// Only a to z are folded, by subtracting 32: u'b' (0x62) becomes u'B' (0x42). Accented letters
// stay as they are.
char16_t folded(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - 32 : unit; }

// The four-iterator std::equal also compares lengths, so "Bob" and "Bobby" differ and nothing is
// read past the shorter name.
bool same_name(std::u16string_view a, std::u16string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char16_t x, char16_t y) { return folded(x) == folded(y); });
}

// token_data_of returns a reference, so a user without data needs an empty vector that outlives
// the call.
const std::vector<BYTE> no_data;

}  // namespace

FakeUser::FakeUser(DWORD id) : TokenUserDouble(id) {
    const std::string digits = std::to_string(id);
    add_user(id, u"user" + std::u16string(digits.begin(), digits.end()));
    open_id_ = id;
}

void FakeUser::add_user(DWORD id, std::u16string name) { names_[id] = std::move(name); }

void FakeUser::set_token_key(const void* bytes, DWORD length) { token_key_.set_data(bytes, length); }

void FakeUser::set_unlock_secret(const void* bytes, DWORD length) {
    unlock_secret_.emplace().set_data(bytes, length);
}

void FakeUser::set_config_item(DWORD item, DWORD value) { config_[item] = value; }

void FakeUser::answer_check(Check check, DWORD value) { checks_[check] = Script{value, {}}; }

void FakeUser::fail_check(Check check, DWORD code) { checks_[check] = Script{0, code}; }

// Units are stored low byte first, so u'S' becomes 53 00. "S-1" takes 3 * 2 + 2 = 8 bytes with its
// terminator.
void FakeUser::set_sid_text(std::u16string_view sid) {
    sid_text_.clear();
    for (char16_t unit : sid) {
        sid_text_.push_back(BYTE(unit & 0xFF));
        sid_text_.push_back(BYTE(unit >> 8));
    }
    sid_text_.insert(sid_text_.end(), {0, 0});
}

void FakeUser::put_token_data(DWORD id, std::vector<BYTE> bytes) {
    token_data_[id] = std::move(bytes);
}

const std::vector<BYTE>& FakeUser::token_data() const { return token_data_of(open_id_); }

const std::vector<BYTE>& FakeUser::token_data_of(DWORD id) const {
    const auto found = token_data_.find(id);
    return found == token_data_.end() ? no_data : found->second;
}

void FakeUser::require_open() const {
    if (open_id_ == 0) VXLX_throw(no_user);
}

// Id 0 needs no table entry and leaves no user open. An unknown id throws before the assignment,
// so the former user stays open.
void FakeUser::open(DWORD user_id) {
    if (user_id != 0 && names_.count(user_id) == 0) VXLX_throw(no_user);
    open_id_ = user_id;
}

// The map is walked in id order, so of two names that match, the lower id wins. Nothing is opened,
// and a null name matches no one.
DWORD FakeUser::find_by_name(const WCHAR* name) {
    for (const auto& [id, user_name] : names_) {
        if (name != nullptr && same_name(user_name, name)) return id;
    }
    VXLX_throw(no_user);
}

// An item outside 1 to 13 throws even if set_config_item stored it; one inside that was never set
// reads as 0.
DWORD FakeUser::get_config_item(DWORD item) {
    if (item < first_config_item || item > last_config_item) VXLX_throw(not_supported);
    const auto found = config_.find(item);
    return found == config_.end() ? 0 : found->second;
}

// The failure is tested before the answer, and as an optional, so even a scripted code of 0
// throws. A check without a script throws not_supported.
DWORD FakeUser::run_check(Check check) {
    const auto found = checks_.find(check);
    if (found == checks_.end()) VXLX_throw(not_supported);
    if (found->second.failure) VXLX_throw(*found->second.failure);
    return found->second.answer;
}

void FakeUser::check_logon_allowed() { run_check(Check::logon_allowed); }

void FakeUser::check_new_password_conformance(const WCHAR*, const WCHAR*, const DWORD*, DWORD) {
    run_check(Check::new_password);
}

DWORD FakeUser::check_password_expiry(const WCHAR*, const SYSTEMTIME*) {
    return run_check(Check::password_expiry);
}

BOOL FakeUser::is_password_change_allowed() {
    return run_check(Check::password_change_allowed) != 0 ? TRUE : FALSE;
}

void FakeUser::unlock(VXLX_auth_data* key) {
    require_open();
    if (!unlock_secret_) VXLX_throw(not_supported);
    const DWORD length = unlock_secret_->get_length();
    // Lengths are compared first, so memcmp never reads past the end of a shorter key.
    if (key == nullptr || key->get_length() != length ||
        std::memcmp(key->get_data(), unlock_secret_->get_data(), length) != 0) {
        VXLX_throw(wrong_key);
    }
    // Reached only after a match, so refused attempts leave no trace in unlocked().
    unlocked_.push_back(open_id_);
}

DWORD FakeUser::read_user_key_record(VXLX_auth_data* out) {
    out->set_data(token_key_.get_data(), token_key_.get_length());
    return token_key_.get_length();
}

void FakeUser::set_token_data(DWORD type, const void* data, DWORD length, DWORD time_flag) {
    require_open();
    TokenUserDouble::set_token_data(type, data, length, time_flag);
    // The base class takes the write first; its resulting bytes are then filed under the open
    // user, which keeps each user's data apart after another open().
    token_data_[open_id_] = TokenUserDouble::token_data();
}

DWORD FakeUser::get_token_data(DWORD type, void* buffer, DWORD size) {
    require_open();
    if (type != get_token_type()) VXLX_throw(wrong_token_type);
    const std::vector<BYTE>& stored = token_data();
    if (buffer != nullptr) {
        // At most `size` bytes are copied, but the full length is returned. With 5 bytes stored
        // and room for 2, two are copied and the answer is 5.
        std::memcpy(buffer, stored.data(), std::min<std::size_t>(size, stored.size()));
    }
    return DWORD(stored.size());
}

DWORD FakeUser::set_state(DWORD value, DWORD kind) {
    state_calls_.push_back({value, kind});
    return kind;
}

void FakeUser::report_event(DWORD event_code, DWORD data) { events_.push_back({event_code, data}); }

DWORD FakeUser::control(DWORD code, void* request, DWORD size, DWORD, DWORD) {
    if (code != VXTOK_USER_CTL_READ_ATTRIBUTE || request == nullptr ||
        size != sizeof(VXTOK_attribute_request)) {
        return 0;
    }
    require_open();
    auto* read = static_cast<VXTOK_attribute_request*>(request);
    // An unknown attribute is still answered with 1, but with a size of 0.
    const bool known = read->attribute_id == VXDS_ATTR_USER_SID_TEXT;
    const DWORD stored = known ? DWORD(sid_text_.size()) : 0;
    if (read->buffer == nullptr) {
        read->size = stored;
    } else {
        // size is the buffer's room on entry and the number of bytes copied on return.
        read->size = std::min(read->size, stored);
        std::memcpy(read->buffer, sid_text_.data(), read->size);
    }
    return 1;
}
