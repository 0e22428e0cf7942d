// The per-call failure table tests set through ScopedComFailure.

#include <array>
#include <atomic>

#include "com/com_test_hooks.h"

namespace com {
namespace {

constexpr std::size_t call_count = 4;

std::array<std::atomic<HRESULT>, call_count>& table() {
    static std::array<std::atomic<HRESULT>, call_count> failures{};
    return failures;
}

std::atomic<HRESULT>& slot(ComCall call) { return table()[static_cast<std::size_t>(call)]; }

}  // namespace

ScopedComFailure::ScopedComFailure(ComCall call, HRESULT result)
    : call_(call), previous_(slot(call).exchange(result)) {}

ScopedComFailure::~ScopedComFailure() { slot(call_).store(previous_); }

HRESULT injected_failure(ComCall call) { return slot(call).load(); }

}  // namespace com
