#pragma once
// The multi-factor token's logon callback: a caller that wants an
// interactive logon through the token casts it to VXTOK_logon_token and
// installs its own callback, which gathers the credentials into the logon
// request record. The module installs one that always cancels.

#include <cstddef>

#include "vxlx/auth_data.h"
#include "vxlx/token.h"
#include "win32/types.h"

class VXTOK_host;
class VXTOK_user;

inline constexpr std::size_t VXTOK_LOGON_NAME_CHARS = 1280;
inline constexpr std::size_t VXTOK_LOGON_PASSWORD_CHARS = 256;
inline constexpr std::size_t VXTOK_LOGON_PIN_CHARS = 1024;

// What the token asks the callback for and what the callback answers, in
// one record the token owns. Texts are cut at their capacity when the
// callback leaves them without a terminator. The record begins with a
// native pointer, so compare its size with sizeof; the 32-bit layout is
// 5,520 bytes.
struct VXTOK_logon_request {
    VXTOK_user* user;              // set by the token before every callback
    DWORD attempt;                 // 1 before the first callback
    DWORD factors_passed;          // the token's answer; with direct_key, the callback's
    DWORD third_factor;            // non-zero: third_factor_key counts as tried and passed
    DWORD unused;
    DWORD password_suffices;       // with marker: a passed password is enough
    DWORD marker;                  // a successful attempt adds factor bit 0x20
    INT card_tries_left;           // the card's PIN tries left, -1 when unknown
    DWORD user_id;                 // 0: look the user up by user_name
    WCHAR user_name[VXTOK_LOGON_NAME_CHARS];
    WCHAR password[VXTOK_LOGON_PASSWORD_CHARS];  // empty: no password given
    WCHAR pin[VXTOK_LOGON_PIN_CHARS];            // empty: no PIN given
    VXLX_auth_record third_factor_key;
    DWORD direct_key;              // non-zero: succeed with direct_key_record at once
    VXLX_auth_record direct_key_record;
};
static_assert(sizeof(void*) != 4 || sizeof(VXTOK_logon_request) == 5520);
static_assert(sizeof(void*) != 4 || offsetof(VXTOK_logon_request, user_name) == 36);
static_assert(sizeof(void*) != 4 || offsetof(VXTOK_logon_request, direct_key) == 5336);

// 2 cancels; any other answer means the request record has been filled in.
using VXTOK_logon_callback = int (*)(VXTOK_host* host, VXTOK_logon_request* request);

inline constexpr int VXTOK_LOGON_CANCEL = 2;

// The multi-factor token's object: the 21 slots and one behind them.
class VXTOK_logon_token : public VXTOK_token {
public:
    // Replaces the callback; the previous one is forgotten.
    virtual void set_logon_callback(VXTOK_logon_callback callback) = 0;  // 21

protected:
    ~VXTOK_logon_token() = default;
};
