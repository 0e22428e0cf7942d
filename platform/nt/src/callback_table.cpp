// The process-wide table behind kernel callback handles: handle = index + 1.

#include "nt/callback_table.h"

#include <mutex>
#include <vector>

namespace nt {
namespace {

// Hands out small integer handles for routine addresses and turns them back into addresses for
// kernel-mode callers. Both functions share one process-wide vector under table_mutex. Entries are
// appended and not removed or moved, so a handle keeps its meaning for the life of the process.
constexpr std::size_t max_callbacks = 4096;

std::mutex table_mutex;
std::vector<PVOID>& table() {
    static std::vector<PVOID> routines;
    return routines;
}

}  // namespace

ULONG register_callback(PVOID routine) {
    if (!routine) return 0;
    std::lock_guard lock(table_mutex);
    std::vector<PVOID>& routines = table();
    for (std::size_t i = 0; i < routines.size(); ++i) {
        // Registering a routine again returns its old handle: a match at index 1 gives 2. This
        // search comes before the limit check, so known routines still get their handle when the
        // table is full.
        if (routines[i] == routine) return static_cast<ULONG>(i + 1);
    }
    if (routines.size() >= max_callbacks) return 0;
    routines.push_back(routine);
    return static_cast<ULONG>(routines.size());
}

PVOID resolve_callback(ULONG handle, KPROCESSOR_MODE mode) {
    if (mode != KernelMode || handle == 0) return nullptr;
    std::lock_guard lock(table_mutex);
    const std::vector<PVOID>& routines = table();
    // Handle 1 reads index 0, and a handle past the last entry gives null.
    return handle <= routines.size() ? routines[handle - 1] : nullptr;
}

}  // namespace nt
