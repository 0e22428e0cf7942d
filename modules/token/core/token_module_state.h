#pragma once
// What the token module keeps once per process, shared by all its token
// objects: the one in-memory record, the count of live token objects, the
// user the record was last loaded from, the module's own handle, and the
// lock that guards them. The service runs token work on one thread per pipe
// connection, so every operation that touches the record holds `lock`
// (recursive: slots call each other). Lock order: this lock, then a card
// part's own.

#include <mutex>

#include "core/token_data.h"
#include "win32/types.h"

class VXTOK_user;

struct VXLX_token_module_state {
    VXLX_token_data record;
    DWORD instance_count = 0;
    VXTOK_user* current_user = nullptr;  // borrowed, never dereferenced after the call
    HMODULE module = nullptr;            // set when the module is attached
    std::recursive_mutex lock;
};


VXLX_token_module_state& VXLX_token_module();

using VXLX_token_module_lock = std::unique_lock<std::recursive_mutex>;
inline VXLX_token_module_lock VXLX_lock_token_module() {
    return VXLX_token_module_lock(VXLX_token_module().lock);
}

// The load hook: keeps the module's handle (it locates the icon resource).
void VXLX_token_module_attach(HMODULE module) noexcept;
