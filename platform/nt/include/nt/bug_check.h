#pragma once
// Rule checks of the kernel layer. Driver misuse (a wait at the wrong IRQL,
// a spin lock taken twice, an IRP completed twice, a double pool free...)
// never turns into undefined behaviour: it is a bug check, recorded on the
// kernel, and the power goes off (Kernel::halt). The caller's thread then
// unwinds with halt_unwind; the system-thread wrapper catches it, a test
// thread sees it as an exception and the test fails with the report.

#include <cstdint>
#include <exception>
#include <string>

#include "nt/types.h"

inline constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x09;
inline constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
inline constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
inline constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
inline constexpr ULONG THREAD_NOT_MUTEX_OWNER = 0x11;
inline constexpr ULONG REFERENCE_BY_POINTER = 0x18;
inline constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x1E;
inline constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
inline constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
inline constexpr ULONG IRQL_GT_ZERO_AT_SYSTEM_SERVICE = 0x4A;
inline constexpr ULONG BAD_POOL_CALLER = 0xC2;
inline constexpr ULONG DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
inline constexpr ULONG DRIVER_VERIFIER_IOMANAGER_VIOLATION = 0xC9;
inline constexpr ULONG DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0xD1;

// First parameters of BAD_POOL_CALLER.
inline constexpr ULONG_PTR BAD_POOL_FREE_OF_FREED = 0x07;
inline constexpr ULONG_PTR BAD_POOL_WRONG_TAG = 0x0A;

namespace nt {

// First parameters of our two catch-all codes: which rule was broken.
enum class Rule : ULONG_PTR {
    remove_lock_over_release = 1,    // released more often than acquired
    remove_lock_uninitialised = 2,
    free_irp_in_flight = 3,
    complete_with_pending = 4,       // IoCompleteRequest with STATUS_PENDING
    irp_stack_underflow = 5,         // skipped or looked above the top location
    unknown_irp = 6,
    mdl_misuse = 7,                  // unlock of an unlocked MDL, unknown MDL
    not_a_dispatcher_object = 8,
    bad_argument = 9,                // a null pointer where the call needs one
};

struct BugCheckReport {
    ULONG code = 0;
    ULONG_PTR parameters[4] = {};
    std::string text;  // "*** STOP: 0x000000C2 (0x7, ...) BAD_POOL_CALLER: what happened"
};

// Thrown through the thread that is running when the power goes off (a bug
// check) or that enters a kernel wait after it went off (halt). Deliberately
// unrelated to nt::SehException, so driver code that stands in for
// __try/__except never swallows it.
class HaltUnwind : public std::exception {
public:
    explicit HaltUnwind(std::string why) : why_(std::move(why)) {}
    const char* what() const noexcept override { return why_.c_str(); }

private:
    std::string why_;
};

// Records the bug check on the thread's kernel (the first one wins), traces
// the report, halts and throws HaltUnwind. `what` is added to the report.
[[noreturn]] void bug_check(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                            const char* what);
[[noreturn]] void bug_check(ULONG code, Rule rule, const void* object, const char* what);

}  // namespace nt

[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                               ULONG_PTR P4);
