#pragma once
// The token's password factor: opens the user's key container (part 1 of
// the record) with the password given to the logon, hands on its key and
// keeps the decrypted payload as the logon payload (part 2).

#include "core/token_parts.h"

inline constexpr DWORD VXLX_PASSWORD_FACTOR_CAPABILITIES = 0x1F7;
inline constexpr DWORD VXLX_EVENT_PASSWORD_FACTOR_FAILED = 0x8000001;

class VXLX_password_factor final : public VXLX_password_part {
public:
    // The host is borrowed for the factor's life.
    VXLX_password_factor(VXTOK_host& host, DWORD token_type)
        : host_(host), token_type_(token_type) {}

    DWORD get_capabilities() override { return VXLX_PASSWORD_FACTOR_CAPABILITIES; }
    // 0 with `key` and part 2 set; otherwise the failure's code, reported to
    // the user (event 0x8000001, then set_state(2, 2)), with `key` and part 2
    // as they were. A payload without a key entry passes with an empty key.
    DWORD logon(VXTOK_user* user, const WCHAR* password, VXLX_token_data& record,
                VXLX_auth_data& key) override;

    DWORD token_type() const noexcept { return token_type_; }

private:
    VXTOK_host& host_;
    DWORD token_type_;
};
