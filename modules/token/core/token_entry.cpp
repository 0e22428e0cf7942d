// The module's two exports and its own part factory.

#include <new>

#include "core/token.h"
#include "vxlx/error.h"

namespace {

// The real parts join here as they are built; until then the token has no
// TPM and no card part.
class ModulePartFactory final : public VXLX_token_part_factory {
public:
    VXLX_token_parts make_parts(VXTOK_host&, DWORD) override { return {}; }
};

}  // namespace

VXLX_token_part_factory& VXLX_module_part_factory() {
    static ModulePartFactory factory;
    return factory;
}

extern "C" VXTOK_token* VXTOK_new(VXTOK_host* host) {
    auto* token = new (std::nothrow) VXLX_token(host, VXLX_module_part_factory());
    if (token == nullptr) return nullptr;
    token->set_logon_callback(default_logon_callback);
    return token;
}

extern "C" void VXTOK_delete(VXTOK_token* token) {
    delete static_cast<VXLX_token*>(token);
}
