// The per-call failure table tests set through ScopedComFailure, and the
// registrar's armed registry failure (ScopedRegistryFailure).

#include <array>
#include <atomic>

#include "com/com_test_hooks.h"

namespace com {
namespace {

constexpr std::size_t call_count = 4;

// A function-local static is built on first use, so static initialisers in other files can already
// reach it. Its slots start at 0, which is S_OK.
std::array<std::atomic<HRESULT>, call_count>& table() {
    static std::array<std::atomic<HRESULT>, call_count> failures{};
    return failures;
}

// The enum value is the index and is not range-checked, so `ComCall` values must stay below
// `call_count`.
std::atomic<HRESULT>& slot(ComCall call) { return table()[static_cast<std::size_t>(call)]; }

struct RegistryFault {
    std::atomic<unsigned> countdown{0};  // 0: none armed
    std::atomic<DWORD> error{0};
};

RegistryFault& registry_fault() {
    static RegistryFault fault;
    return fault;
}

}  // namespace

ScopedComFailure::ScopedComFailure(ComCall call, HRESULT result)
    : call_(call), previous_(slot(call).exchange(result)) {}

ScopedComFailure::~ScopedComFailure() { slot(call_).store(previous_); }

HRESULT injected_failure(ComCall call) { return slot(call).load(); }

ScopedRegistryFailure::ScopedRegistryFailure(unsigned nth, DWORD error) {
    // Stored before the countdown, so a thread that sees the failure armed also reads its code.
    registry_fault().error = error;
    registry_fault().countdown = nth;
}

ScopedRegistryFailure::~ScopedRegistryFailure() { registry_fault().countdown = 0; }

DWORD injected_registry_failure() {
    RegistryFault& fault = registry_fault();
    unsigned left = fault.countdown.load();
    // A lost exchange reloads `left` and tries again. With nth = 3, successive calls take 3, 2 and
    // 1, and the one that takes 1 gets the error.
    while (left != 0 && !fault.countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1 ? fault.error.load() : 0;
}

}  // namespace com
