#pragma once
// The service manager of one boot, inside the kernel host: serves the
// service API on run/scm.sock (0666; create, delete, start and stop need an
// Administrator or LocalSystem peer), spawns each service as a child of the
// daemon with a control channel, tracks the status it reports, starts the
// automatic services once it listens, and stops every service when the
// boot ends. The driver's own key (Services\vaultrix, a kernel driver) is
// listed as running and never spawned. Records go to eventlog/System.log.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "win32/types.h"

namespace machine {

struct ServiceManagerOptions {
    // A started process that has not reached its dispatcher by then is killed (1053).
    std::chrono::milliseconds start_timeout{30000};
    // A handler that has not answered by then gives the caller 1053.
    std::chrono::milliseconds control_timeout{30000};
    // How long an orderly stop waits after SHUTDOWN before it kills.
    std::chrono::milliseconds shutdown_wait{10000};
};

class ServiceManager {
public:
    // Listens and starts the automatic services (on a thread of its own, in
    // dependency order). Null, with `error`, when the socket cannot be made.
    static std::unique_ptr<ServiceManager> start(const Machine& machine,
                                                 ServiceManagerOptions options, std::string& error);
    // Kills what still runs (as stop(Stop::kill)).
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    enum class Stop {
        orderly,  // SHUTDOWN to services accepting it, up to shutdown_wait, then kill
        kill,     // no control
    };
    // Stops serving and ends every service process; afterwards nothing of
    // the manager runs. Idempotent.
    void stop(Stop how);

    // SERVICE_CONTROL_POWEREVENT with `event_type` to every service that
    // accepts power events; waits (bounded) for their handlers.
    void power_event(DWORD event_type);

    // One line per service: "<name> state=<state> pid=<pid> start=<start>".
    std::string list();

    class Impl;

private:
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace machine
