#pragma once
// The authentication object's handler: which user unlocked the machine at
// pre-boot, how each of that user's factors fared there, and the payload
// the user's token kept from that logon.

#include <functional>

#include "domain_handlers.h"
#include "vxlx/client_manager_ops.h"

// One ask of the drive encryption service for the pre-boot logon user, over
// a new pipe connection. Fails as VXLX_pipe_client::get_boot_logon_user
// does, leaving the thread's last error as the failed open left it.
using VXLX_boot_logon_query = std::function<DWORD()>;

// The drive encryption service's pipe is not there (yet): the handler asks
// at most this many times, sleeping between tries.
inline constexpr int VXLX_BOOT_LOGON_TRIES = 15;
inline constexpr DWORD VXLX_BOOT_LOGON_RETRY_MS = 2000;

class VXLX_authentication_impl : public VXLX_authentication_handler {
public:
    // `manager` is borrowed; null fails the command with
    // VXLX_ERROR_NO_CLIENT_MANAGER. Without a query each try asks through a
    // new VXLX_pipe_client.
    explicit VXLX_authentication_impl(vxlx::ClientManagerOps* manager,
                                      VXLX_boot_logon_query query = {});
    ~VXLX_authentication_impl() override;

    // A QS_GetAuthStatusOutput naming the pre-boot user, the AuthStatus of
    // its four factors and its token's logon payload. The machine must be
    // activated or deactivating. While the service's pipe does not exist the
    // ask is repeated; when the last try fails so, that failure
    // (VXLX_PIPE_ERR_NO_SERVER) is thrown. The payload reaches neither the
    // trace nor memory that is not wiped.
    void get_auth_boot_status(std::u16string& output) override;

private:
    DWORD boot_logon_user() const;

    vxlx::ClientManagerOps* manager_;
    VXLX_boot_logon_query query_;
};
