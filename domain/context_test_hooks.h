#pragma once
// Test-only seams of the domain service: a client manager lent to the
// application context in place of its own, and a fresh start for the error
// event source. Only tests include this header.

#include "vxlx/client_manager_ops.h"

namespace domain_test_hooks {

// While the guard lives, a context that VXLX_application_context::instance
// makes uses `manager` (borrowed; it must outlive that context) instead of
// making a VXLX_client_manager. Guards nest.
class ScopedClientManager {
public:
    explicit ScopedClientManager(vxlx::ClientManagerOps& manager);
    ~ScopedClientManager();
    ScopedClientManager(const ScopedClientManager&) = delete;
    ScopedClientManager& operator=(const ScopedClientManager&) = delete;

private:
    vxlx::ClientManagerOps* previous_;
};

// Closes the error event's source and forgets its first report, so the next
// report opens the source again as in a new process.
void reset_error_event();

}  // namespace domain_test_hooks
