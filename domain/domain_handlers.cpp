// The process's handler factories.

#include "domain_handlers.h"

#include <mutex>
#include <stdexcept>

namespace {

// Keeps one process-wide set of handler factories and makes a new handler from it on each request.
// The public makers differ only in the member they pick and the name used in the error text. The
// mutex guards the set for both reading and replacing.
std::mutex factories_mutex;
VXLX_domain_handlers factories;

// A copy of one factory taken under the lock, so the handler is made
// outside it and a replacement never races a running call.
template <class Handler>
std::unique_ptr<Handler> make(
    std::function<std::unique_ptr<Handler>()> VXLX_domain_handlers::*which, const char* what) {
    std::function<std::unique_ptr<Handler>()> factory;
    {
        const std::lock_guard<std::mutex> lock(factories_mutex);
        factory = factories.*which;
    }
    // An empty factory and one that returns null end alike, in the exception below.
    std::unique_ptr<Handler> handler = factory ? factory() : nullptr;
    if (!handler) throw std::logic_error(std::string("no ") + what + " handler in this program");
    return handler;
}

}  // namespace

VXLX_domain_handlers VXLX_set_domain_handlers(VXLX_domain_handlers handlers) {
    const std::lock_guard<std::mutex> lock(factories_mutex);
    // After the swap the parameter holds the previous set, which goes back to the caller, so a
    // test can restore it later.
    std::swap(factories, handlers);
    return handlers;
}

std::unique_ptr<VXLX_activator_handler> VXLX_make_activator_handler() {
    return make(&VXLX_domain_handlers::activator, "activator");
}

std::unique_ptr<VXLX_policy_manager_handler> VXLX_make_policy_manager_handler() {
    return make(&VXLX_domain_handlers::policy_manager, "policy manager");
}

std::unique_ptr<VXLX_token_config_manager_handler> VXLX_make_token_config_manager_handler() {
    return make(&VXLX_domain_handlers::token_config_manager, "token configuration");
}

std::unique_ptr<VXLX_authentication_handler> VXLX_make_authentication_handler() {
    return make(&VXLX_domain_handlers::authentication, "authentication");
}
