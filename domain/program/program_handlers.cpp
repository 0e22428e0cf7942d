// The product's handlers. An object whose handler is not built into the
// program yet answers its calls as an unhandled exception (E_FAIL).

#include "program_handlers.h"

#include "activator_impl.h"
#include "application_context.h"

VXLX_domain_handlers VXLX_program_handlers() {
    VXLX_domain_handlers handlers;
    handlers.activator = [] {
        return std::make_unique<VXLX_activator_impl>(
            VXLX_application_context::instance().client_manager());
    };
    return handlers;
}
