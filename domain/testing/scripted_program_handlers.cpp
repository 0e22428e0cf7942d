// The test build of the program serves with the registry-scripted handlers.

#include "program/program_handlers.h"
#include "scripted_handlers.h"

VXLX_domain_handlers VXLX_program_handlers() { return domain_test::scripted_handlers(); }
