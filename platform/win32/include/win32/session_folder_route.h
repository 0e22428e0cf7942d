#pragma once
// The seam through which a plain user's process has the kernel host make
// its session folder (run/sessions/<uid>/, machine/session_folders.h) its
// own when what stands there is not: the host takes the caller from its
// connection, so a user can have only its own folder made. The kernel
// client registers it (machine::install_kernel_client); without one (no
// kernel host) such a folder stays refused. Thread-safe.

#include "win32/types.h"

namespace win32 {

// Returns ERROR_SUCCESS once the folder is the caller's.
using SessionFolderRoute = DWORD (*)();

// Registers (or with null, removes) the route.
void register_session_folder_route(SessionFolderRoute route);

}  // namespace win32
