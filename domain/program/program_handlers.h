#pragma once
// The handlers a build of the program serves with: the product's in
// program_handlers.cpp, scripted ones in the test build.

#include "domain_handlers.h"

VXLX_domain_handlers VXLX_program_handlers();
