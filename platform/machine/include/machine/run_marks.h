#pragma once
// What the kernel host tells every process of its machine beside the
// sockets: that the machine waits at pre-boot (nothing is served until a
// logon there), or that the machine's disk (the file system its images lie
// on) is full. Each is a mark, a small file in run/; one that root or the
// machine's owner did not make (run_trust.h) is not believed.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "machine/machine.h"

namespace machine {

enum class RunMark { waits_at_preboot, disk_full };

// Sets (`on`) or clears the mark; clearing one that is not there succeeds.
// False with `error` set when it could not.
bool set_run_mark(const Machine& machine, RunMark mark, bool on, std::string& error);

// The mark is there, a kernel host's, and that host still runs (a host
// killed outright leaves its marks until the next start).
bool run_mark_set(const Machine& machine, RunMark mark);

// The pid of the kernel host that runs on the machine now (0 when this
// user may not read it), or none: the host that wrote run/vxmachine.pid holds
// a write lock on it for its life (no plain user can: it needs the file open
// for writing), and nothing else is taken for it.
std::optional<pid_t> running_host(const Machine& machine);

// Names this process the machine's kernel host in run/vxmachine.pid (its
// pid, 0644) and holds the file's write lock through the returned
// descriptor, which the host keeps open for its life: the marks are believed
// only while that lock is held. -1 with `error` set when the file could not
// be made.
int publish_host_pid(const Machine& machine, std::string& error);

// A kernel host's claim on its machine, taken before its start touches
// anything: a write lock on run/vxmachine.lock (0600, so nobody but root and
// the host's user can hold a lock on it), held through `fd` for the host's
// life and released however it ends. When another host holds it, `running`
// has that host's pid (0: unknown); else `error` says why it failed.
struct HostClaim {
    int fd = -1;
    std::optional<pid_t> running;
    std::string error;
};
// `run_dir`: a descriptor of the machine's run/ folder.
HostClaim claim_machine(const Machine& machine, int run_dir);

}  // namespace machine
