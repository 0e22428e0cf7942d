// System threads and the wrapper that runs them, delays and the clocks.

#include "nt/thread.h"

#include <utility>

#include "kernel_state.h"
#include "nt/bug_check.h"
#include "nt/object.h"
#include "nt/seh.h"
#include "win32/clock.h"

namespace nt {
namespace {

// Unwinds a thread from PsTerminateSystemThread to its wrapper.
struct TerminateUnwind {
    NTSTATUS status;
};

// An exception that escaped a routine is a bug check of its own; the wrapper
// must not let that one escape either.
void report_escape(ULONG_PTR code, const char* what) {
    try {
        bug_check(KMODE_EXCEPTION_NOT_HANDLED, code, 0, 0, 0, what);
    } catch (const HaltUnwind&) {
    }
}

// Reads the context of the calling thread, so it must run on the ending thread itself. Its bug
// check can throw HaltUnwind, which is why both calls sit inside a try.
void check_exit_state() {
    const ThreadContext& context = thread_context();
    if (context.irql != PASSIVE_LEVEL || context.spin_locks_held != 0) {
        bug_check(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, context.irql,
                  static_cast<ULONG_PTR>(context.spin_locks_held), 0, 0,
                  "system thread ended above PASSIVE_LEVEL or holding a spin lock");
    }
}

// However the routine ends, by return, termination, halt or escaped exception, control reaches the
// signalling code after the handlers, so waiters are woken. The context is filled first because
// KeGetCurrentThread and PsTerminateSystemThread look at context.thread.
void thread_main(Kernel* kernel, ThreadRecord* record) {
    ThreadContext& context = thread_context();
    context.kernel = kernel;
    context.thread = record;
    try {
        record->routine(record->context);
        check_exit_state();
    } catch (const HaltUnwind&) {
    } catch (const TerminateUnwind&) {
        // The other handlers of the outer try do not catch what this handler throws, so a
        // HaltUnwind would leave the thread function and end the process through std::terminate.
        try {
            check_exit_state();
        } catch (const HaltUnwind&) {
        }
    } catch (const SehException& e) {
        report_escape(static_cast<ULONG>(e.code), "exception not handled in a system thread");
    } catch (...) {
        report_escape(0, "C++ exception escaped a system thread");
    }
    Kernel::State& state = kernel->state();
    {
        // One hold of the dispatcher mutex covers the signal, the running flag and the wake-up, so
        // another holder sees them change together.
        std::lock_guard lock(state.dispatcher_mutex);
        record->object.Header.SignalState = 1;
        record->running = false;
        wake_waiters(state, &record->object.Header);
    }
    try {
        // Gives up the running thread's reference, taken in PsCreateSystemThread. It comes last
        // because the object is still used above.
        ObDereferenceObject(&record->object);
    } catch (const HaltUnwind&) {
    }
}

// Compares addresses only, so a pointer that is no thread is never dereferenced and simply gives
// null.
ThreadRecord* find_thread(Kernel::State& kernel, PKTHREAD thread) {
    std::lock_guard lock(kernel.threads_mutex);
    for (auto& record : kernel.threads) {
        if (&record->object == thread) return record.get();
    }
    return nullptr;
}

}  // namespace
}  // namespace nt

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    if (!ThreadHandle || !StartRoutine) {
        nt::bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, nt::Rule::bad_argument, ThreadHandle,
                      "PsCreateSystemThread without a handle or a routine");
    }
    nt::Kernel::State& kernel = nt::this_kernel();
    nt::throw_if_halted(kernel);
    // An injected failure returns before anything is allocated or inserted, so there is nothing to
    // undo.
    if (kernel.faults.create_thread.hit()) return STATUS_INSUFFICIENT_RESOURCES;
    auto owned = std::make_unique<nt::ThreadRecord>();
    // Ownership moves into kernel.threads below; the record keeps its address, so this pointer
    // stays usable.
    nt::ThreadRecord* record = owned.get();
    record->object.Header.Type = DISPATCHER_THREAD;
    record->routine = StartRoutine;
    record->context = StartContext;
    // The running thread's reference; the handle adds its own.
    nt::object_insert(&record->object, *PsThreadType, [] {});
    *ThreadHandle = nt::handle_insert(&record->object);
    {
        // The record is listed before its thread starts, and the lock is held until record->thread
        // is assigned. A routine that looks itself up at once waits here instead of missing its
        // record.
        std::lock_guard lock(kernel.threads_mutex);
        kernel.threads.push_back(std::move(owned));
        try {
            record->thread = std::thread(nt::thread_main, kernel.self, record);
        } catch (const std::system_error&) {
            // No wrapper will run for this record, so the state it would have left is set here.
            record->running = false;
            record->object.Header.SignalState = 1;
        }
    }
    // Not joinable means the std::thread constructor threw. Both references are then dropped, the
    // handle's and the one meant for the running thread.
    if (!record->thread.joinable()) {
        ZwClose(*ThreadHandle);
        ObDereferenceObject(&record->object);
        *ThreadHandle = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId) {
        ClientId->UniqueProcess = nullptr;
        ClientId->UniqueThread = &record->object;
    }
    return STATUS_SUCCESS;
}

// Never returns: the exception runs the destructors of the routine's frames on its way to
// thread_main. A catch (...) in the routine that does not rethrow would stop it.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (!nt::thread_context().thread) {
        nt::bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, nt::Rule::bad_argument, nullptr,
                      "PsTerminateSystemThread outside a system thread");
    }
    throw nt::TerminateUnwind{ExitStatus};
}

// A thread that PsCreateSystemThread did not start has no record, so it gets the object kept in
// its own context.
PKTHREAD KeGetCurrentThread() {
    nt::ThreadContext& context = nt::thread_context();
    if (context.thread) return &context.thread->object;
    context.own_object.Header.Type = DISPATCHER_THREAD;
    return &context.own_object;
}

// Returns the previous priority and only records the new one. On a fresh record, setting 12
// returns 8, and then setting 5 returns 12.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    constexpr KPRIORITY default_priority = 8;
    // The context's own object is not in kernel.threads, so without this case the lookup would end
    // in the bug check.
    if (Thread == &nt::thread_context().own_object) return default_priority;
    nt::Kernel::State& kernel = nt::this_kernel();
    nt::ThreadRecord* record = nt::find_thread(kernel, Thread);
    if (!record) {
        nt::bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(Thread), 0, 0, 0,
                      "KeSetPriorityThread of something that is not a thread");
    }
    std::lock_guard lock(kernel.threads_mutex);
    return std::exchange(record->priority, Priority).value_or(default_priority);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    nt::check_wait_irql(Interval, true);
    if (!Interval) {
        nt::bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, nt::Rule::bad_argument, nullptr,
                      "KeDelayExecutionThread without an interval");
    }
    // No code here signals this local event, so running out the interval is the normal end of the
    // wait, and the wait's result is not needed.
    DISPATCHER_HEADER never{NotificationEvent, {}, 0};
    nt::wait_until_signalled(nt::this_kernel(), &never, Interval);
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = static_cast<LONGLONG>(win32::current_clock().now_filetime());
}

ULONG KeQueryTimeIncrement() { return 156250; }

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // Milliseconds become 100 ns units before the division: 1000 ms is 10000000 units, or 64
    // ticks, while 15 ms is still tick 0.
    const std::uint64_t units = win32::current_clock().tick_ms() * 10000;
    TickCount->QuadPart = static_cast<LONGLONG>(units / KeQueryTimeIncrement());
}
