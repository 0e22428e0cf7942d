#pragma once
// The PC/SC calls the reader module makes, as one table: the module fills it
// from the PC/SC client library, unit tests from a scripted fake. Results are
// the PC/SC result codes read as u32 (pcsc-lite's values are the Windows
// ones). This header stays free of the platform's types and of the PC/SC
// headers: pcsc-lite's DWORD is not ours, and the file that binds the real
// library includes both this header and winscard.h.

#include <cstdint>

// pcsc-lite's handles are longs; both fit a pointer-sized integer.
using VXLX_scard_context = std::uintptr_t;
using VXLX_scard_handle = std::uintptr_t;

inline constexpr std::uint32_t VXLX_SCARD_S_SUCCESS = 0;
inline constexpr std::uint32_t VXLX_SCARD_E_CANCELLED = 0x80100002;
inline constexpr std::uint32_t VXLX_SCARD_E_INVALID_HANDLE = 0x80100003;
inline constexpr std::uint32_t VXLX_SCARD_E_UNKNOWN_READER = 0x80100009;
inline constexpr std::uint32_t VXLX_SCARD_E_TIMEOUT = 0x8010000A;
inline constexpr std::uint32_t VXLX_SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr std::uint32_t VXLX_SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr std::uint32_t VXLX_SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;

inline constexpr std::uint32_t VXLX_SCARD_SHARE_SHARED = 2;
inline constexpr std::uint32_t VXLX_SCARD_PROTOCOL_T0 = 1;
inline constexpr std::uint32_t VXLX_SCARD_PROTOCOL_T1 = 2;
inline constexpr std::uint32_t VXLX_SCARD_PROTOCOL_ANY = 3;

// Dispositions of disconnect, end_transaction and reconnect.
inline constexpr std::uint32_t VXLX_SCARD_LEAVE_CARD = 0;
inline constexpr std::uint32_t VXLX_SCARD_RESET_CARD = 1;
inline constexpr std::uint32_t VXLX_SCARD_UNPOWER_CARD = 2;

// Reader state bits of get_status_change; pcsc-lite counts events in the
// high 16 bits of the event state.
inline constexpr std::uint32_t VXLX_SCARD_STATE_UNAWARE = 0x0000;
inline constexpr std::uint32_t VXLX_SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr std::uint32_t VXLX_SCARD_STATE_EMPTY = 0x0010;
inline constexpr std::uint32_t VXLX_SCARD_STATE_PRESENT = 0x0020;

// Card state bit of status (pcsc-lite's bit mask form).
inline constexpr std::uint32_t VXLX_SCARD_POWERED = 0x0010;

inline constexpr std::uint32_t VXLX_SCARD_INFINITE = 0xFFFFFFFF;
// Room for an ATR in a reader state (the platform's record; pcsc-lite has 33).
inline constexpr std::uint32_t VXLX_SCARD_ATR_ROOM = 36;
// Room status offers for an ATR.
inline constexpr std::uint32_t VXLX_SCARD_STATUS_ATR_ROOM = 256;

struct VXLX_scard_reader_state {
    const char* reader = nullptr;
    std::uint32_t current_state = VXLX_SCARD_STATE_UNAWARE;
    std::uint32_t event_state = 0;
    std::uint32_t atr_length = 0;
    std::uint8_t atr[VXLX_SCARD_ATR_ROOM] = {};
};

// Every call is safe from any thread, as the PC/SC client library is.
// In/out sizes are in bytes.
class VXLX_pcsc_api {
public:
    virtual ~VXLX_pcsc_api() = default;

    // User scope.
    virtual std::uint32_t establish_context(VXLX_scard_context* context) = 0;
    virtual std::uint32_t release_context(VXLX_scard_context context) = 0;
    // The names of all groups as a multi-string into `names` (*size bytes of
    // room in, bytes written out).
    virtual std::uint32_t list_readers(VXLX_scard_context context, char* names,
                                       std::uint32_t* size) = 0;
    virtual std::uint32_t connect(VXLX_scard_context context, const char* reader,
                                  std::uint32_t share_mode, std::uint32_t protocols,
                                  VXLX_scard_handle* card, std::uint32_t* active_protocol) = 0;
    virtual std::uint32_t reconnect(VXLX_scard_handle card, std::uint32_t share_mode,
                                    std::uint32_t protocols, std::uint32_t initialization,
                                    std::uint32_t* active_protocol) = 0;
    virtual std::uint32_t disconnect(VXLX_scard_handle card, std::uint32_t disposition) = 0;
    virtual std::uint32_t begin_transaction(VXLX_scard_handle card) = 0;
    virtual std::uint32_t end_transaction(VXLX_scard_handle card, std::uint32_t disposition) = 0;
    // The card's state bits and ATR (*atr_length bytes of room in, at most
    // VXLX_SCARD_STATUS_ATR_ROOM, the ATR's length out).
    virtual std::uint32_t status(VXLX_scard_handle card, std::uint32_t* state,
                                 std::uint32_t* protocol, std::uint8_t* atr,
                                 std::uint32_t* atr_length) = 0;
    virtual std::uint32_t get_status_change(VXLX_scard_context context, std::uint32_t timeout,
                                            VXLX_scard_reader_state* states,
                                            std::uint32_t count) = 0;
    // With the protocol control information of `protocol` (T=0 or T=1).
    virtual std::uint32_t transmit(VXLX_scard_handle card, std::uint32_t protocol,
                                   const std::uint8_t* command, std::uint32_t length,
                                   std::uint8_t* answer, std::uint32_t* answer_length) = 0;
    // Ends a get_status_change waiting on `context`; a call while none waits
    // does nothing.
    virtual std::uint32_t cancel(VXLX_scard_context context) = 0;
};
