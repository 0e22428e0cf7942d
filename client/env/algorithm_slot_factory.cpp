// The library's default slot factory. Until the algorithm module manager is
// part of the library no id has a module: every slot request fails as a
// missing module does, and hosts and tests put their own factory in place.

#include "env/algorithm_slot.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"

std::unique_ptr<VXLX_algorithm_slot> VXLX_environment::make_algorithm_slot(VXLX_host*, DWORD) {
    VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
}
