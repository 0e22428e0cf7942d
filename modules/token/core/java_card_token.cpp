// The Java Card token: its APDUs, the PIN policy and PIN checks, record and
// buffer reads, and logon_with_pin, the card factor of the token's logon.

#include "core/java_card_token.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/key_container.h"
#include "core/pin_block.h"
#include "core/token_data.h"
#include "core/token_module_state.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"
#include "vxlx/secure.h"
#include "vxlx/token_user.h"
#include "win32/time.h"

namespace {

constexpr WCHAR card_name[] = u"LX Guardwell Java Card";
constexpr BYTE public_applet = 0x82, private_applet = 0x81;
constexpr DWORD sw_ok = 0x9000;
// The longest short-form answer: 256 data bytes and the two status bytes.
constexpr std::size_t answer_size = 256 + 2;
constexpr std::size_t identity_bytes = 2048;
constexpr std::size_t wide_name_bytes = 1024;
// Five retries after the first attempt, so up to six attempts with five pauses of a second between
// them.
constexpr int connect_retries = 5;
constexpr DWORD retry_pause_ms = 1000;
constexpr DWORD default_minimum = 4, default_maximum = 25, default_block = 8;
// The block length is taken from byte 19, so an answer has to have at least 20 bytes.
constexpr std::size_t policy_answer_bytes = 20;
constexpr DWORD level_card = 0x200;

const BYTE select_card_manager_apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0,
                                         0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const BYTE select_pin_applet_apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0,
                                       0x00, 0x00, 0x00, 0x79, 0x03, 0x00};

// A null text counts as empty, so callers need no check of their own.
std::size_t text_length(const WCHAR* text) {
    std::size_t n = 0;
    while (text != nullptr && text[n] != 0) ++n;
    return n;
}

// PINs beyond what a block takes never reach the card.
void refuse_overlong(const WCHAR* pin) {
    std::size_t n = 0;
    while (pin != nullptr && pin[n] != 0) {
        // Counting stops one character past the limit, so a very long text is not walked to its
        // end.
        if (++n > VXLX_PIN_MAX_CHARACTERS) VXLX_throw(VXLX_CARD_E_PIN_TOO_LONG);
    }
}

// Fills in a READ BUFFER and returns its length. The offset goes high byte first, 0x0220 as 02 20,
// and is cut to 16 bits, so callers must stay below 0x10000.
DWORD read_buffer_apdu(DWORD offset, BYTE type, BYTE count, BYTE (&apdu)[7]) {
    const BYTE bytes[7] = {0x00, 0x52, BYTE(offset >> 8), BYTE(offset), 0x02, type, count};
    std::memcpy(apdu, bytes, sizeof apdu);
    return sizeof apdu;
}

}  // namespace

VXLX_java_card_token::VXLX_java_card_token(VXTOK_host* host, DWORD token_type)
    : VXLX_smartcard_token(host, token_type), tracer_(host) {}

HMODULE VXLX_java_card_token::get_module_handle() { return VXLX_token_module().module; }

const WCHAR* VXLX_java_card_token::get_card_name() { return card_name; }

const WCHAR* VXLX_java_card_token::get_card_list_name() { return card_name; }

// Looks the PIN up again at each call. The text lives in the token and is overwritten by the next
// call.
const WCHAR* VXLX_java_card_token::get_card_default_password() {
    read_default_card_pin(default_pin_);
    return default_pin_;
}

// --- selection ---

DWORD VXLX_java_card_token::select_applet(BYTE n) {
    // The two files are applets whose names differ in the last byte alone, which is n.
    const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, n};
    return send_apdu(apdu, sizeof apdu);
}

DWORD VXLX_java_card_token::select_card_manager() {
    return send_apdu(select_card_manager_apdu, sizeof select_card_manager_apdu);
}

void VXLX_java_card_token::select_public_file() {
    check_status(select_applet(public_applet));
    // Set after check_status has returned, so a select that it ends with an exception leaves the
    // old value in place.
    selected_file_ = 0;
}

void VXLX_java_card_token::select_private_file() {
    check_status(select_applet(private_applet));
    selected_file_ = 1;
}

void VXLX_java_card_token::select_card() { check_status(select_card_manager()); }

void VXLX_java_card_token::begin_personalisation(const BYTE*, const WCHAR*) { select_card(); }

void VXLX_java_card_token::write_record(DWORD, const BYTE*) { VXLX_throw(VXLX_CARD_E_NOT_SUPPORTED); }
void VXLX_java_card_token::reset_pin(const BYTE*, const WCHAR*) { VXLX_throw(VXLX_CARD_E_NOT_SUPPORTED); }
void VXLX_java_card_token::reserved_slot_44() { VXLX_throw(VXLX_CARD_E_NOT_SUPPORTED); }
void VXLX_java_card_token::finish_personalisation(const BYTE*) {
    VXLX_throw(VXLX_CARD_E_NOT_SUPPORTED);
}

DWORD VXLX_java_card_token::check_status(DWORD status_word) {
    // 61xx is a success that says xx answer bytes are waiting, so it is passed on before the base
    // class judges the status.
    if ((status_word >> 8) == 0x61) return status_word;
    return VXLX_smartcard_token::check_status(status_word);
}

// Turns a status word into the token's error code, 0 for success. It also has a side effect: a
// 63xx answer updates tries_left_.
DWORD VXLX_java_card_token::map_status_word(DWORD status_word) {
    switch (status_word >> 8) {
    case 0x90: return status_word == sw_ok ? 0 : VXLX_CARD_E_UNKNOWN_STATUS;
    case 0x61: return 0;
    case 0x69: return VXLX_CARD_E_REFUSED;
    case 0x63:
        // The low three bits hold the remaining tries: 63C2 leaves 2.
        tries_left_ = INT(status_word & 7);
        return VXLX_CARD_E_WRONG_PIN;
    default: break;
    }
    if (status_word == 0x6A83) return VXLX_CARD_E_NOT_FOUND;
    if (status_word == 0x6A80) return VXLX_CARD_E_WRONG_DATA;
    return VXLX_CARD_E_UNKNOWN_STATUS;
}

// --- reads ---

DWORD VXLX_java_card_token::read_record(DWORD index, BYTE* out) {
    BYTE apdu[7];
    // Building the command is the length argument of the call, so apdu is filled before send_apdu
    // runs.
    DWORD status = send_apdu(apdu, read_buffer_apdu(32 * index, VXLX_BUFFER_VALUES, 32, apdu));
    // Cleared before the status is looked at, so the caller gets zeros and not old bytes when the
    // card gives nothing or too little.
    std::memset(out, 0, VXLX_CARD_RECORD_SIZE);
    if (status != 0x6120) {
        // A record the card does not give reads as zeros (only the failure
        // count of the public record is looked at).
        tracer_.trace(level_card, "card record %u unread (status %04X): zeros\n", unsigned(index),
                      unsigned(status));
        return status;
    }
    // The read itself answers only 6120, 32 bytes waiting; GET RESPONSE then fetches them, and its
    // status replaces the first one.
    const BYTE get_response[] = {0x00, 0xC0, 0x00, 0x00, 32};
    std::array<BYTE, answer_size> answer{};
    DWORD length = 0;
    length = transmit_apdu(get_response, sizeof get_response, answer.data(), DWORD(answer.size()),
                           &status);
    std::memcpy(out, answer.data(), std::min<DWORD>(length, VXLX_CARD_RECORD_SIZE));
    vxlx::secure_zero(answer.data(), answer.size());
    return status;
}

// Serves the directory reader. A status other than 61xx gives 0 bytes and leaves out untouched,
// which the reader relies on for its zeros.
DWORD VXLX_java_card_token::read_card_file(DWORD offset, BYTE* out, DWORD count, BYTE type) {
    BYTE apdu[7];
    count = std::min<DWORD>(count, 0xFF);  // the command's count is one byte
    const DWORD status = send_apdu(apdu, read_buffer_apdu(offset, type, BYTE(count), apdu));
    if ((status >> 8) != 0x61) return 0;
    // The low byte is the number of bytes waiting, with 0 standing for 256. Sent back as the
    // expected length, 0 means 256 as well.
    const BYTE wanted = BYTE(status);
    const BYTE get_response[] = {0x00, 0xC0, 0x00, 0x00, wanted};
    std::array<BYTE, answer_size> answer{};
    // Cut to count as well as to the announced length, so a card that offers more than was asked
    // for cannot overrun out.
    const DWORD length = std::min<DWORD>(
        transmit_apdu(get_response, sizeof get_response, answer.data(), DWORD(answer.size()), nullptr),
        std::min<DWORD>(wanted == 0 ? 256 : wanted, count));
    std::memcpy(out, answer.data(), length);
    vxlx::secure_zero(answer.data(), answer.size());
    return length;
}

// --- PINs ---

DWORD VXLX_java_card_token::get_pin_policy(DWORD* minimum, DWORD* maximum, DWORD* block_length) {
    if (minimum == nullptr || maximum == nullptr || block_length == nullptr) {
        return VXLX_CARD_E_UNKNOWN_STATUS;
    }
    // The first query leaves the expected length at 0. A card that insists on the exact one
    // answers 6Cxx, and the query is repeated with xx: 6C14 asks again for 20 bytes.
    BYTE query[] = {0x00, 0x56, 0x00, 0x00, 0x00};
    std::array<BYTE, answer_size> answer{};
    DWORD length = 0, status = 0;
    length = transmit_apdu(query, sizeof query, answer.data(), DWORD(answer.size()), &status);
    if ((status >> 8) == 0x6C) {
        query[4] = BYTE(status);
        length = transmit_apdu(query, sizeof query, answer.data(), DWORD(answer.size()), &status);
    }
    // A short answer gives the defaults, never bytes of an earlier one.
    if (status == sw_ok && length >= policy_answer_bytes) {
        *minimum = answer[5];
        *maximum = answer[6];
        *block_length = answer[19];
    } else {
        *minimum = default_minimum;
        *maximum = default_maximum;
        *block_length = default_block;
    }
    // A card without a usable policy is no error: the caller goes on with 4, 25 and 8. Only a null
    // argument gives a code.
    return 0;
}

DWORD VXLX_java_card_token::send_verify(const WCHAR* pin, DWORD, DWORD, DWORD) {
    // An empty PIN is turned down before a command is sent, so it costs none of the card's tries.
    if (text_length(pin) == 0) return VXLX_CARD_E_UNKNOWN_STATUS;
    BYTE command[5 + VXLX_PIN_BLOCK_SIZE] = {0x80, 0x20, 0x00, 0x00};
    const DWORD block = make_pin_block(host(), pin, command + 5);
    DWORD status = 0;
    try {
        // The data length is what make_pin_block returned, and the command sent is that block plus
        // the five header bytes.
        command[4] = BYTE(block);
        status = send_apdu(command, 5 + block);
    } catch (...) {
        // The block is derived from the PIN, so it is wiped on the failing path as well as after a
        // normal send.
        vxlx::secure_zero(command, sizeof command);
        throw;
    }
    vxlx::secure_zero(command, sizeof command);
    return status == sw_ok ? 0 : map_status_word(status);
}

void VXLX_java_card_token::select_pin_applet() {
    std::array<BYTE, answer_size> answer{};
    const DWORD status = exchange_apdu(select_pin_applet_apdu, sizeof select_pin_applet_apdu,
                                       answer.data(), DWORD(answer.size()));
    // 610D is also a success, with 13 answer bytes waiting that are not fetched.
    if (status != 0x610D && status != sw_ok) VXLX_throw(VXLX_CARD_E_NOT_FOUND);
}

// The order matters: the policy is asked of the PIN applet, the check is made in the private
// applet. On success the private applet stays selected, which parse_card_directory needs.
void VXLX_java_card_token::verify_pin(const WCHAR* pin) {
    session_hold hold(*this);
    // Runs before the first command, so an overlong PIN cannot use up a try.
    refuse_overlong(pin);
    select_pin_applet();
    pin_policy policy{};
    if (const DWORD code = get_pin_policy(&policy.minimum, &policy.maximum, &policy.block_length)) {
        VXLX_throw(code);
    }
    select_private_file();
    if (const DWORD code = send_verify(pin, policy.minimum, policy.maximum, policy.block_length)) {
        VXLX_throw(code);
    }
}

void VXLX_java_card_token::change_pin(const WCHAR* old_pin, const WCHAR* new_pin) {
    // verify_pin takes a hold of its own at the end, so holds are nested here.
    session_hold hold(*this);
    refuse_overlong(old_pin);
    refuse_overlong(new_pin);
    select_pin_applet();
    pin_policy policy{};
    if (const DWORD code = get_pin_policy(&policy.minimum, &policy.maximum, &policy.block_length)) {
        VXLX_throw(code);
    }
    const std::size_t old_length = text_length(old_pin), new_length = text_length(new_pin);
    // The shorter of the two PINs decides: with a minimum of 4, "1234" and "123" are refused as
    // too short. The line below does the same with the longer one and the maximum. A null PIN
    // counts as length 0.
    if (std::min(old_length, new_length) < policy.minimum) VXLX_throw(VXLX_CARD_E_PIN_TOO_SHORT);
    if (std::max(old_length, new_length) > policy.maximum) VXLX_throw(VXLX_CARD_E_PIN_TOO_LONG);
    if (policy.block_length == 0) VXLX_throw(VXLX_CARD_E_UNKNOWN_STATUS);
    // The old PIN has to pass before the change is sent; a wrong one ends here with its own code
    // and with tries_left_ updated.
    if (const DWORD code = send_verify(old_pin, policy.minimum, policy.maximum, policy.block_length)) {
        VXLX_throw(code);
    }
    // The data is two blocks of fixed size, the old PIN's first and the new one's directly behind
    // it.
    BYTE command[5 + 2 * VXLX_PIN_BLOCK_SIZE] = {0x00, 0x24, 0x01, 0x00, 2 * VXLX_PIN_BLOCK_SIZE};
    std::array<BYTE, answer_size> answer{};
    DWORD status = 0;
    try {
        make_pin_block(host(), old_pin, command + 5);
        make_pin_block(host(), new_pin, command + 5 + VXLX_PIN_BLOCK_SIZE);
        status = exchange_apdu(command, sizeof command, answer.data(), DWORD(answer.size()));
    } catch (...) {
        vxlx::secure_zero(command, sizeof command);
        throw;
    }
    vxlx::secure_zero(command, sizeof command);
    if (const DWORD code = map_status_word(status)) VXLX_throw(code);
    // Proves that the card now takes the new PIN, and leaves the private applet selected.
    verify_pin(new_pin);
}

// --- the card factor ---

void VXLX_java_card_token::connect_with_retries(VXTOK_user* user, bool retry, bool no_prompt) {
    const DWORD user_id = user->get_id();
    for (int attempt = 0;; ++attempt) {
        try {
            connect_reader(user_id, no_prompt ? 1 : 0, nullptr);
            return;
        } catch (const VXLX_error& error) {
            // Only a missing card is worth waiting for; other errors go straight to the caller, as
            // does the last failed attempt or a first one without retry.
            if (error.code() != VXLX_CARD_E_NO_CARD || !retry || attempt == connect_retries) throw;
        }
        Sleep(retry_pause_ms);
    }
}

// Compares the user's SID text with the name in the card's first user record. Every mismatch, and
// every text that cannot be compared, gives the same code, so the caller learns only that the card
// is not this user's.
void VXLX_java_card_token::check_identity(VXTOK_user* user, const VXLX_card_directory& directory) {
    vxlx::SecureBytes identity(identity_bytes, 0);
    VXTOK_attribute_request request{VXLX_USER_SID_TEXT_ATTRIBUTE, DWORD(identity.size()),
                                    identity.data()};
    if (user->control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0) != 1) {
        VXLX_throw(VXLX_CARD_E_NOT_USERS_CARD);
    }
    // The SID text, terminated within the bytes read.
    const std::size_t read = std::min<std::size_t>(request.size, identity.size()) / 2;
    const auto* sid = reinterpret_cast<const WCHAR*>(identity.data());
    const std::size_t sid_length = std::find(sid, sid + read, u'\0') - sid;
    // A length equal to read means that no terminator was found; such a text may be cut off and is
    // not compared.
    if (sid_length == 0 || sid_length == read || directory.users.empty()) {
        VXLX_throw(VXLX_CARD_E_NOT_USERS_CARD);
    }
    // The record's name, terminated within its 128 bytes, widened.
    const auto& name = directory.users.front().name;
    // to_wide gets only a pointer, so the terminator has to be known to lie within the record
    // before the call.
    if (std::find(name.begin(), name.end(), 0) == name.end()) VXLX_throw(VXLX_CARD_E_NOT_USERS_CARD);
    WCHAR wide[wide_name_bytes / sizeof(WCHAR)] = {};
    host()->to_wide(reinterpret_cast<const char*>(name.data()), wide, sizeof wide);
    wide[std::size(wide) - 1] = 0;
    // Equal lengths come first, so a SID that merely begins with the other one does not match. The
    // comparison is exact, case included.
    if (text_length(wide) != sid_length || std::memcmp(wide, sid, sid_length * sizeof(WCHAR)) != 0) {
        VXLX_throw(VXLX_CARD_E_NOT_USERS_CARD);
    }
}

// Reports through the returned code, 0 for success, and lets no exception out. The inner block
// does the logon, the clean-up follows while the session is still held, and the outer block
// catches what fails before the logon starts.
DWORD VXLX_java_card_token::logon_with_pin(VXTOK_user* user, const WCHAR* pin,
                                           VXLX_auth_data& key, bool retry, bool no_prompt,
                                           VXLX_token_data& record) {
    DWORD result = 0;
    bool began = false, verifying = false;
    // To be called from inside a catch block only: it throws the current exception again to sort
    // it by type, and without one the program would end.
    const auto catch_first = [&]() {
        try {
            throw;
        } catch (const VXLX_error& error) {
            result = error.code();
        } catch (const std::bad_alloc&) {
            result = VXLX_ERROR_OUT_OF_MEMORY;
        } catch (...) {
            result = VXLX_CARD_E_UNKNOWN_STATUS;
        }
    };
    try {
        // Emptied first, so a logon that fails early does not leave an earlier key with the
        // caller.
        key.clear();
        session_hold hold(*this);
        try {
            if (user == nullptr) VXLX_throw(VXTOK_E_BAD_REQUEST);
            connect_with_retries(user, retry, no_prompt);
            reader()->begin_transaction();
            // Set after begin_transaction has returned, so the clean-up ends only a transaction
            // that was begun.
            began = true;
            select_card();
            read_card_data(0);
            // Set before the check, so a refused PIN also reaches the write-back below.
            verifying = true;
            verify_pin(pin);
            const VXLX_card_directory directory = parse_card_directory(*this);
            // The identity check comes before any key is taken from the card, and it also makes
            // sure that there is a first user record for the lines below.
            check_identity(user, directory);
            read_card_data(1);
            // The failure count goes back to 0 after the full read, so the
            // read does not undo it before the write-back (which this card
            // refuses; the refusal is ignored below).
            public_image()[vxlx_card_public::failures] = 0;
            // The same record whose name was just compared, so the key belongs to the SID that
            // matched.
            const vxlx::SecureBytes& data = directory.users.front().data;
            const VXLX_key_container container(host(), data.data(), DWORD(data.size()), false);
            const vxlx::SecureBytes card_key = container.get_key();
            key.set_data(card_key.data(), DWORD(card_key.size()));
            record.set_part2(data);
        } catch (...) {
            catch_first();
        }
        // Clean-up never replaces the first error.
        if (verifying) {
            // Each clean-up step has its own try block, so a failed write-back still lets the
            // transaction end, and the write happens inside that transaction.
            try {
                write_card_data(logged_on() ? 1 : 0);
            } catch (...) {
            }
        }
        if (began) {
            try {
                reader()->end_transaction();
            } catch (...) {
            }
        }
    } catch (...) {
        // Reached when clearing the key or taking the session hold throws; nothing has been begun
        // by then, so there is nothing to undo.
        catch_first();
    }
    return result;
}
