// The reader object's calls on the callers' threads: its context and card
// connection, presence and status, options, transactions, power, reset and
// command exchange. The card monitor is card_monitor.cpp.

#include "pcsc_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "reader_errors.h"
#include "reader_names.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"

namespace {

// Room for an answer: the original request's 512 bytes less their header.
constexpr std::uint32_t answer_room = 504;
// ISO 7816 T=1 wants at least a case 2 header: CLA INS P1 P2 Le.
constexpr WORD t1_shortest_command = 5;

void write_hex(const std::uint8_t* bytes, std::uint32_t count, WCHAR* out) {
    constexpr char digits[] = "0123456789abcdef";
    for (std::uint32_t i = 0; i < count; ++i) {
        *out++ = static_cast<WCHAR>(digits[bytes[i] >> 4]);
        *out++ = static_cast<WCHAR>(digits[bytes[i] & 0x0F]);
    }
    *out = u'\0';
}

}  // namespace

VXRDR_pcsc_reader::VXRDR_pcsc_reader(VXRDR_host* host, VXLX_pcsc_api& api, const char* name)
    : host_(host), api_(api), full_name_(name ? name : "") {
    // The list and the library hand names on in 64-byte fields of at most
    // 63 characters: a name that fills one may have been cut.
    if (full_name_.size() >= VXRDR_NAME_FIELD_CHARS) {
        try {
            establish_context();
            std::optional<std::string> found =
                find_full_reader_name(full_name_, list_reader_names(api_, context_));
            if (!found) VXLX_throw(VXRDR_ERROR_NO_READER);
            full_name_ = std::move(*found);
        } catch (...) {
            release_context();
            throw;
        }
    }
    copy_name_field(full_name_, name_);
    const std::string display = full_name_ + " (PC/SC)";
    if (host_) host_->to_wide(display.c_str(), display_name_, sizeof display_name_);
}

VXRDR_pcsc_reader::~VXRDR_pcsc_reader() {
    stop_monitor();
    if (nesting_ > 0) {
        nesting_ = 1;
        try {
            end_transaction();
        } catch (...) {
            // The card goes with the reader object whatever PC/SC said.
        }
    }
    disconnect_card();
    release_context();
}

// --- context and connection ---

void VXRDR_pcsc_reader::establish_context() {
    if (context_ != 0) return;
    VXLX_scard_context context = 0;
    if (api_.establish_context(&context) != VXLX_SCARD_S_SUCCESS) VXLX_throw(VXRDR_ERROR_NO_CONTEXT);
    context_ = context;
}

void VXRDR_pcsc_reader::connect_card(std::uint32_t protocols) {
    disconnect_card();
    VXLX_scard_handle card = 0;
    std::uint32_t active = 0;
    check_scard_result(api_.connect(context_, full_name_.c_str(), VXLX_SCARD_SHARE_SHARED,
                                    protocols, &card, &active));
    card_ = card;
    active_protocol_ = active;
}

void VXRDR_pcsc_reader::disconnect_card(std::uint32_t disposition) noexcept {
    if (card_ == 0) return;
    api_.disconnect(card_, disposition);
    card_ = 0;
    active_protocol_ = 0;
}

void VXRDR_pcsc_reader::release_context() noexcept {
    if (context_ == 0) return;
    api_.release_context(context_);
    context_ = 0;
}

bool VXRDR_pcsc_reader::reader_listed() {
    const std::vector<std::string> names = list_reader_names(api_, context_);
    return std::any_of(names.begin(), names.end(),
                       [this](const std::string& listed) { return same_reader_name(listed, full_name_); });
}

// --- presence and status: 0 for every failure ---

INT VXRDR_pcsc_reader::is_reader_present() {
    try {
        establish_context();
        return reader_listed() ? 1 : 0;
    } catch (const VXLX_error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

INT VXRDR_pcsc_reader::get_card_status(WCHAR* atr_text) {
    try {
        establish_context();
        if (!reader_listed()) return 0;
        VXLX_scard_reader_state state;
        state.reader = full_name_.c_str();
        if (api_.get_status_change(context_, 1, &state, 1) != VXLX_SCARD_S_SUCCESS) return 0;
        if ((state.event_state & VXLX_SCARD_STATE_PRESENT) == 0) return 0;
        if (atr_text) {
            write_hex(state.atr,
                      std::min({state.atr_length, VXLX_SCARD_ATR_ROOM, VXRDR_ATR_TEXT_BYTES}),
                      atr_text);
        }
        return 1;
    } catch (const VXLX_error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void VXRDR_pcsc_reader::set_option(DWORD option, const void* value, DWORD size) {
    if (option != VXRDR_OPTION_PROTOCOL) return;
    std::uint32_t protocols = 0;
    if (!value || size != sizeof protocols) VXLX_throw(VXRDR_ERROR_INVALID);
    std::memcpy(&protocols, value, sizeof protocols);
    if (protocols < VXLX_SCARD_PROTOCOL_T0 || protocols > VXLX_SCARD_PROTOCOL_ANY)
        VXLX_throw(VXRDR_ERROR_INVALID);
    protocol_option_ = protocols;
}

// --- transactions ---

INT VXRDR_pcsc_reader::begin_transaction() {
    if (nesting_ == 0) {
        establish_context();
        connect_card(protocol_option_);
        if (const std::uint32_t result = api_.begin_transaction(card_); result != VXLX_SCARD_S_SUCCESS) {
            disconnect_card();
            check_scard_result(result);
        }
    }
    return ++nesting_;
}

void VXRDR_pcsc_reader::end_transaction() {
    if (nesting_ <= 0) return;
    if (--nesting_ > 0) return;
    // set_power and warm_reset may have dropped the card handle meanwhile.
    std::uint32_t result = VXLX_SCARD_S_SUCCESS;
    if (card_ != 0) result = api_.end_transaction(card_, VXLX_SCARD_LEAVE_CARD);
    disconnect_card();
    check_scard_result(result);
}

// --- power, reset, exchange ---

// A card handle of its own, dropped at the end also on failure (an open
// transaction's handle is dropped first, as connect_card does).
void VXRDR_pcsc_reader::set_power(BOOL on) {
    establish_context();
    connect_card(VXLX_SCARD_PROTOCOL_ANY);
    try {
        if (!on) {
            const std::uint32_t result = api_.disconnect(card_, VXLX_SCARD_UNPOWER_CARD);
            card_ = 0;
            active_protocol_ = 0;
            check_scard_result(result);
            return;
        }
        // The connect powered the card; a reconnect that unpowers it first
        // is the cold reset for a card PC/SC left unpowered.
        std::uint32_t state = 0, protocol = 0;
        std::uint8_t atr[VXLX_SCARD_STATUS_ATR_ROOM];
        std::uint32_t atr_length = sizeof atr;
        check_scard_result(api_.status(card_, &state, &protocol, atr, &atr_length));
        if ((state & VXLX_SCARD_POWERED) == 0) {
            check_scard_result(api_.reconnect(card_, VXLX_SCARD_SHARE_SHARED, VXLX_SCARD_PROTOCOL_ANY,
                                              VXLX_SCARD_UNPOWER_CARD, &active_protocol_));
        }
    } catch (...) {
        disconnect_card();
        throw;
    }
    disconnect_card();
}

DWORD VXRDR_pcsc_reader::warm_reset(BYTE* atr) {
    establish_context();
    connect_card(VXLX_SCARD_PROTOCOL_ANY);
    std::uint8_t answer[VXLX_SCARD_STATUS_ATR_ROOM];
    std::uint32_t length = sizeof answer;
    try {
        check_scard_result(api_.reconnect(card_, VXLX_SCARD_SHARE_SHARED, VXLX_SCARD_PROTOCOL_ANY,
                                          VXLX_SCARD_RESET_CARD, &active_protocol_));
        std::uint32_t state = 0, protocol = 0;
        check_scard_result(api_.status(card_, &state, &protocol, answer, &length));
    } catch (...) {
        disconnect_card();
        throw;
    }
    disconnect_card();
    length = std::min<std::uint32_t>(length, sizeof answer);
    if (atr) std::memcpy(atr, answer, length);
    return length;
}

DWORD VXRDR_pcsc_reader::transmit(const BYTE* command, WORD length, BYTE* answer,
                                  WORD answer_size) {
    if (answer) std::memset(answer, 0, answer_size);
    if (!command || length == 0 || length > VXRDR_COMMAND_MAX) VXLX_throw(VXRDR_ERROR_INVALID);
    // Commands go to the card a transaction connected; PC/SC would refuse
    // the missing handle the same way.
    if (card_ == 0) VXLX_throw(VXRDR_ERROR_INVALID);
    // A VERIFY carries the PIN and answers carry key material: both buffers
    // are wiped however the call ends.
    std::uint8_t request[VXRDR_COMMAND_MAX] = {};
    std::uint8_t reply[answer_room];
    struct Wipe {
        std::uint8_t (&request)[VXRDR_COMMAND_MAX];
        std::uint8_t (&reply)[answer_room];
        ~Wipe() {
            vxlx::secure_zero(request, sizeof request);
            vxlx::secure_zero(reply, sizeof reply);
        }
    } wipe{request, reply};
    std::memcpy(request, command, length);
    std::uint32_t sent = length;
    if (protocol_option_ == VXLX_SCARD_PROTOCOL_T1 && sent < t1_shortest_command) {
        request[4] = 0;
        sent = t1_shortest_command;
    }
    std::uint32_t received = sizeof reply;
    check_scard_result(api_.transmit(card_, active_protocol_, request, sent, reply, &received));
    received = std::min<std::uint32_t>(received, sizeof reply);
    if (received < 2) VXLX_throw(VXRDR_ERROR_COMMUNICATION);  // not even the status bytes
    const std::uint32_t copied = answer ? std::min<std::uint32_t>(received, answer_size) : 0;
    if (copied) std::memcpy(answer, reply, copied);
    return copied;
}
