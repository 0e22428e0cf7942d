// The product's handlers. An object whose handler is not built into the
// program yet answers its calls as an unhandled exception (E_FAIL).

#include "program_handlers.h"

VXLX_domain_handlers VXLX_program_handlers() { return {}; }
