#pragma once
// The machine's private files on the Linux host, those that hold what the
// platform keeps from its users: the registry (registry.db and its -wal and
// -shm, which SQLite makes with the file's own mode; made here when missing,
// so it never exists with a wider mode), the [boot] low-memory file (the
// pre-boot hand-over) and machine.ini's disk images. At every start, before
// anything of the boot opens them, the kernel host checks that each is a
// file where it stands and makes it the owner's alone (no group or other
// bits). One that group or others may read is replaced by a private copy
// (machine/private_file.h), so a descriptor opened on it before reads
// nothing of this boot. Users read the registry through the kernel host
// (win32/registry_route.h). A file of someone else's that this process may
// not change is left as it is.

#include <string>
#include <vector>

#include "machine/machine.h"

namespace machine {

struct MachineFilesStart {
    // Why the start cannot go on (a file that is a link, a FIFO, a device,
    // a folder, or a file with another name), naming the file; empty when
    // it can.
    std::string refused;
    // The lines to say of files that could only be closed where they stand
    // (open for writing in another process, or not copied).
    std::vector<std::string> said;
};

// Checks each file and makes it private; nothing is changed once one is
// refused.
MachineFilesStart make_machine_files_private(const Machine& machine);

}  // namespace machine
