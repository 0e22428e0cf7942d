#pragma once
// The recovery client the recovery wizard's caller supplies: where the
// wizard gets its cipher, the texts and identifiers it shows, the key size
// to expect and, after a recovery, the value its completion message shows.
// How it finds them is the caller's. Failures are thrown as 32-bit error
// codes (VXLX_error); the wizard catches them.

#include <cstdint>

#include "vxui/recovery_cipher.h"
#include "win32/types.h"

class VXUI_recovery_client {
public:
    // The operations, declared in slot order.
    virtual VXUI_recovery_cipher& cipher() = 0;                                      // 0
    // Fills `buffer` (`size` characters, 1024) with the text the type page
    // shows; the wizard reads it no further than `size`.
    virtual void information_text(WCHAR* buffer, DWORD size) = 0;                    // 1
    virtual std::uint32_t database_id() = 0;                                         // 2
    // The id of the user of that name, 0 when there is none.
    virtual std::uint32_t user_id(const WCHAR* user_name) = 0;                      // 3
    virtual std::uint32_t machine_id() = 0;                                          // 4
    // The key size in bits for a recovery (type 0 machine, 1 user) of `id`.
    virtual std::uint32_t key_size(std::uint32_t recovery_type, std::uint32_t id) = 0;  // 5
    // Fills the user's attribute number `index` (0, 1, 2, ...): its name
    // (`name_size`, 80 characters) and value (`value_size`, 128); 0 when
    // there is no such attribute.
    virtual int user_attribute(std::uint32_t id, std::uint32_t index, WCHAR* name,
                               DWORD name_size, WCHAR* value, DWORD value_size) = 0;  // 6
    // The value VXUI_display_recovery_complete_ex formats into its message
    // after a user recovery that reset the password.
    virtual std::uint32_t completion_value() = 0;                                    // 7

protected:
    ~VXUI_recovery_client() = default;
};
