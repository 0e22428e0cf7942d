// The product's handlers, each over the application context's client
// manager, one call at a time.

#include "program_handlers.h"

#include "activator_impl.h"
#include "application_context.h"
#include "authentication_impl.h"
#include "policy_manager_impl.h"
#include "serialised_handler.h"
#include "token_config_manager_impl.h"

namespace {

// Called inside each factory, not while the table is filled, so building the handlers does not
// touch the application context; the first call that needs a handler does.
vxlx::ClientManagerOps& context_client_manager() {
    return VXLX_application_context::instance().client_manager();
}

}  // namespace

VXLX_domain_handlers VXLX_program_handlers() {
    VXLX_domain_handlers handlers;
    handlers.activator = [] {
        // The activator takes the manager by reference and the three factories below pass a
        // pointer; the VXLX_serialised constructor forwards either unchanged to the handler it
        // wraps.
        return std::make_unique<VXLX_serialised<VXLX_activator_impl>>(context_client_manager());
    };
    handlers.policy_manager = [] {
        return std::make_unique<VXLX_serialised<VXLX_policy_manager_impl>>(&context_client_manager());
    };
    handlers.token_config_manager = [] {
        return std::make_unique<VXLX_serialised<VXLX_token_config_manager_impl>>(&context_client_manager());
    };
    handlers.authentication = [] {
        return std::make_unique<VXLX_serialised<VXLX_authentication_impl>>(&context_client_manager());
    };
    return handlers;
}
