#pragma once
// What the token module keeps once per process, shared by all its token
// objects: the one in-memory record, the count of live token objects, the
// user the record was last loaded from, and the module's own handle.
// Unlocked: token objects of this module are used from one thread at a time.

#include "core/token_data.h"
#include "win32/types.h"

class VXTOK_user;

struct VXLX_token_module_state {
    VXLX_token_data record;
    DWORD instance_count = 0;
    VXTOK_user* current_user = nullptr;  // borrowed, never dereferenced after the call
    HMODULE module = nullptr;            // set when the module is attached
};

VXLX_token_module_state& VXLX_token_module();

// The load hook: keeps the module's handle (it locates the icon resource).
void VXLX_token_module_attach(HMODULE module) noexcept;
