#pragma once
// The token module interface: the token object every token module presents
// to the library, its entry points, capability bits, the control codes the
// client manager sends to the multi-factor token with their records, and the
// token's card event record. Slot order is the contract with every module.

#include <cstddef>

#include "vxlx/event_sink.h"
#include "win32/types.h"

class VXTOK_host;
class VXTOK_user;
class VXLX_auth_data;

// A logon or prompt that the user cancelled.
inline constexpr DWORD E_VX_GEN_USER_ABORTED = 0xE0000000;

// The multi-factor token type; the client manager's control codes go to it only.
inline constexpr DWORD VXTOK_TYPE_MULTI_FACTOR = 0x01008004;

// Capability bits (get_capabilities).
inline constexpr DWORD VXTOK_CAP_OWN_DATA = 0x1;              // keeps its own data for a user
inline constexpr DWORD VXTOK_CAP_LOGON_WITH_PASSWORD = 0x80;  // logon_with_password callable

// Property flags of the multi-factor token's data (1002 answer, 1003 request).
inline constexpr DWORD VXTOK_PROP_TPM_PROTECTION = 0x1;
inline constexpr DWORD VXTOK_PROP_CREDENTIAL_HELD = 0x2;
inline constexpr DWORD VXTOK_PROP_SET_KEY = 0x10000;          // 1003 mask: take the record's key

inline constexpr DWORD VXTOK_EVENT_CARD = 0x10001;

// The token's answer to an argument it cannot use (missing record, wrong size).
inline constexpr DWORD VXTOK_E_BAD_REQUEST = 0xE0010000;

enum VXTOK_control_code : DWORD {
    VXTOK_CTL_GET_AUTH_DATA = 1001,
    VXTOK_CTL_GET_STATE = 1002,
    VXTOK_CTL_SET_PROPERTIES = 1003,
    VXTOK_CTL_GET_INFO = 1004,
    VXTOK_CTL_GET_DATA_SIZE = 1005,
    VXTOK_CTL_GET_DATA = 1006,
    VXTOK_CTL_RELEASE_DATA = 1007,
};

inline constexpr std::size_t VXTOK_AUTH_RECORD_SIZE = 180;

// Control records. Every answer begins with done (set to 1) and the status
// (0 or the code caught); control's result is the negation of the status.
//
// Records without addresses keep their exact sizes. Records that carry an
// interface or a buffer address use native pointers in the same field order;
// the offsets noted beside them are those of the 32-bit layout, which the
// 64-bit build does not keep. Compare sizes with sizeof, never with the
// 32-bit numbers.

#pragma pack(push, 1)
// 1001 answer: the user's whole key record.
struct VXTOK_auth_data_answer {
    DWORD done;
    DWORD status;
    DWORD record_size;    // 186
    WORD record_kind;     // 16
    DWORD user_id;
    BYTE auth_data[VXTOK_AUTH_RECORD_SIZE];
    BYTE zero[1036 - 198];
};
#pragma pack(pop)
static_assert(sizeof(VXTOK_auth_data_answer) == 1036);
static_assert(offsetof(VXTOK_auth_data_answer, record_size) == 8);
static_assert(offsetof(VXTOK_auth_data_answer, record_kind) == 12);
static_assert(offsetof(VXTOK_auth_data_answer, user_id) == 14);
static_assert(offsetof(VXTOK_auth_data_answer, auth_data) == 18);

// 1002 answer.
struct VXTOK_state_answer {
    DWORD done;
    DWORD status;
    DWORD properties;
};
static_assert(sizeof(VXTOK_state_answer) == 12);
static_assert(offsetof(VXTOK_state_answer, properties) == 8);

// 1003 request; the token answers in done and status. 32-bit offsets noted.
struct VXTOK_properties_request {
    DWORD done;                       // 0
    DWORD status;                     // 4
    VXTOK_user* user;                 // 8
    DWORD values;                     // 12
    DWORD mask;                       // 16
    DWORD unused_20;                  // 20
    DWORD unused_24;                  // 24
    const BYTE* credential_key;       // 28
    DWORD credential_key_length;      // 32: above 128 answers 0xE0100001
    const BYTE* credential_blob;      // 36
    DWORD credential_blob_length;     // 40
    BYTE auth_data[VXTOK_AUTH_RECORD_SIZE];  // 44: the user's key and unlock secret
};                                    // 224 bytes in the 32-bit layout

// 1004 record, which also carries the answer. 32-bit offsets noted.
struct VXTOK_info_record {
    DWORD done;                       // 0
    DWORD status;                     // 4
    VXTOK_user* user;                 // 8
    DWORD factors_tried;              // 12
    DWORD factors_passed;             // 16
};                                    // 20 bytes in the 32-bit layout

// 1005 to 1007 record. 32-bit offsets noted.
struct VXTOK_data_record {
    DWORD done;                       // 0
    DWORD status;                     // 4
    DWORD zero;                       // 8
    BYTE* buffer;                     // 12: the caller's buffer (1006)
    DWORD size;                       // 16: payload size (1005) or buffer size (1006)
};                                    // 20 bytes in the 32-bit layout

static_assert(sizeof(void*) != 4 || sizeof(VXTOK_properties_request) == 224);
static_assert(sizeof(void*) != 4 || offsetof(VXTOK_properties_request, credential_key) == 28);
static_assert(sizeof(void*) != 4 || offsetof(VXTOK_properties_request, auth_data) == 44);
static_assert(sizeof(void*) != 4 || sizeof(VXTOK_info_record) == 20);
static_assert(sizeof(void*) != 4 || sizeof(VXTOK_data_record) == 20);
static_assert(sizeof(void*) != 4 || offsetof(VXTOK_data_record, buffer) == 12);

// Reported by a card token to its sink with VXTOK_EVENT_CARD.
struct VXTOK_card_event {
    DWORD event_bits;                 // the reader's bits masked by the token's event mask
    DWORD token_type;
    DWORD user_id;                    // 0 when nobody is logged on
    BYTE zero[16];
};
static_assert(sizeof(VXTOK_card_event) == 28);
static_assert(offsetof(VXTOK_card_event, user_id) == 8);

// The token object. Failures are thrown as 32-bit codes. Texts stay owned by
// the token and valid while it lives.
class VXTOK_token {
public:
    virtual DWORD get_version() = 0;                                   // 0
    virtual DWORD get_type() = 0;                                      // 1
    virtual DWORD get_capabilities() = 0;                              // 2
    virtual const WCHAR* get_prompt_name() = 0;                        // 3
    virtual const WCHAR* get_list_name() = 0;                          // 4
    // Reserved must be null. An icon handle on a host with flag bit 0, else
    // an image descriptor; null when none.
    virtual void* get_icon(void* reserved) = 0;                        // 5
    virtual INT get_max_password_length() = 0;                         // 6: -1 = no limit
    virtual DWORD get_password_history_size() = 0;                     // 7
    virtual DWORD get_limits() = 0;                                    // 8
    virtual const WCHAR* get_default_password() = 0;                   // 9
    virtual INT find_token(DWORD flags) = 0;                           // 10
    virtual INT get_availability() = 0;                                // 11
    virtual void enrol(VXTOK_user* user, const WCHAR* password, DWORD flags) = 0;  // 12
    virtual void reserved_slot_13(DWORD value) = 0;                    // 13
    virtual DWORD logon(VXTOK_user* user, DWORD flags) = 0;            // 14: user id
    virtual void logon_with_password(VXTOK_user* user, DWORD user_id, const WCHAR* password,
                                     const WCHAR* new_password, DWORD flags,
                                     DWORD* delay) = 0;                // 15
    virtual void reinitialise(VXTOK_user* user, VXLX_auth_data* key, const WCHAR* password,
                              DWORD flags) = 0;                        // 16
    virtual void reserved_slot_17(DWORD a, DWORD b, DWORD c) = 0;      // 17
    virtual DWORD get_event_mask() = 0;                                // 18
    virtual void set_event_sink(DWORD mask, VXLX_event_sink* sink) = 0;  // 19
    // Non-zero when the request succeeded.
    virtual INT control(DWORD code, void* in, DWORD in_size, void* out,
                        DWORD* out_size) = 0;                          // 20

protected:
    ~VXTOK_token() = default;  // destroyed by the module's VXTOK_delete
};

extern "C" {
// Exports of a token module, bound by name. The token keeps the host for its
// life; VXTOK_new answers null when out of memory. A token is always deleted
// by the module that made it; VXTOK_delete ignores null.
using VXTOK_new_fn = VXTOK_token* (*)(VXTOK_host* host);
using VXTOK_delete_fn = void (*)(VXTOK_token* token);

VXTOK_token* VXTOK_new(VXTOK_host* host);
void VXTOK_delete(VXTOK_token* token);
}
