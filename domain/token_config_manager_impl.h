#pragma once
// The token configuration object's handler: hands new credentials of
// enrolled users (a changed password, an enrolled smart card) to their
// tokens through the client manager.

#include "domain_handlers.h"
#include "vxlx/client_manager_ops.h"

class VXLX_token_config_manager_impl : public VXLX_token_config_manager_handler {
public:
    // `manager` is borrowed; null fails the command with
    // VXLX_ERROR_NO_CLIENT_MANAGER.
    explicit VXLX_token_config_manager_impl(vxlx::ClientManagerOps* manager);
    ~VXLX_token_config_manager_impl() override;

    // A TCM_SetUserInput for this domain on an activated (or deactivating)
    // machine: each token of each named user, in message order. Another
    // user than the process's own needs local administrative access (else
    // 5). A user not enrolled here, or without tokens, is skipped. Tokens
    // updated before a failure stay updated. Ends with the "rc" trace line
    // on every path.
    void set_user_token_credentials(const std::u16string& input) override;

private:
    vxlx::ClientManagerOps* manager_;
};
