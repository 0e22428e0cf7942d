// The PC/SC table over pcsc-lite. Only this file sees pcsc-lite's headers,
// whose DWORD and LONG are longs: every value crosses as a u32 or a handle
// of pointer size, and the results are read as the u32 codes they are.

#include "module/pcsc_lite_api.h"

#include <winscard.h>

#include <algorithm>
#include <cstring>

namespace {

// Forwards the module's PC/SC calls to pcsc-lite and converts between its long-sized types and the
// module's 32-bit values. The assertions prove at compile time that the constants have equal
// values on both sides, which lets the methods pass them through unconverted. In and out values go
// through locals of the library's own types and are copied back afterwards. The adapter keeps no
// state; contexts and handles belong to the caller.
static_assert(SCARD_SHARE_SHARED == VXLX_SCARD_SHARE_SHARED);
static_assert(SCARD_PROTOCOL_T0 == VXLX_SCARD_PROTOCOL_T0 && SCARD_PROTOCOL_T1 == VXLX_SCARD_PROTOCOL_T1);
static_assert(SCARD_LEAVE_CARD == VXLX_SCARD_LEAVE_CARD && SCARD_RESET_CARD == VXLX_SCARD_RESET_CARD &&
              SCARD_UNPOWER_CARD == VXLX_SCARD_UNPOWER_CARD);
static_assert(SCARD_STATE_UNKNOWN == VXLX_SCARD_STATE_UNKNOWN &&
              SCARD_STATE_EMPTY == VXLX_SCARD_STATE_EMPTY &&
              SCARD_STATE_PRESENT == VXLX_SCARD_STATE_PRESENT);
static_assert(SCARD_POWERED == VXLX_SCARD_POWERED);
static_assert(static_cast<std::uint32_t>(SCARD_E_NO_SERVICE) == VXLX_SCARD_E_NO_SERVICE);
static_assert(MAX_ATR_SIZE <= VXLX_SCARD_ATR_ROOM);
// Contexts and handles are kept in the module's types and cast back later, so those must be wide
// enough to lose no bits.
static_assert(sizeof(SCARDCONTEXT) <= sizeof(VXLX_scard_context) &&
              sizeof(SCARDHANDLE) <= sizeof(VXLX_scard_handle));

// Keeps the low 32 bits, so a result compares equal to codes such as 0x8010000B whatever the width
// or sign of LONG.
std::uint32_t code(LONG result) { return static_cast<std::uint32_t>(result); }

SCARDCONTEXT context_of(VXLX_scard_context context) { return static_cast<SCARDCONTEXT>(context); }
SCARDHANDLE card_of(VXLX_scard_handle card) { return static_cast<SCARDHANDLE>(card); }

// The send header has to match the protocol the card was connected with. Anything but T=0 or T=1
// is sent as raw.
const SCARD_IO_REQUEST* protocol_information(std::uint32_t protocol) {
    switch (protocol) {
    case VXLX_SCARD_PROTOCOL_T0: return SCARD_PCI_T0;
    case VXLX_SCARD_PROTOCOL_T1: return SCARD_PCI_T1;
    default: return SCARD_PCI_RAW;
    }
}

class PcscLiteApi final : public VXLX_pcsc_api {
public:
    std::uint32_t establish_context(VXLX_scard_context* context) override {
        // The library writes its own type here. The caller's context is set only on success, so a
        // failed call leaves it as it was.
        SCARDCONTEXT made = 0;
        const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &made);
        if (result == SCARD_S_SUCCESS) *context = static_cast<VXLX_scard_context>(made);
        return code(result);
    }

    std::uint32_t release_context(VXLX_scard_context context) override {
        return code(SCardReleaseContext(context_of(context)));
    }

    std::uint32_t list_readers(VXLX_scard_context context, char* names,
                               std::uint32_t* size) override {
        // A DWORD can be wider than 32 bits, so the library must not write through the caller's
        // pointer. The local carries the buffer's room in and the list's length out; a failure
        // reports size 0.
        DWORD length = *size;
        const LONG result = SCardListReaders(context_of(context), nullptr, names, &length);
        *size = result == SCARD_S_SUCCESS ? static_cast<std::uint32_t>(std::min<DWORD>(length, *size)) : 0;
        return code(result);
    }

    std::uint32_t connect(VXLX_scard_context context, const char* reader, std::uint32_t share_mode,
                          std::uint32_t protocols, VXLX_scard_handle* card,
                          std::uint32_t* active_protocol) override {
        SCARDHANDLE handle = 0;
        DWORD active = 0;
        const LONG result = SCardConnect(context_of(context), reader, share_mode, protocols,
                                         &handle, &active);
        // Both outputs stay untouched on failure, so a caller that began with a zero handle still
        // holds zero.
        if (result == SCARD_S_SUCCESS) {
            *card = static_cast<VXLX_scard_handle>(handle);
            *active_protocol = static_cast<std::uint32_t>(active);
        }
        return code(result);
    }

    std::uint32_t reconnect(VXLX_scard_handle card, std::uint32_t share_mode,
                            std::uint32_t protocols, std::uint32_t initialization,
                            std::uint32_t* active_protocol) override {
        DWORD active = 0;
        const LONG result = SCardReconnect(card_of(card), share_mode, protocols, initialization, &active);
        // After a failed reconnect the caller keeps the protocol it had before.
        if (result == SCARD_S_SUCCESS) *active_protocol = static_cast<std::uint32_t>(active);
        return code(result);
    }

    std::uint32_t disconnect(VXLX_scard_handle card, std::uint32_t disposition) override {
        return code(SCardDisconnect(card_of(card), disposition));
    }

    std::uint32_t begin_transaction(VXLX_scard_handle card) override {
        return code(SCardBeginTransaction(card_of(card)));
    }

    std::uint32_t end_transaction(VXLX_scard_handle card, std::uint32_t disposition) override {
        return code(SCardEndTransaction(card_of(card), disposition));
    }

    std::uint32_t status(VXLX_scard_handle card, std::uint32_t* state, std::uint32_t* protocol,
                         std::uint8_t* atr, std::uint32_t* atr_length) override {
        // The name is not handed on, but with room for the longest one the call cannot fail for a
        // short name buffer.
        char reader[MAX_READERNAME + 1];
        DWORD reader_length = sizeof reader;
        DWORD card_state = 0, card_protocol = 0;
        // Carries the room for the ATR in and its length out. The length is copied back only on
        // success and never exceeds that room.
        DWORD length = *atr_length;
        const LONG result = SCardStatus(card_of(card), reader, &reader_length, &card_state,
                                        &card_protocol, atr, &length);
        if (result == SCARD_S_SUCCESS) {
            *state = static_cast<std::uint32_t>(card_state);
            *protocol = static_cast<std::uint32_t>(card_protocol);
            *atr_length = static_cast<std::uint32_t>(std::min<DWORD>(length, *atr_length));
        }
        return code(result);
    }

    std::uint32_t get_status_change(VXLX_scard_context context, std::uint32_t timeout,
                                    VXLX_scard_reader_state* states, std::uint32_t count) override {
        // The module asks for one reader at a time.
        if (count != 1) return code(SCARD_E_INVALID_PARAMETER);
        // Starts zeroed, so whatever the library leaves unset on a failure reads as no event and
        // an empty ATR.
        SCARD_READERSTATE state{};
        state.szReader = states->reader;
        state.dwCurrentState = states->current_state;
        const LONG result = SCardGetStatusChange(context_of(context), timeout, &state, 1);
        // The state is copied back whatever the result, so after a failure or timeout the caller
        // must look at the result first.
        states->event_state = static_cast<std::uint32_t>(state.dwEventState);
        states->atr_length = static_cast<std::uint32_t>(
            std::min<DWORD>(state.cbAtr, std::min<DWORD>(sizeof state.rgbAtr, sizeof states->atr)));
        // The length was limited to the smaller of the two ATR arrays, so neither is overrun.
        std::memcpy(states->atr, state.rgbAtr, states->atr_length);
        return code(result);
    }

    std::uint32_t transmit(VXLX_scard_handle card, std::uint32_t protocol,
                           const std::uint8_t* command, std::uint32_t length,
                           std::uint8_t* answer, std::uint32_t* answer_length) override {
        // Goes in as the answer buffer's room and comes back as the bytes received. On failure the
        // caller gets length 0, so old buffer contents are not taken for an answer.
        DWORD received = *answer_length;
        const LONG result = SCardTransmit(card_of(card), protocol_information(protocol), command,
                                          length, nullptr, answer, &received);
        *answer_length = result == SCARD_S_SUCCESS
                             ? static_cast<std::uint32_t>(std::min<DWORD>(received, *answer_length))
                             : 0;
        return code(result);
    }

    // Ends a get_status_change waiting on the same context. It is meant to be called from another
    // thread, since the waiting one is blocked.
    std::uint32_t cancel(VXLX_scard_context context) override {
        return code(SCardCancel(context_of(context)));
    }
};

}  // namespace

VXLX_pcsc_api& VXLX_pcsc_lite_api() {
    // Built on the first call, which the language makes safe between threads, and kept until the
    // program ends, so borrowed references stay valid.
    static PcscLiteApi api;
    return api;
}
