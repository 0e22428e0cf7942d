#pragma once
// A plain user's session folder made its own by the kernel host (op
// KernelOp::session_folder, no payload; machine/session_folders.h): the host
// takes the caller from the connection, so a user can have only its own
// folder made. The reply's status is STATUS_SUCCESS once the folder is the
// caller's, STATUS_ACCESS_DENIED when the host may not give it one (a host
// that is not root, for another user), else STATUS_UNSUCCESSFUL.

#include "nt/status.h"
#include "win32/types.h"
#include "win32/identity.h"

namespace machine {

// The host's side, on the current machine.
NTSTATUS execute_session_folder_request(const win32::Identity& caller);

// The client's side, registered with win32::register_session_folder_route by
// install_kernel_client: ERROR_ACCESS_DENIED when no host serves.
DWORD remake_session_folder_through_host();

}  // namespace machine
