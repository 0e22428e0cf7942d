// The token operations of the smart card base: enrolment, the interactive
// logon and the logon with a password, logon failures and delays, password
// change with its history and the expiry check, and reinitialisation.
//
// Every operation holds the session mutex from its first card step to its
// last, prompts and host waits included, so a removal reported meanwhile
// resets the session only when the operation is done with the images.
// Passwords, prompt buffers and the history values sit in buffers that are
// cleansed on every exit; clean-up steps never replace the first error.

#include "core/smartcard_token.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "util/date_time.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"
#include "vxlx/secure.h"
#include "vxlx/token_user.h"

namespace {

namespace at = vxlx_card_public;

constexpr DWORD event_logon_began = 0x2000001;
constexpr DWORD event_logon_succeeded = 0x4000001;
constexpr DWORD event_logon_failed = 0x8000001;
constexpr DWORD event_change_began = 0x2000002;
constexpr DWORD event_change_succeeded = 0x4000002;
constexpr DWORD event_change_failed = 0x8000002;
constexpr DWORD event_password_expired = 0x2000003;
constexpr DWORD event_delay_imposed = 0x8000004;
constexpr DWORD event_card_locked = 0x8000005;
constexpr DWORD event_reinitialised = 0x2000016;
constexpr DWORD event_reinitialise_failed = 0x8000017;

constexpr DWORD state_logon_succeeded = 1;
constexpr DWORD state_logon_failed = 2;
constexpr DWORD state_password_changed = 3;
constexpr DWORD state_change_failed = 4;

// Reason flags of a password change that skip the user's permission check.
constexpr DWORD reason_expired = 0x10000;
constexpr DWORD reason_required = 0x20000;
constexpr DWORD reasons_forced = reason_expired | reason_required;

constexpr DWORD flag_no_prompt = 0x1;           // enrol, reinitialise, logon_with_password: drop the delay
constexpr DWORD flag_wait_for_delay = 0x2;      // logon_with_password
constexpr DWORD flags_no_change_prompt = 0x3;   // enrol, reinitialise

constexpr DWORD item_lock_count = 4;
constexpr DWORD item_max_delay = 5;
constexpr DWORD item_delay_start = 13;
constexpr DWORD default_delay_start = 3;
constexpr DWORD longest_doubling = 8;  // 2^8 minutes and beyond: the maximum

constexpr std::size_t text_chars = 256;
// Passwords in a text history, and the narrow form a password is recorded
// in, are cut at this many bytes.
constexpr std::size_t text_entry_limit = 40;
constexpr DWORD message_password_changed = 1;

std::uint32_t now_seconds() { return VXLX_date_time::from_local_time().to_seconds(); }

// An array cleansed when it goes.
template <class T, std::size_t N>
struct cleansed : std::array<T, N> {
    cleansed() : std::array<T, N>{} {}
    ~cleansed() { vxlx::secure_zero(this->data(), sizeof(T) * N); }
    cleansed(const cleansed&) = delete;
    cleansed& operator=(const cleansed&) = delete;
};

// A prompt or password buffer of 256 units, always terminated.
struct text_buffer : cleansed<WCHAR, text_chars> {
    void assign(const WCHAR* text) {
        std::size_t n = 0;
        for (; text != nullptr && n + 1 < size() && text[n] != 0; ++n) (*this)[n] = text[n];
        std::fill(begin() + n, end(), WCHAR(0));
    }
    // A host may fill every unit: the text is cut before the last.
    void terminate() { back() = 0; }
};

std::size_t text_length(const WCHAR* text) {
    return text == nullptr ? 0 : std::u16string_view(text).size();
}

// The code of the exception being handled; 0 for one that is not ours.
DWORD current_code() noexcept {
    try {
        throw;
    } catch (const VXLX_error& error) {
        return error.code();
    } catch (...) {
        return 0;
    }
}

template <class Step>
void ignoring_errors(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        // A clean-up step never replaces what went wrong before it.
    }
}

// A reader transaction, ended (errors ignored) by end() or when it goes.
class card_transaction {
public:
    card_transaction() = default;
    card_transaction(const card_transaction&) = delete;
    card_transaction& operator=(const card_transaction&) = delete;
    ~card_transaction() { end(); }

    void begin(VXRDR_reader* reader) {
        if (reader == nullptr) VXLX_throw(VXLX_CARD_E_NO_CARD);
        reader->begin_transaction();
        reader_ = reader;
    }
    void end() noexcept {
        VXRDR_reader* const reader = reader_;
        reader_ = nullptr;
        if (reader != nullptr) ignoring_errors([&] { reader->end_transaction(); });
    }

private:
    VXRDR_reader* reader_ = nullptr;
};

void require(const void* argument) {
    if (argument == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
}

void set_state(VXTOK_user* user, DWORD value) { user->set_state(value, value); }

// The private file's layout for the card class: room for the header and the
// key at least, so neither reaches outside the image.
long long history_bytes(VXLX_smartcard_token& token) {
    const DWORD records = token.get_private_record_count();
    const long long bytes = 32ll * records - VXLX_CARD_PRIVATE_FIXED;
    if (bytes < 0 || 32ll * records > static_cast<long long>(VXLX_CARD_PRIVATE_SIZE)) {
        VXLX_throw(VXLX_CARD_E_UNKNOWN_STATUS);
    }
    return bytes;
}

std::size_t key_offset(VXLX_smartcard_token& token) {
    return VXLX_CARD_HISTORY_OFFSET + std::size_t(history_bytes(token));
}

// The text history: `entries` of `width` bytes from private offset 16. The
// depth (policy item 6) is bounded by the card's history size, but the width
// by the password policy (item 2): the entries used are the depth's less one,
// cut to what the history area holds.
struct text_shape {
    std::size_t entries = 0, width = 0;
};

text_shape text_history_shape(VXLX_smartcard_token& token) {
    const std::size_t area = std::size_t(history_bytes(token));
    const BYTE* const words = token.public_image();
    text_shape shape;
    shape.width = std::min<std::size_t>(words[at::max_password], text_entry_limit);
    const std::size_t depth =
        std::min<std::size_t>(words[at::history_depth], token.get_password_history_size());
    if (shape.width == 0 || depth <= 1) return shape;
    shape.entries = std::min(depth - 1, area / shape.width);
    return shape;
}

bool checksum_history(VXLX_smartcard_token& token) {
    return (token.public_image()[at::card_flags] & VXLX_CARD_FLAG_CHECKSUMS) != 0;
}

// crc_text of a text entry (a narrow password of up to 40 bytes), widened.
DWORD entry_checksum(VXTOK_host& host, const BYTE* entry, std::size_t width) {
    cleansed<char, text_entry_limit + 1> narrow;
    std::memcpy(narrow.data(), entry, std::min(width, text_entry_limit));
    cleansed<WCHAR, text_entry_limit + 1> wide;
    host.to_wide(narrow.data(), wide.data(), DWORD(sizeof(WCHAR) * wide.size()));
    wide.back() = 0;
    return host.crc_text(wide.data());
}

// The reader, logon and permission checks a password change starts with.
void check_change_allowed(VXLX_smartcard_token& token, VXTOK_user* user, DWORD flags) {
    require(user);
    if (token.reader() == nullptr) VXLX_throw(VXLX_CARD_E_NO_READER);
    if (!token.logged_on()) VXLX_throw(VXLX_CARD_E_NOT_LOGGED_ON);
    token.check_card_state(user->get_id());
    if ((flags & reasons_forced) == 0 && !user->is_password_change_allowed()) {
        VXLX_throw(VXLX_CARD_E_CHANGE_REFUSED);
    }
}

}  // namespace

// --- enrolment ---

void VXLX_smartcard_token::enrol(VXTOK_user* user, const WCHAR* password, DWORD flags) {
    require(user);
    session_hold hold(*this);
    text_buffer secret;
    secret.assign(password != nullptr ? password : host_->get_default_password());
    reset_session();
    card_transaction transaction;
    VXLX_auth_data token_key;
    try {
        connect_reader(0, flags & flag_no_prompt, nullptr);
        const DWORD public_records = record_counts().first;
        const std::size_t key_at = key_offset(*this);
        const DWORD now = now_seconds();
        BYTE* const pub = public_image_.data();
        pub[at::marker] = VXLX_CARD_FORMAT_MARKER;
        pub[1] = pub[2] = 0;
        VXLX_put_card_u32(pub + at::token_type, token_type_);
        VXLX_put_card_u32(pub + at::format_time, now);
        pub[at::state] = VXLX_CARD_STATE_ACTIVE;
        VXLX_put_card_u32(pub + at::reinit_time, now);
        pub[at::failures] = 0;
        pub[at::delay] = 0;
        VXLX_put_card_u32(private_image_.data(), now);
        last_change_time_ = now;
        store_password_policy(user);
        if (public_records >= 2) {
            VXLX_put_card_u32(pub + at::bound_user, user->get_id());
            pub[at::card_flags] |= VXLX_CARD_FLAG_BOUND;
        }
        if (VXLX_auth_data* const record = user->get_key_record(); record != nullptr) {
            std::memcpy(private_image_.data() + key_at, record->get_data(),
                        std::min<std::uint32_t>(record->get_length(), VXLX_CARD_KEY_SIZE));
        }
        user->read_user_key_record(&token_key);

        transaction.begin(reader_);
        begin_personalisation(token_key.get_data(), secret.data());
        verify_password(secret.data(), 0);
        finish_personalisation(token_key.get_data());
        write_card_data(1);
        set_logged_on(user->get_id());
        if ((flags & flags_no_change_prompt) == 0 && password == nullptr) {
            ignoring_errors([&] { prompt_password_change(secret.data(), user, 0); });
        }
    } catch (...) {
        token_key.clear_record();
        transaction.end();
        reset_session();
        throw;
    }
    token_key.clear_record();
}

// --- logon ---

DWORD VXLX_smartcard_token::logon(VXTOK_user* user, DWORD) {
    require(user);
    session_hold hold(*this);
    text_buffer name, password;
    host_->get_token_text(get_type(), name.data());
    name.terminate();
    do {
        reset_session();
        user->open(0);
        const INT answer = host_->username_password_prompt(
            get_prompt_name(), name.data(), password.data(), can_change_password() ? 1 : 0);
        name.terminate();
        password.terminate();
        if (answer == VXLX_PROMPT_CANCEL) VXLX_throw(E_VX_GEN_USER_ABORTED);

        card_transaction transaction;
        bool card_checked = false;
        DWORD failure = 0;
        try {
            const DWORD id = user->find_by_name(name.data());
            user->open(id);
            connect_reader(id, 0, nullptr);
            transaction.begin(reader_);
            select_card();
            read_card_data(0);
            check_card_state(id);
            card_checked = true;
            apply_logon_delay(user, 0);
            user->report_event(event_logon_began, 0);
            VXLX_auth_data* const key = user->get_key_record();
            finish_logon(user, password.data(), key);
            user->unlock(key);
            user->check_logon_allowed();
            const DWORD changed = check_password_expiry(user, password.data(), 0);
            write_card_data(1);
            set_state(user, state_logon_succeeded);
            user->report_event(event_logon_succeeded, 0);
            if (changed == 0 && answer == VXLX_PROMPT_OK_CHANGE) {
                try {
                    prompt_password_change(password.data(), user, 0);
                    host_->display_message_ex(message_password_changed, 0);
                } catch (const VXLX_error& error) {
                    if (error.code() != E_VX_GEN_USER_ABORTED) throw;
                }
            }
        } catch (...) {
            failure = current_code();
            if (card_checked) {
                ignoring_errors([&] { write_card_data(logged_on() ? 1 : 0); });
                if (failure == VXLX_CARD_E_WRONG_PIN) {
                    ignoring_errors([&] { apply_logon_delay(user, 0); });
                }
            }
            reset_session();
            if (failure == 0) throw;  // not one of ours: nothing to show
        }
        transaction.end();
        if (failure != 0 && failure != E_VX_GEN_USER_ABORTED) host_->display_error(failure);
    } while (!logged_on());
    return logged_on_user();
}

void VXLX_smartcard_token::logon_with_password(VXTOK_user* user, DWORD user_id,
                                               const WCHAR* password, const WCHAR* new_password,
                                               DWORD flags, DWORD* delay) {
    require(user);
    require(password);
    session_hold hold(*this);
    if (delay != nullptr) *delay = 0;
    reset_session();
    card_transaction transaction;
    bool began = false;
    try {
        user->open(0);
        user->open(user_id);
        connect_reader(user_id, 1, nullptr);
        transaction.begin(reader_);
        select_card();
        read_card_data(0);
        check_card_state(user_id);
        user->report_event(event_logon_began, 0);
        began = true;
        if (flags & flag_no_prompt) public_image_[at::delay] = 0;
        apply_logon_delay(user, (flags & flag_wait_for_delay) == 0 ? 1 : 0);
        VXLX_auth_data* const key = user->get_key_record();
        finish_logon(user, password, key);
        user->unlock(key);
        user->check_logon_allowed();
        set_state(user, state_logon_succeeded);
        user->report_event(event_logon_succeeded, 0);
        if (new_password != nullptr) {
            change_password(password, new_password, user, 0);
        } else {
            check_password_expiry(user, password, 1);
        }
    } catch (...) {
        const DWORD failure = current_code();
        if (began) {
            ignoring_errors([&] { write_card_data(logged_on() ? 1 : 0); });
            if ((flags & flag_wait_for_delay) != 0 && failure == VXLX_CARD_E_WRONG_PIN) {
                ignoring_errors([&] { apply_logon_delay(user, 0); });
            }
        }
        transaction.end();
        if (delay != nullptr) *delay = public_image_[at::delay];
        reset_session();
        throw;
    }
}

void VXLX_smartcard_token::finish_logon(VXTOK_user* user, const WCHAR* password,
                                        VXLX_auth_data* key) {
    require(user);
    require(key);
    session_hold hold(*this);
    apply_logon_delay(user, 0);
    verify_pin(password);
    read_card_data(1);
    // After the read, which would otherwise bring the old count back: the
    // next write takes the cleared count to the card.
    public_image_[at::failures] = 0;
    key->set_data(private_image_.data() + key_offset(*this), VXLX_CARD_KEY_SIZE);
    last_change_time_ = VXLX_card_u32(private_image_.data());
    set_logged_on(user->get_id());
}

void VXLX_smartcard_token::apply_logon_delay(VXTOK_user*, DWORD refuse) {
    session_hold hold(*this);
    const BYTE minutes = public_image_[at::delay];
    if (minutes == 0) return;
    if (refuse) VXLX_throw(VXLX_CARD_E_DELAY_PENDING);
    if (host_->wait_for_logon_timeout(minutes) == 0) return;  // still pending
    public_image_[at::delay] = 0;
    write_card_data(0);
}

void VXLX_smartcard_token::record_logon_failure(VXTOK_user* user) {
    require(user);
    session_hold hold(*this);
    user->report_event(event_logon_failed, 0);
    set_state(user, state_logon_failed);
    BYTE& count = public_image_[at::failures];
    if (count != 0xFF) ++count;

    const DWORD lock = user->get_config_item(item_lock_count);
    if (lock != 0 && count >= lock) {
        vxlx::secure_zero(private_image_.data(), private_image_.size());
        public_image_[at::state] = VXLX_CARD_STATE_LOCKED;
        user->report_event(event_card_locked, 0);
    }
    const DWORD longest = user->get_config_item(item_max_delay);
    if (longest == 0) return;
    DWORD start = 0;
    try {
        start = user->get_config_item(item_delay_start);
    } catch (const VXLX_error&) {
        // An unreadable start counts as not set.
    }
    if (start == 0) start = default_delay_start;
    if (count < start) return;
    const DWORD doubling = count - start;
    const DWORD minutes = doubling >= longest_doubling || (1u << doubling) > longest
                              ? longest
                              : 1u << doubling;
    // The card keeps a byte: a longer maximum waits the longest a byte says.
    public_image_[at::delay] = BYTE(std::min<DWORD>(minutes, 0xFF));
    user->report_event(event_delay_imposed, 0);
}

// --- the password history ---

DWORD VXLX_smartcard_token::get_password_history(const WCHAR* current_password, DWORD* out) {
    require(out);
    session_hold hold(*this);
    DWORD count = 0;
    out[count++] = host_->crc_text(current_password != nullptr ? current_password : u"");
    const BYTE* const area = private_image_.data() + VXLX_CARD_HISTORY_OFFSET;
    if (checksum_history(*this)) {
        const std::size_t values =
            std::min<std::size_t>(std::size_t(history_bytes(*this)) / 4, VXLX_CARD_HISTORY_VALUES);
        for (std::size_t i = 0; i + 1 < values; ++i) {
            const DWORD value = VXLX_card_u32(area + 4 * i);
            if (value != 0) out[count++] = value;
        }
        return count;
    }
    const text_shape shape = text_history_shape(*this);
    for (std::size_t i = 0; i < shape.entries && count < VXLX_CARD_HISTORY_VALUES; ++i) {
        const BYTE* const entry = area + shape.width * i;
        if (entry[0] == 0) continue;
        out[count++] = entry_checksum(*host_, entry, shape.width);
    }
    return count;
}

void VXLX_smartcard_token::convert_password_history() {
    session_hold hold(*this);
    const std::size_t bytes = std::size_t(history_bytes(*this));
    const text_shape shape = text_history_shape(*this);
    cleansed<DWORD, VXLX_CARD_PRIVATE_SIZE / 4> values;
    const std::size_t count = std::min(shape.entries, bytes / 4);
    BYTE* const area = private_image_.data() + VXLX_CARD_HISTORY_OFFSET;
    for (std::size_t i = 0; i < count; ++i) {
        const BYTE* const entry = area + shape.width * i;
        // 0 marks an empty value, as an empty entry is.
        values[i] = entry[0] == 0 ? 0 : entry_checksum(*host_, entry, shape.width);
    }
    public_image_[at::card_flags] |= VXLX_CARD_FLAG_CHECKSUMS;
    vxlx::secure_zero(area, bytes);
    for (std::size_t i = 0; i < count; ++i) VXLX_put_card_u32(area + 4 * i, values[i]);
}

void VXLX_smartcard_token::add_password_history(const WCHAR* password) {
    session_hold hold(*this);
    BYTE* const area = private_image_.data() + VXLX_CARD_HISTORY_OFFSET;
    if (checksum_history(*this)) {
        const std::size_t values = std::size_t(history_bytes(*this)) / 4;
        if (values == 0) return;
        std::memmove(area + 4, area, 4 * (values - 1));
        VXLX_put_card_u32(area, host_->crc_text(password != nullptr ? password : u""));
        return;
    }
    const text_shape shape = text_history_shape(*this);
    if (shape.entries == 0) return;
    std::memmove(area, area + shape.width, shape.width * (shape.entries - 1));
    cleansed<char, text_entry_limit + 1> narrow;
    host_->to_narrow(password != nullptr ? password : u"", narrow.data(), DWORD(narrow.size()));
    narrow.back() = 0;
    BYTE* const newest = area + shape.width * (shape.entries - 1);
    std::memset(newest, 0, shape.width);
    std::memcpy(newest, narrow.data(), std::min(std::strlen(narrow.data()), shape.width));
}

// --- password change and expiry ---

void VXLX_smartcard_token::change_password(const WCHAR* old_password, const WCHAR* new_password,
                                           VXTOK_user* user, DWORD flags) {
    require(old_password);
    require(new_password);
    session_hold hold(*this);
    check_change_allowed(*this, user, flags);
    cleansed<DWORD, VXLX_CARD_HISTORY_VALUES> history;
    // Inside a logon this nests in its transaction; on its own it needs one.
    card_transaction transaction;
    try {
        transaction.begin(reader_);
        user->report_event(event_change_began, 0);
        const DWORD count = get_password_history(old_password, history.data());
        user->check_new_password_conformance(old_password, new_password, history.data(), count);
        change_pin(old_password, new_password);
        const DWORD now = now_seconds();
        VXLX_put_card_u32(private_image_.data(), now);
        last_change_time_ = now;
        // A text entry keeps 40 narrow bytes at most: longer or wider
        // passwords are kept as checksums from now on.
        if (!checksum_history(*this) && (!host_->is_narrow_text(new_password) ||
                                         text_length(new_password) >= text_entry_limit)) {
            convert_password_history();
        }
        add_password_history(old_password);
        write_card_data(1);
        set_state(user, state_password_changed);
        user->report_event(event_change_succeeded, 0);
    } catch (...) {
        ignoring_errors([&] { user->report_event(event_change_failed, 0); });
        ignoring_errors([&] { set_state(user, state_change_failed); });
        throw;
    }
}

void VXLX_smartcard_token::prompt_password_change(const WCHAR* old_password, VXTOK_user* user,
                                                  DWORD reasons) {
    session_hold hold(*this);
    check_change_allowed(*this, user, reasons);
    text_buffer fresh;
    for (;;) {
        const INT answer = host_->new_password_prompt(get_prompt_name(), fresh.data(), reasons);
        fresh.terminate();
        if (answer == VXLX_PROMPT_CANCEL) VXLX_throw(E_VX_GEN_USER_ABORTED);
        DWORD failure = 0;
        try {
            change_password(old_password, fresh.data(), user, reasons);
            return;
        } catch (const VXLX_error& error) {
            failure = error.code();
        }
        host_->display_error(failure);
    }
}

DWORD VXLX_smartcard_token::check_password_expiry(VXTOK_user* user, const WCHAR* password,
                                                  DWORD no_prompt) {
    require(user);
    session_hold hold(*this);
    VXLX_date_time changed;
    changed.from_seconds(last_change_time_);
    const SYSTEMTIME last_change = changed.to_system_time();
    DWORD days = 0, failure = 0;
    try {
        days = user->check_password_expiry(password, &last_change);
    } catch (const VXLX_error& error) {
        failure = error.code();
        if (no_prompt || (failure != VXLX_CARD_E_PASSWORD_EXPIRED &&
                          failure != VXLX_CARD_E_CHANGE_REQUIRED)) {
            throw;
        }
    }
    if (failure != 0) {
        user->report_event(event_password_expired, 0);
        prompt_password_change(password, user,
                               failure == VXLX_CARD_E_PASSWORD_EXPIRED ? reason_expired
                                                                       : reason_required);
        return 1;
    }
    if (days != 0 && !no_prompt) host_->display_password_expiry_warning(days);
    return 0;
}

void VXLX_smartcard_token::verify_password(WCHAR* password, DWORD throw_on_failure) {
    require(password);
    session_hold hold(*this);
    for (;;) {
        DWORD failure = 0;
        try {
            verify_pin(password);
            return;
        } catch (const VXLX_error& error) {
            if (throw_on_failure) throw;
            failure = error.code();
        }
        host_->display_error(failure);
        if (host_->password_prompt(get_prompt_name(), password, 0) == VXLX_PROMPT_CANCEL) {
            VXLX_throw(E_VX_GEN_USER_ABORTED);
        }
        password[text_chars - 1] = 0;
    }
}

// --- reinitialisation ---

void VXLX_smartcard_token::reinitialise(VXTOK_user* user, VXLX_auth_data* key,
                                        const WCHAR* password, DWORD flags) {
    require(user);
    require(key);
    session_hold hold(*this);
    if (password != nullptr) user->check_new_password_conformance(nullptr, password, nullptr, 0);
    text_buffer secret;
    secret.assign(password != nullptr ? password : host_->get_default_password());
    reset_session();
    card_transaction transaction;
    try {
        const DWORD id = user->get_id();
        connect_reader(id, flags & flag_no_prompt, nullptr);
        transaction.begin(reader_);
        select_card();
        read_card_data(0);
        check_card_state(id);
        reset_pin(key->get_data(), secret.data());
        // The PIN just set: the default only when no password was given.
        verify_pin(secret.data());
        read_card_data(1);
        check_card_state(id);
        public_image_[at::failures] = 0;
        public_image_[at::delay] = 0;
        const DWORD now = now_seconds();
        VXLX_put_card_u32(public_image_.data() + at::reinit_time, now);
        VXLX_put_card_u32(private_image_.data(), now);
        last_change_time_ = now;
        write_card_data(1);
        set_logged_on(id);
        user->report_event(event_reinitialised, 0);
        if ((flags & flags_no_change_prompt) == 0 && password == nullptr) {
            ignoring_errors([&] { prompt_password_change(secret.data(), user, 0); });
        }
    } catch (...) {
        transaction.end();
        reset_session();
        ignoring_errors([&] {
            if (user->get_id() != 0) user->report_event(event_reinitialise_failed, 0);
        });
        throw;
    }
}
