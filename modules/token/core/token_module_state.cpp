// The module-wide state: one per process.

#include "core/token_module_state.h"

VXLX_token_module_state& VXLX_token_module() {
    static VXLX_token_module_state state;
    return state;
}

void VXLX_token_module_attach(HMODULE module) noexcept { VXLX_token_module().module = module; }
