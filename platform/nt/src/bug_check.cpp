// Bug checks: the report, the trace line and the power-off that follows.

#include "nt/bug_check.h"

#include <cstdio>

#include "kernel_state.h"

namespace nt {
namespace {

// Turns a broken kernel rule into a stop. The five-parameter function formats one STOP line, files
// it as the kernel's report, traces it, powers the kernel off and then throws HaltUnwind to leave
// the caller's stack. The Rule overload and KeBugCheckEx both go through it, so every stop raised
// here takes the same path.
const char* code_name(ULONG code) {
    switch (code) {
    case IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case SPIN_LOCK_ALREADY_OWNED: return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED: return "SPIN_LOCK_NOT_OWNED";
    case THREAD_NOT_MUTEX_OWNER: return "THREAD_NOT_MUTEX_OWNER";
    case REFERENCE_BY_POINTER: return "REFERENCE_BY_POINTER";
    case KMODE_EXCEPTION_NOT_HANDLED: return "KMODE_EXCEPTION_NOT_HANDLED";
    case NO_MORE_IRP_STACK_LOCATIONS: return "NO_MORE_IRP_STACK_LOCATIONS";
    case MULTIPLE_IRP_COMPLETE_REQUESTS: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case IRQL_GT_ZERO_AT_SYSTEM_SERVICE: return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
    case BAD_POOL_CALLER: return "BAD_POOL_CALLER";
    case DRIVER_VERIFIER_DETECTED_VIOLATION: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case DRIVER_VERIFIER_IOMANAGER_VIOLATION: return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    default: return "BUG_CHECK";
    }
}

}  // namespace

void bug_check(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
               const char* what) {
    char line[512];
    // A message too long for the buffer is cut to 511 characters and stays terminated. The casts
    // give each variadic argument the exact type its conversion reads.
    std::snprintf(line, sizeof line, "*** STOP: 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX) %s: %s",
                  unsigned(code), static_cast<unsigned long long>(p1),
                  static_cast<unsigned long long>(p2), static_cast<unsigned long long>(p3),
                  static_cast<unsigned long long>(p4), code_name(code), what ? what : "");
    // With no kernel there is nowhere to record or trace the stop, but the throw below still
    // happens.
    if (Kernel::State* kernel = this_kernel_or_null()) {
        {
            std::lock_guard lock(kernel->report_mutex);
            // The first report wins: a later stop on the same kernel is traced but leaves the
            // stored code and parameters alone. The lock ends with this block, before tracing and
            // power-off.
            if (!kernel->report) kernel->report = BugCheckReport{code, {p1, p2, p3, p4}, line};
        }
        trace(*kernel, std::string(line) + "\n");
        power_off(*kernel);
    }
    throw HaltUnwind(line);
}

void bug_check(ULONG code, Rule rule, const void* object, const char* what) {
    // The rule number becomes parameter 1 and the object's address parameter 2.
    bug_check(code, static_cast<ULONG_PTR>(rule), reinterpret_cast<ULONG_PTR>(object), 0, 0,
              what);
}

}  // namespace nt

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    nt::bug_check(BugCheckCode, P1, P2, P3, P4, "raised by the driver");
}
