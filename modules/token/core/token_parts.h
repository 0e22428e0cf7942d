#pragma once
// The three parts behind a token object, as the token reaches them: the TPM
// access object, the password factor and the smart card factor. A factory
// makes a set for each token object with that object's host, so no part
// outlives its host; tests hand the token a factory of doubles.
//
// Parts throw VXLX_error codes; the token decides which of its slots pass
// them on.

#include <memory>

#include "win32/types.h"

class VXLX_auth_data;
class VXLX_event_sink;
class VXLX_token_data;
class VXLX_tracer;
class VXTOK_host;
class VXTOK_user;

// The machine's TPM: presence, and the user's bind key with the unlock
// secret bound to it. Lengths are of the bare TPM structures.
class VXLX_tpm_part {
public:
    virtual ~VXLX_tpm_part() = default;
    // Borrowed; traces go through it from then on.
    virtual void set_tracer(VXLX_tracer* tracer) = 0;
    virtual bool is_present() = 0;
    // The new key blob's length; a blob larger than `room` throws 0xE0010003.
    virtual DWORD create_wrap_key(const WCHAR* usage_secret, BYTE* out, DWORD room) = 0;
    virtual DWORD encrypt(const BYTE* key_blob, DWORD key_length, const BYTE* data,
                          DWORD data_length, BYTE* out, DWORD room) = 0;
    virtual DWORD decrypt(const WCHAR* usage_secret, const BYTE* key_blob, DWORD key_length,
                          const BYTE* bound, DWORD bound_length, BYTE* out, DWORD room) = 0;
};

// The password factor: opens the user's key container (part 1 of the
// record) with a password.
class VXLX_password_part {
public:
    virtual ~VXLX_password_part() = default;
    virtual DWORD get_capabilities() = 0;
    // 0 with `key` set to the container's key and part 2 of `record` to its
    // payload, or the failure's code; never throws.
    virtual DWORD logon(VXTOK_user* user, const WCHAR* password, VXLX_token_data& record,
                        VXLX_auth_data& key) = 0;
};

// The smart card factor (the suite's Java Card token).
class VXLX_card_part {
public:
    virtual ~VXLX_card_part() = default;
    virtual DWORD get_capabilities() = 0;
    virtual INT find_token(DWORD flags) = 0;
    virtual DWORD get_event_mask() = 0;
    virtual void set_event_sink(DWORD mask, VXLX_event_sink* sink) = 0;
    // 0 with `key` set from the card and the payload into part 2 of
    // `record`, or an error code.
    virtual DWORD logon_with_pin(VXTOK_user* user, const WCHAR* pin, VXLX_auth_data& key,
                                 bool retry, bool no_prompt, VXLX_token_data& record) = 0;
    // PIN tries left as the card last reported them, -1 when unknown.
    virtual INT tries_left() = 0;
};

// Any part may be missing: no TPM reads as absent, no card part as a card
// that is not there, no password part as a failing password factor.
struct VXLX_token_parts {
    std::unique_ptr<VXLX_tpm_part> tpm;
    std::unique_ptr<VXLX_password_part> password;
    std::unique_ptr<VXLX_card_part> card;
};

class VXLX_token_part_factory {
public:
    virtual ~VXLX_token_part_factory() = default;
    // The parts of one token object of `token_type`; the host is borrowed
    // for the object's life. Failures throw (0xE0000001 out of memory).
    virtual VXLX_token_parts make_parts(VXTOK_host& host, DWORD token_type) = 0;
};

// The module's own factory, which VXTOK_new uses.
VXLX_token_part_factory& VXLX_module_part_factory();
