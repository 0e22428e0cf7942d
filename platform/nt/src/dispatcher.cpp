// Events, the passive-level mutex and the single-object wait. All signal
// states change under the kernel's dispatcher lock; a change wakes the
// waiters of that object, and each rechecks it.

#include "nt/dispatcher.h"

#include <chrono>
#include <thread>

#include "kernel_state.h"
#include "machine/brief_look.h"
#include "nt/bug_check.h"
#include "nt/thread.h"
#include "win32/clock.h"

namespace nt {
namespace {

using steady = std::chrono::steady_clock;

void check_object(const void* object) {
    if (!object) bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, Rule::bad_argument, object,
                           "null dispatcher object");
}

// Tests the object and, for the kinds a wait consumes, takes it.
bool satisfy(DISPATCHER_HEADER* header) {
    switch (header->Type) {
    case NotificationEvent:
    case DISPATCHER_THREAD:
        return header->SignalState != 0;
    case SynchronizationEvent:
        if (header->SignalState == 0) return false;
        header->SignalState = 0;
        return true;
    case DISPATCHER_MUTANT: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        PVOID me = KeGetCurrentThread();
        if (header->SignalState > 0) {
            header->SignalState = 0;
            mutex->OwnerThread = me;
            mutex->RecursionCount = 1;
            return true;
        }
        if (mutex->OwnerThread != me) return false;
        ++mutex->RecursionCount;
        return true;
    }
    default:
        return false;
    }
}

// Waits longer than this (in 100 ns units, about ten years) are waits for ever.
constexpr std::int64_t longest_wait = 10LL * 366 * 24 * 3600 * 10'000'000;

// None: wait for ever.
std::optional<steady::time_point> deadline_of(const LARGE_INTEGER* timeout) {
    if (!timeout) return std::nullopt;
    std::int64_t units = timeout->QuadPart;
    if (units < -longest_wait) return std::nullopt;
    if (units > 0) {  // absolute system time
        const auto now = static_cast<std::int64_t>(win32::current_clock().now_filetime());
        units = now - units;
        if (units > 0) units = 0;
        if (units < -longest_wait) return std::nullopt;
    }
    return steady::now() + std::chrono::nanoseconds(-units) * 100;
}

LONG set_state(PRKEVENT event, LONG state) {
    check_object(event);
    Kernel::State& kernel = this_kernel();
    LONG previous;
    {
        std::lock_guard lock(kernel.dispatcher_mutex);
        previous = event->Header.SignalState;
        event->Header.SignalState = state;
        if (state) wake_waiters(kernel, &event->Header);
    }
    return previous;
}

// A wait that would sleep first looks for the signal a short while: the
// object is most often signalled within microseconds (a request handed to
// a driver's thread and its completion). Outside the dispatcher lock; the
// caller tests the object again under it.
void look_for_signal(const Kernel::State& kernel, const DISPATCHER_HEADER* header,
                     const std::optional<steady::time_point>& deadline) {
    if (deadline && *deadline < steady::now() + machine::brief_look) return;
    machine::look_briefly([&] {
        // A plain read of a word the lock's holders write: only a hint.
        if (__atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE) != 0 || kernel.halted.load())
            return true;
        std::this_thread::yield();
        return false;
    });
}

}  // namespace

void wake_waiters(Kernel::State& kernel, const DISPATCHER_HEADER* object) {
    for (DispatcherWaiter* waiter : kernel.dispatcher_waiters)
        if (!object || waiter->object == object) waiter->signalled.notify_one();
}

NTSTATUS wait_until_signalled(Kernel::State& kernel, DISPATCHER_HEADER* header,
                              const LARGE_INTEGER* timeout) {
    const bool poll = timeout && timeout->QuadPart == 0;
    const auto deadline = deadline_of(timeout);
    std::unique_lock lock(kernel.dispatcher_mutex);
    DispatcherWaiter me{header, {}};
    // Listed while waiting; taken off the list with the lock still held,
    // whichever way the wait ends.
    struct Listing {
        Kernel::State& kernel;
        DispatcherWaiter* waiter;
        ~Listing() { std::erase(kernel.dispatcher_waiters, waiter); }
    } listing{kernel, &me};
    kernel.dispatcher_waiters.push_back(&me);
    bool looked = false;
    for (;;) {
        throw_if_halted(kernel);
        if (satisfy(header)) return STATUS_SUCCESS;
        if (poll) return STATUS_TIMEOUT;
        if (!looked) {
            looked = true;
            lock.unlock();
            look_for_signal(kernel, header, deadline);
            lock.lock();
            continue;
        }
        if (!deadline) {
            me.signalled.wait(lock);
        } else if (me.signalled.wait_until(lock, *deadline) == std::cv_status::timeout) {
            throw_if_halted(kernel);
            return satisfy(header) ? STATUS_SUCCESS : STATUS_TIMEOUT;
        }
    }
}

void check_wait_irql(const void* object, bool can_block) {
    const KIRQL irql = thread_context().irql;
    if (irql > DISPATCH_LEVEL || (can_block && irql > APC_LEVEL)) {
        bug_check(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(object), irql, 0, 0,
                  "a wait that can block above APC_LEVEL");
    }
}

}  // namespace nt

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    nt::check_object(Event);
    Event->Header = DISPATCHER_HEADER{static_cast<UCHAR>(Type), {}, State ? 1 : 0};
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) { return nt::set_state(Event, 1); }
void KeClearEvent(PRKEVENT Event) { nt::set_state(Event, 0); }
LONG KeResetEvent(PRKEVENT Event) { return nt::set_state(Event, 0); }

LONG KeReadStateEvent(PRKEVENT Event) {
    nt::check_object(Event);
    nt::Kernel::State& kernel = nt::this_kernel();
    std::lock_guard lock(kernel.dispatcher_mutex);
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    nt::check_object(Mutex);
    Mutex->Header = DISPATCHER_HEADER{DISPATCHER_MUTANT, {}, 1};
    Mutex->OwnerThread = nullptr;
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    nt::check_object(Mutex);
    nt::Kernel::State& kernel = nt::this_kernel();
    PVOID me = KeGetCurrentThread();
    bool owner;
    {
        std::lock_guard lock(kernel.dispatcher_mutex);
        owner = Mutex->Header.Type == DISPATCHER_MUTANT && Mutex->OwnerThread == me &&
                Mutex->RecursionCount > 0;
        if (owner && --Mutex->RecursionCount == 0) {
            Mutex->OwnerThread = nullptr;
            Mutex->Header.SignalState = 1;
            nt::wake_waiters(kernel, &Mutex->Header);
        }
    }
    if (!owner) {
        nt::bug_check(THREAD_NOT_MUTEX_OWNER, reinterpret_cast<ULONG_PTR>(me),
                      reinterpret_cast<ULONG_PTR>(Mutex), 0, 0,
                      "mutex released by a thread that does not own it");
    }
    return 0;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER Timeout) {
    nt::check_wait_irql(Object, !(Timeout && Timeout->QuadPart == 0));
    nt::check_object(Object);
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    switch (header->Type) {
    case NotificationEvent:
    case SynchronizationEvent:
    case DISPATCHER_MUTANT:
    case DISPATCHER_THREAD:
        break;
    default:
        nt::bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION, nt::Rule::not_a_dispatcher_object,
                      Object, "wait on something that is not an event, mutex or thread");
    }
    return nt::wait_until_signalled(nt::this_kernel(), header, Timeout);
}
