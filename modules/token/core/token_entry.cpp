// The module's two exports and its own part factory.

#include <memory>
#include <new>

#include "core/java_card_token.h"
#include "core/password_factor.h"
#include "core/token.h"
#include "core/token_tpm.h"
#include "vxlx/error.h"

namespace {

// The machine's TPM, the password factor and the Java Card token.
class ModulePartFactory final : public VXLX_token_part_factory {
public:
    // Each call builds a fresh set, and the unique pointers hand its ownership to the caller, so
    // tokens share no part.
    VXLX_token_parts make_parts(VXTOK_host& host, DWORD token_type) override {
        VXLX_token_parts parts;
        parts.tpm = std::make_unique<VXLX_tpm>();
        parts.password = std::make_unique<VXLX_password_factor>(host, token_type);
        parts.card = std::make_unique<VXLX_java_card_token>(&host, token_type);
        return parts;
    }
};

}  // namespace

VXLX_token_part_factory& VXLX_module_part_factory() {
    // Built on the first call and kept until the module ends, so a reference to it stays valid for
    // the tokens.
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
    // The cast relies on the pointer coming from VXTOK_new, which makes this class; null is
    // allowed and does nothing.
    delete static_cast<VXLX_token*>(token);
}
