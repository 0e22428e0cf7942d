// The smart card token base: the reader session and its scan, the APDU
// transport, the card images, and card events from the reader's monitor
// thread. The token operations on the card (enrolment, logon, passwords)
// build on these.

#include "core/smartcard_token.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/token_icon.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"
#include "vxlx/secure.h"
#include "vxlx/token_user.h"

namespace {

constexpr std::size_t atr_text_chars = 256;
// Room for the whole answer with its two status bytes, which leaves 254 bytes for data.
constexpr std::size_t apdu_answer_size = 256;
// The most records each image can hold. record_counts() tests against both limits, so the loops
// over records cannot run past the images.
constexpr std::size_t max_public_records = VXLX_CARD_PUBLIC_SIZE / VXLX_CARD_RECORD_SIZE;
constexpr std::size_t max_private_records = VXLX_CARD_PRIVATE_SIZE / VXLX_CARD_RECORD_SIZE;
constexpr INT history_entry_without_limit = 40;
constexpr char unusable_reader[] = "AKS ifdh";

// Compares without regard to the case of ASCII letters and independent of the locale, so "Reader
// 0" equals "READER 0". Testing one string for its end is enough, because both characters are
// equal at that point.
bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(x) != lower(y)) return false;
        if (x == 0) return true;
    }
}

}  // namespace

// --- the session mutex ---

VXLX_smartcard_token::session_hold::session_hold(VXLX_smartcard_token& token) : token_(token) {
    const std::thread::id me = std::this_thread::get_id();
    // The mutex is taken once per thread and nested holds are counted. Just this thread can have
    // stored its own id, so a match cannot change underneath it, and the depth needs no protection
    // beyond the mutex.
    if (token_.session_owner_.load() == me) {
        ++token_.session_depth_;
        return;
    }
    token_.session_mutex_.lock();
    token_.session_owner_.store(me);
    token_.session_depth_ = 1;
}

VXLX_smartcard_token::session_hold::~session_hold() {
    // Inner holds just count down; a pending removal is handled when the outermost one ends, so no
    // operation loses its images halfway.
    if (--token_.session_depth_ == 0) token_.release_session();
}

void VXLX_smartcard_token::release_session() noexcept {
    if (removed_.exchange(false)) clear_session();
    // The owner is cleared before the unlock. The other way round, another thread could lock and
    // store its id first, and this store would erase it.
    session_owner_.store(std::thread::id());
    session_mutex_.unlock();
    // A removal reported between the test above and the unlock found the
    // mutex held and left the reset to us.
    settle_removal();
}

// Wipes the session for a reported removal without blocking on the mutex, so the monitor thread
// does not wait for a long card operation. Either this call does the reset, or the thread holding
// the session does it in release_session.
void VXLX_smartcard_token::settle_removal() noexcept {
    while (removed_.load()) {
        if (session_owner_.load() == std::this_thread::get_id()) return;  // reset at release
        if (!session_mutex_.try_lock()) return;  // the holder resets before it lets go
        // The exchange lets one thread alone do the wipe. The loop tests again after the unlock,
        // because a removal reported meanwhile found the mutex taken and went away.
        if (removed_.exchange(false)) clear_session();
        session_mutex_.unlock();
    }
}

// --- construction ---

VXLX_smartcard_token::VXLX_smartcard_token(VXTOK_host* host, DWORD token_type)
    : host_(host), token_type_(token_type) {}

// The order matters: first the reader stops sending events, then set_event_sink waits for forwards
// still running, then the reader goes back to the host, and last the session data is wiped.
VXLX_smartcard_token::~VXLX_smartcard_token() {
    if (reader_ != nullptr) {
        // The reader returns only when its monitor is out of on_event.
        try {
            reader_->set_event_sink(0, nullptr, 0);
        } catch (...) {
        }
    }
    set_event_sink(0, nullptr);
    if (reader_ != nullptr) give_back(reader_);
    clear_session();
}

void VXLX_smartcard_token::give_back(VXRDR_reader* reader) noexcept {
    // Forgets the open reader before releasing it, so reader_ does not point at a reader that the
    // host has taken back.
    if (reader == reader_) reader_ = nullptr;
    try {
        host_->release_reader(reader);
    } catch (...) {
        // Giving back never replaces what went wrong before it.
    }
}

// Ends the logon and wipes the images, with the key in them, but keeps the reader open. Images and
// read copies become equal, so a write_card_data right after it finds no difference and writes
// nothing. Apart from the destructor, callers hold the session mutex.
void VXLX_smartcard_token::clear_session() noexcept {
    logged_on_.store(0);
    logged_on_user_.store(0);
    last_change_time_ = 0;
    vxlx::secure_zero(public_image_.data(), public_image_.size());
    vxlx::secure_zero(private_image_.data(), private_image_.size());
    vxlx::secure_zero(public_read_.data(), public_read_.size());
    vxlx::secure_zero(private_read_.data(), private_read_.size());
}

void VXLX_smartcard_token::set_logged_on(DWORD user_id) {
    // The id is stored before the flag. on_event reads the flag first and without the mutex, so
    // once it sees a logon the matching id is already there.
    logged_on_user_.store(user_id);
    logged_on_.store(1);
}

// --- slots 1-20 ---

DWORD VXLX_smartcard_token::get_type() { return token_type_; }

DWORD VXLX_smartcard_token::get_capabilities() {
    DWORD capabilities = VXLX_CARD_CAPABILITIES;
    if (capability_option()) capabilities |= VXLX_CARD_CAP_OPTION;
    if (can_change_password()) capabilities |= VXLX_CARD_CAP_CHANGE_PASSWORD;
    return capabilities;
}

const WCHAR* VXLX_smartcard_token::get_prompt_name() { return get_card_name(); }

const WCHAR* VXLX_smartcard_token::get_list_name() { return get_card_list_name(); }

void* VXLX_smartcard_token::get_icon(void* reserved) {
    if (reserved != nullptr) return nullptr;
    return VXLX_token_icon(*host_, reserved, get_module_handle(), get_icon_id());
}

INT VXLX_smartcard_token::get_max_password_length() { return get_max_pin_length(); }

DWORD VXLX_smartcard_token::get_password_history_size() {
    // Signed 64-bit arithmetic, so a private file smaller than its fixed part gives a negative
    // number and returns 0 instead of wrapping. With 368 bytes left, a limit of 8 gives 46 entries
    // and no limit gives 368 / 40 = 9.
    const long long history = 32ll * get_private_record_count() - VXLX_CARD_PRIVATE_FIXED;
    if (history <= 0) return 0;
    INT entry = get_max_password_length();
    // Only -1 is documented; a zero or other negative limit would divide by
    // nothing, so it counts as no limit too.
    if (entry <= 0) entry = history_entry_without_limit;
    return DWORD(history / entry);
}

DWORD VXLX_smartcard_token::get_limits() { return get_card_limits(); }

const WCHAR* VXLX_smartcard_token::get_default_password() { return get_card_default_password(); }

INT VXLX_smartcard_token::find_token(DWORD flags) {
    session_hold hold(*this);
    // scan_all is true, so neither a reader name nor the list of unusable readers narrows the
    // search; flags go on to accept_card. A success leaves the reader open for later calls.
    return scan(flags, true, nullptr) ? 1 : 0;
}

INT VXLX_smartcard_token::get_availability() { return 0; }

void VXLX_smartcard_token::reserved_slot_13(DWORD) {}

void VXLX_smartcard_token::reserved_slot_17(DWORD, DWORD, DWORD) {}

DWORD VXLX_smartcard_token::get_event_mask() { return VXLX_CARD_INSERTED | VXLX_CARD_REMOVED; }

// Once this returns, no other thread is still inside the old sink, so the caller may destroy it.
void VXLX_smartcard_token::set_event_sink(DWORD mask, VXLX_event_sink* sink) {
    std::unique_lock lock(sink_mutex_);
    // Mask and sink are replaced before the wait, so a forward that starts meanwhile already uses
    // the new ones.
    event_mask_ = mask;
    event_sink_ = sink;
    const std::thread::id me = std::this_thread::get_id();
    // Forwards on the calling thread are not waited for: a sink that changes the registration from
    // inside its own on_event would otherwise wait for itself.
    forwards_done_.wait(lock, [&] {
        return std::all_of(forwarding_.begin(), forwarding_.end(),
                           [&](std::thread::id id) { return id == me; });
    });
}

INT VXLX_smartcard_token::control(DWORD code, void* in, DWORD in_size, void* out,
                                  DWORD* out_size) {
    session_hold hold(*this);
    if (code == VXLX_CARD_CTL_GET_READER_NAME) {
        if (reader_ == nullptr || out == nullptr || out_size == nullptr) return 0;
        const char* name = reader_->get_name();
        const std::size_t length = name ? std::strlen(name) : 0;
        // The terminator needs a byte too: an 8-character name takes a buffer of 9. On success
        // out_size is set to the length without the terminator; when the buffer is too small it is
        // left as it was.
        if (length >= *out_size) return 0;
        std::memcpy(out, name ? name : "", length + 1);
        *out_size = DWORD(length);
        return 1;
    }
    if (code == VXLX_CARD_CTL_CHOOSE_READER) {
        if (in_size != 0 && in != nullptr) {
            // Zero-filled and copied up to the last byte but one, so the name is terminated even
            // when the caller's bytes are not; longer input is cut.
            char name[VXRDR_NAME_CHARS] = {};
            std::memcpy(name, in, std::min<std::size_t>(in_size, sizeof name - 1));
            try {
                // Prompting is off, so a name that matches nothing fails at once. The scan gives
                // back a reader that does not match, so asking for an unknown name also closes the
                // one now open.
                connect_reader(0, 1, name);
            } catch (...) {
                // The answer is whether a reader is open, whatever the scan met.
            }
        }
        return reader_ != nullptr ? 1 : 0;
    }
    return 0;
}

// --- the transport ---

DWORD VXLX_smartcard_token::check_status(DWORD status_word) {
    switch (status_word) {
    case 0x9000: return status_word;
    case 0x6982: VXLX_throw(VXLX_CARD_E_SECURITY);
    case 0x6983: VXLX_throw(VXLX_CARD_E_REFUSED);
    case 0x6A82:
    case 0x6A83: VXLX_throw(VXLX_CARD_E_NOT_FOUND);
    default: break;
    }
    // The low byte varies for this status: 0x63C2 masks to 0x6300 and counts as a wrong PIN.
    if ((status_word & 0xFF00) == 0x6300) VXLX_throw(VXLX_CARD_E_WRONG_PIN);
    VXLX_throw(VXLX_CARD_E_UNKNOWN_STATUS);
}

// For commands where just the status matters. The status is returned unjudged, for the caller to
// pass to check_status, and the answer buffer is wiped on both ways out.
DWORD VXLX_smartcard_token::send_apdu(const BYTE* command, DWORD length) {
    std::array<BYTE, apdu_answer_size> answer;
    DWORD status = 0;
    try {
        transmit_apdu(command, length, answer.data(), DWORD(answer.size()), &status);
    } catch (...) {
        vxlx::secure_zero(answer.data(), answer.size());
        throw;
    }
    vxlx::secure_zero(answer.data(), answer.size());
    return status;
}

// Returns the status and drops the data length, so the caller must know how much of the answer to
// expect.
DWORD VXLX_smartcard_token::exchange_apdu(const BYTE* command, DWORD length, BYTE* answer,
                                          DWORD size) {
    DWORD status = 0;
    transmit_apdu(command, length, answer, size, &status);
    return status;
}

DWORD VXLX_smartcard_token::transmit_apdu(const BYTE* command, DWORD length, BYTE* answer,
                                          DWORD size, DWORD* status_word) {
    session_hold hold(*this);
    if (reader_ == nullptr) VXLX_throw(VXLX_CARD_E_NO_CARD);
    // The reader takes a 16-bit length; a larger one would be cut by the conversion below and send
    // part of the command.
    if (command == nullptr || length > 0xFFFF) VXLX_throw(VXLX_CARD_E_UNKNOWN_STATUS);
    // Without an answer buffer the room is 0, so the call ends in the short-answer error: the
    // status word always needs two bytes of room.
    const WORD room = answer == nullptr ? 0 : WORD(std::min<DWORD>(size, 0xFFFF));
    // A reader claiming more than the room cannot have written it.
    const DWORD received = std::min<DWORD>(reader_->transmit(command, WORD(length), answer, room),
                                           room);
    // Also keeps the two indexes below from going under zero.
    if (received < 2) VXLX_throw(VXLX_CARD_E_SHORT_ANSWER);
    if (status_word != nullptr) {
        *status_word = DWORD(answer[received - 2]) << 8 | answer[received - 1];
    }
    // Data bytes only. The status word stays in the buffer behind them: an answer of 10 bytes
    // returns 8.
    return received - 2;
}

// --- the reader session ---

bool VXLX_smartcard_token::is_reader_usable(const char* reader_name) {
    // A reader without a name passes, and the match is case-sensitive, unlike the comparison with
    // a chosen name.
    return reader_name == nullptr || std::strstr(reader_name, unusable_reader) == nullptr;
}

bool VXLX_smartcard_token::try_reader(VXRDR_reader* reader, DWORD value, bool scan_all,
                                      const char* name) {
    try {
        const DWORD protocol = get_protocol();
        std::array<WCHAR, atr_text_chars> atr{};
        if (!scan_all) {
            const char* reader_name = reader->get_name();
            if (reader_name == nullptr) reader_name = "";
            // A reader asked for by name is taken even if its name is on the unusable side; that
            // test applies just when no name is given.
            const bool match = name != nullptr ? same_name(name, reader_name)
                                               : is_reader_usable(reader_name);
            if (!match) return false;
        }
        reader->set_option(VXRDR_OPTION_PROTOCOL, &protocol, sizeof protocol);
        if (!reader->get_card_status(atr.data()) || !accept_card(atr.data(), value)) return false;
        reader->set_event_sink(VXLX_CARD_INSERTED | VXLX_CARD_REMOVED, this, 0);
        // Set last, after the event sink is accepted. If any step before it throws, reader_ does
        // not take the new candidate and the scan gives it back.
        reader_ = reader;
        return true;
    } catch (...) {
        return false;  // an error of one reader only moves the scan on
    }
}

// Tries the reader already open first, then the host's readers from index 0, and stops at the
// first that accepts. Each rejected one is given back, so a false result leaves no reader open.
bool VXLX_smartcard_token::scan(DWORD value, bool scan_all, const char* name) {
    DWORD index = 0;
    for (VXRDR_reader* candidate = reader_;;) {
        if (candidate == nullptr) candidate = host_->get_reader(VXRDR_CLASS_PCSC, index++);
        if (candidate == nullptr) return false;
        if (try_reader(candidate, value, scan_all, name)) return true;
        // The open reader still has this token as its sink, which must be removed before the
        // reader is given back.
        if (candidate == reader_) {
            try {
                reader_->set_event_sink(0, nullptr, 0);
            } catch (...) {
            }
        }
        give_back(candidate);
        candidate = nullptr;
    }
}

// Repeats the scan after each insert prompt until a card is accepted or the user cancels. user_id
// goes to accept_card as its value. The session stays held while the prompt is shown.
void VXLX_smartcard_token::connect_reader(DWORD user_id, DWORD no_prompt,
                                          const char* reader_name) {
    session_hold hold(*this);
    for (;;) {
        if (scan(user_id, false, reader_name)) return;
        if (no_prompt) VXLX_throw(VXLX_CARD_E_NO_CARD);
        if (host_->token_insert_prompt(get_prompt_name(), nullptr, 0, nullptr) ==
            VXLX_PROMPT_CANCEL) {
            VXLX_throw(E_VX_GEN_USER_ABORTED);
        }
    }
}

// --- the card files ---

std::pair<DWORD, DWORD> VXLX_smartcard_token::record_counts() {
    const DWORD public_records = get_public_record_count();
    const DWORD private_records = get_private_record_count();
    // The counts come from the card class, so they are tested before they are used as loop limits
    // over fixed-size images.
    if (public_records > max_public_records || private_records > max_private_records) {
        VXLX_throw(VXLX_CARD_E_UNKNOWN_STATUS);
    }
    return {public_records, private_records};
}

// Fills the images from the card and keeps a copy of each as the baseline for write_card_data.
// Without with_private the private image and its baseline stay as they were.
void VXLX_smartcard_token::read_card_data(DWORD with_private) {
    session_hold hold(*this);
    const auto [public_records, private_records] = record_counts();
    select_public_file();
    for (DWORD i = 0; i < public_records; ++i) {
        read_record(i, public_image_.data() + VXLX_CARD_RECORD_SIZE * i);
    }
    // Taken after the last record, so a read that throws partway does not leave a half-read file
    // as the baseline.
    public_read_ = public_image_;
    if (!with_private) return;
    select_private_file();
    for (DWORD i = 0; i < private_records; ++i) {
        read_record(i, private_image_.data() + VXLX_CARD_RECORD_SIZE * i);
    }
    private_read_ = private_image_;
}

// Writes the records that differ from what was last read, public file first. The baseline is not
// moved here, so a second call without a read in between writes the same records again.
void VXLX_smartcard_token::write_card_data(DWORD with_private) {
    session_hold hold(*this);
    const auto [public_records, private_records] = record_counts();
    const auto write_file = [&](const BYTE* image, const BYTE* read, DWORD records,
                                void (VXLX_smartcard_token::*select)()) {
        const std::size_t size = VXLX_CARD_RECORD_SIZE * records;
        // An unchanged file is not even selected, which leaves the card's current file as it was.
        if (std::memcmp(image, read, size) == 0) return;
        (this->*select)();
        for (DWORD i = 0; i < records; ++i) {
            const std::size_t at = VXLX_CARD_RECORD_SIZE * i;
            if (std::memcmp(image + at, read + at, VXLX_CARD_RECORD_SIZE) != 0) {
                write_record(i, image + at);
            }
        }
    };
    write_file(public_image_.data(), public_read_.data(), public_records,
               &VXLX_smartcard_token::select_public_file);
    if (with_private) {
        write_file(private_image_.data(), private_read_.data(), private_records,
                   &VXLX_smartcard_token::select_private_file);
    }
}

// Judges the image, not the card, so read_card_data has to run first; a wiped image has no marker
// and counts as not formatted. A user_id of 0 skips the test for the bound user.
void VXLX_smartcard_token::check_card_state(DWORD user_id) {
    session_hold hold(*this);
    namespace at = vxlx_card_public;
    const BYTE state = public_image_[at::state];
    // Tested before the marker and state below, since that test would report a locked card as not
    // formatted.
    if (state == VXLX_CARD_STATE_LOCKED) VXLX_throw(VXLX_CARD_E_LOCKED);
    if (public_image_[at::marker] != VXLX_CARD_FORMAT_MARKER || state != VXLX_CARD_STATE_ACTIVE) {
        VXLX_throw(VXLX_CARD_E_NOT_FORMATTED);
    }
    // The bound id reaches into the second record: a one-record card has none.
    if (user_id != 0 && record_counts().first >= 2 &&
        (public_image_[at::card_flags] & VXLX_CARD_FLAG_BOUND) != 0 &&
        VXLX_card_u32(public_image_.data() + at::bound_user) != user_id) {
        VXLX_throw(VXLX_CARD_E_OTHER_USER);
    }
}

void VXLX_smartcard_token::reserved_slot_57(DWORD) {}

void VXLX_smartcard_token::store_password_policy(VXTOK_user* user) {
    if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
    // Indexed by item number, 1 to 12. Item 8 is not asked for, and each value is cut to its low
    // byte, so 0x1F5 becomes 0xF5.
    std::array<BYTE, 13> item{};
    for (const DWORD n : {1, 4, 5, 7, 6, 3, 2, 9, 10, 11, 12}) {
        item[n] = BYTE(user->get_config_item(n));
    }
    // Three words: {5, 7, 0, 6}, {3, 2, 1, card flags (0 until enrolment sets them)},
    // {9, 10, 11, 12}.
    const BYTE words[12] = {item[5], item[7], 0, item[6], item[3], item[2],
                            item[1], 0,       item[9], item[10], item[11], item[12]};
    // Taken after the user has answered, so the user's code is not called under a hold taken here.
    // Just the images change; write_card_data carries them to the card.
    session_hold hold(*this);
    std::memcpy(public_image_.data() + vxlx_card_public::policy, words, sizeof words);
    std::memcpy(private_image_.data() + 4, words, sizeof words);
}

void VXLX_smartcard_token::reset_session() {
    session_hold hold(*this);
    clear_session();
}

// --- card events ---

INT VXLX_smartcard_token::on_event(DWORD code, const void* data, DWORD size) {
    if (code != VXRDR_EVENT_CARD || size != sizeof(VXRDR_card_event) || data == nullptr) return 0;
    VXRDR_card_event event;
    // Copied out because a plain data pointer promises no alignment for the struct.
    std::memcpy(&event, data, sizeof event);
    VXTOK_card_event forwarded{};
    forwarded.event_bits = event.event_bits;
    forwarded.token_type = token_type_;
    // Read before the removal is handled, so the sink still learns whose card was pulled; without
    // a logon the id is 0.
    forwarded.user_id = logged_on_.load() ? logged_on_user_.load() : 0;
    forward(forwarded);
    if (event.event_bits & VXLX_CARD_REMOVED) {
        // Set after the forward and before settle_removal, which does nothing unless the flag is
        // up.
        removed_.store(true);
        settle_removal();
    }
    return 0;
}

// Calls the sink without holding sink_mutex_, so the sink may call back into set_event_sink. Bits
// outside the mask are removed first, and an event with none left is dropped.
void VXLX_smartcard_token::forward(const VXTOK_card_event& event) {
    std::unique_lock lock(sink_mutex_);
    VXTOK_card_event masked = event;
    masked.event_bits &= event_mask_;
    VXLX_event_sink* const sink = event_sink_;
    if (sink == nullptr || masked.event_bits == 0) return;
    const std::thread::id me = std::this_thread::get_id();
    // Entered before the mutex is released, so a set_event_sink on another thread sees this call
    // and waits for it.
    forwarding_.push_back(me);
    lock.unlock();
    try {
        sink->on_event(VXTOK_EVENT_CARD, &masked, sizeof masked);
    } catch (...) {
        // The monitor thread has no one to tell.
    }
    lock.lock();
    // Removes one entry, not all of this thread's: a nested forward on the same thread has its
    // own.
    forwarding_.erase(std::find(forwarding_.begin(), forwarding_.end(), me));
    forwards_done_.notify_all();
}
