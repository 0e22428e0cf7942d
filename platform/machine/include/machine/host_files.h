#pragma once
// The host files of a machine that hold what the platform keeps from its
// users, made the owner's alone (no group or other bits) by the kernel host
// at every start, before it boots: the registry (registry.db and its -wal
// and -shm, which SQLite makes with the file's own mode; made here when
// missing, so it never exists with a wider mode) and the [boot] low-memory
// file (the pre-boot hand-over). Disk images are the owner's alone as they
// are opened (machine/sector_store.h). Users read the registry through the
// kernel host (win32/registry_route.h). A file of someone else's that this
// process may not change is left as it is.

#include "machine/machine.h"

namespace machine {

void make_host_files_private(const Machine& machine);

}  // namespace machine
