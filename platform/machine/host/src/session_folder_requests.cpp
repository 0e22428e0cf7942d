// A session folder made its caller's by the kernel host, and the client's
// request for it.

#include "machine/session_folder_requests.h"

#include <cerrno>
#include <memory>

#include "machine/kernel_client.h"
#include "machine/kernel_connection_pool.h"
#include "machine/kernel_frame.h"
#include "machine/machine.h"
#include "machine/session_folders.h"
#include "win32/errors.h"

namespace machine {

// The host's half remakes the folder for the uid and gid of the identity it is given and turns an
// errno into a status; the client's half sends the request over a leased connection and turns that
// status into a Win32 error.
NTSTATUS execute_session_folder_request(const win32::Identity& caller) {
    const Machine* m = current_machine();
    if (!m) return STATUS_UNSUCCESSFUL;
    const int failure = remake_session_folder(*m, caller.uid, caller.gid);
    if (failure == 0) return STATUS_SUCCESS;
    return failure == EPERM || failure == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
}

DWORD remake_session_folder_through_host() {
    const Machine* m = current_machine();
    std::unique_ptr<PooledConnection> connection;
    if (!m || !NT_SUCCESS(PooledConnection::lease(*m, connection))) return ERROR_ACCESS_DENIED;
    // No payload and no output room: the status is the whole answer.
    const ControlReply r =
        connection->request(static_cast<std::uint16_t>(KernelOp::session_folder), 0, 0, {}, 0);
    return win32_error_of(r.status);
}

}  // namespace machine
