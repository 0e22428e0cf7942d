// The algorithm enumerator over temporary slots.

#include "env/algorithm_enumerator.h"

#include "env/algorithm_slot_impl.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/errors.h"

// Answers questions about algorithm ids by building a temporary slot for one id at a time and
// asking it. The searches run upward from the lowest id, so the lowest match wins. The host
// pointer is kept for those slots, and a null one is refused here.
VXLX_algorithm_enumerator::VXLX_algorithm_enumerator(VXLX_host* host) : host_(host) {
    if (!host_) VXLX_throw(ERROR_INVALID_PARAMETER);
}

bool VXLX_algorithm_enumerator::next_available_algorithm(bool restart, DWORD& id) {
    // Added in 64 bits so that 0xFFFFFFFF becomes 0x100000000 and ends the search, instead of
    // wrapping to 0 and starting over.
    const std::uint64_t start = restart ? 0 : std::uint64_t(id) + 1;
    for (std::uint64_t candidate = start; candidate < VXLX_ALGORITHM_COUNT; ++candidate) {
        if (is_algorithm_available(static_cast<DWORD>(candidate))) {
            id = static_cast<DWORD>(candidate);
            return true;
        }
    }
    return false;
}

bool VXLX_algorithm_enumerator::is_algorithm_available(DWORD id) {
    if (id >= VXLX_ALGORITHM_COUNT) return false;
    return VXLX_algorithm_slot_impl(host_, id).is_available();
}

DWORD VXLX_algorithm_enumerator::find_default_algorithm() {
    bool found_available = false;
    DWORD first_available = 0;
    for (DWORD id = 0; id < VXLX_ALGORITHM_COUNT; ++id) {
        VXLX_algorithm_slot_impl slot(host_, id);
        if (slot.is_default()) return id;
        // Remembered as a fallback while the loop goes on, since a higher id may still be the
        // default.
        if (!found_available && slot.is_available()) {
            found_available = true;
            first_available = id;
        }
    }
    if (!found_available) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    return first_available;
}

void VXLX_algorithm_enumerator::install_algorithm_modules(const WCHAR* target_folder) {
    for (DWORD id = 0; id < VXLX_ALGORITHM_COUNT; ++id) {
        VXLX_algorithm_slot_impl slot(host_, id);
        if (slot.is_available()) slot.install_module(target_folder);
    }
}
