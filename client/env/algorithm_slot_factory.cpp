// The library's slot factory: every id gets a slot over the algorithm
// modules of the host's VxAlgs folder. Hosts and tests may put their own
// factory in place.

#include "env/algorithm_slot_impl.h"
#include "vxlx/environment.h"

std::unique_ptr<VXLX_algorithm_slot> VXLX_environment::make_algorithm_slot(VXLX_host* host,
                                                                           DWORD algorithm_id) {
    return std::make_unique<VXLX_algorithm_slot_impl>(host, algorithm_id);
}
