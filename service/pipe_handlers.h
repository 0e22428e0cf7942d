#pragma once
// The service's answers to the pipe commands: each handler runs one
// client-manager operation for a caller who has no local access and writes
// the reply payload. Callers are checked here: a request that names a user
// must name the caller (or come from an administrator or the system) where
// the operation would otherwise act for someone else.

#include <cstdint>
#include <span>

#include "vxlx/client_manager_ops.h"
#include "vxlx/sid.h"
#include "win32/types.h"

class VXLX_byte_buffer;
class VXLX_host;

// Who is on the other end of one connection, as the client's token says.
struct VXLX_pipe_caller {
    VXLX_sid sid;
    bool administrator = false;
    bool local_system = false;

    bool privileged() const { return administrator || local_system; }
};

// Runs command `command` (1 to 15) over `payload` with `ops`; the reply
// payload goes to `out` (also the part written before a failure). Returns
// the status: 0, or the code the operation or a check failed with (traced).
// An exception that is no error code of the system is passed on.
DWORD run_pipe_handler(DWORD command, std::span<const std::uint8_t> payload,
                       const VXLX_pipe_caller& caller, vxlx::ClientManagerOps& ops,
                       VXLX_host& host, VXLX_byte_buffer& out);
