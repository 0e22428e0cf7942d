// Mutex and event handles over shared records, and the wait calls. Mutexes
// are robust recursive process-shared pthread mutexes; events are a state
// word, a futex sequence word and a pulse generation, so that a pulse
// releases exactly the waits that began before it.

#include "win32/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "named_object.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// A time limit fixed once at the start, so that repeated wakes and retries do not extend it. With
// 0 ms it has passed at the first check, which makes a wait loop try exactly once.
struct Deadline {
    explicit Deadline(DWORD ms)
        : forever(ms == INFINITE), at(Clock::now() + std::chrono::milliseconds(ms)) {}
    bool passed() const { return !forever && Clock::now() >= at; }
    // Remaining time, or null for no limit.
    const timespec* remaining(timespec& ts) const {
        if (forever) return nullptr;
        // Clamped at zero because the kernel rejects a negative timeout. 1500 ms left becomes 1
        // second and 500000000 nanoseconds.
        const auto left = std::max(at - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        return &ts;
    }
    bool forever;
    Clock::time_point at;
};

// Sleeps only if the word still equals `seen`. The result is ignored: after a wake, a timeout, a
// signal or a changed word, the caller tests its state again. The private flag must stay off,
// since waiters and wakers may be in different processes.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

DWORD wait_failed(DWORD error) {
    SetLastError(error);
    return WAIT_FAILED;
}

// Pairs a shared object with the access granted to this one handle, so several handles to the same
// object can differ in what they may do.
class SyncHandle : public WaitableObject {
public:
    SyncHandle(std::shared_ptr<SharedObject> object, ACCESS_MASK granted)
        : object_(std::move(object)), granted_(granted) {}

protected:
    // The right is checked first, then whether this process may write.
    bool allowed(ACCESS_MASK right, bool writes) const {
        // Each requested bit must have been granted. A right of 0 therefore passes and leaves just
        // the question of writing.
        return (granted_ & right) == right && (!writes || object_->writable());
    }
    ObjectRecord& record() { return object_->record(); }

private:
    std::shared_ptr<SharedObject> object_;
    ACCESS_MASK granted_;
};

class MutexHandle : public SyncHandle {
public:
    using SyncHandle::SyncHandle;

    // Locking changes the mutex in the shared record, so even a plain wait needs write access. The
    // ticket is unused, since a mutex has no pulses. The owning thread gets the lock again, as the
    // mutex is recursive.
    DWORD try_wait(std::uint64_t) override {
        if (!allowed(SYNCHRONIZE, true)) return wait_failed(ERROR_ACCESS_DENIED);
        return outcome(pthread_mutex_trylock(&record().mutex));
    }

    DWORD wait(DWORD ms) override {
        if (!allowed(SYNCHRONIZE, true)) return wait_failed(ERROR_ACCESS_DENIED);
        if (ms == 0) return try_wait(0);
        if (ms == INFINITE) return outcome(pthread_mutex_lock(&record().mutex));
        // clocklock takes an absolute time. The monotonic clock keeps changes of the wall clock
        // from stretching or cutting the wait.
        timespec at{};
        ::clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += ms / 1000;
        at.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
        // One carry is enough, as both addends are below a second. 2500 ms added to .7 s gives 2 s
        // and 1200000000 ns, which becomes 3 s and 200000000 ns.
        if (at.tv_nsec >= 1000000000) at.tv_sec += 1, at.tv_nsec -= 1000000000;
        return outcome(pthread_mutex_clocklock(&record().mutex, CLOCK_MONOTONIC, &at));
    }

    // Each successful wait needs its own release. Unlocking from a thread that does not hold the
    // mutex fails and is reported as ERROR_NOT_OWNER.
    BOOL release() {
        if (!object_writable()) return fail(ERROR_ACCESS_DENIED);
        return pthread_mutex_unlock(&record().mutex) == 0 ? TRUE : fail(ERROR_NOT_OWNER);
    }

private:
    bool object_writable() const { return allowed(0, true); }

    // Maps the result of all three lock calls: EBUSY comes from trylock and ETIMEDOUT from
    // clocklock.
    DWORD outcome(int rc) {
        switch (rc) {
        case 0: return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The owner ended holding it: ours now, and the next owner is told.
            pthread_mutex_consistent(&record().mutex);
            // The caller does hold the mutex here and must release it. Had it not been marked
            // consistent first, that unlock would make it unusable for good.
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT: return WAIT_TIMEOUT;
        default: return wait_failed(error_from_errno(rc));
        }
    }
};

class EventHandle : public SyncHandle {
public:
    using SyncHandle::SyncHandle;

    // The upper bits of `pulse` count pulses and the lowest bit is a token for one auto-reset
    // waiter. The ticket is the count when a wait begins, so only later pulses can release it.
    std::uint64_t wait_ticket() override { return state().pulse.load() >> 1; }

    DWORD try_wait(std::uint64_t ticket) override {
        EventState& e = state();
        // A successful wait on an auto-reset event clears it and so must write; a manual one is
        // only read, so a read-only holder can wait on it.
        if (!allowed(SYNCHRONIZE, !e.manual)) return wait_failed(ERROR_ACCESS_DENIED);
        if (e.manual) return e.signaled.load() || (e.pulse.load() >> 1) > ticket ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        std::uint32_t one = 1;
        // The exchange lets exactly one waiter turn 1 into 0, however many were woken.
        if (e.signaled.compare_exchange_strong(one, 0)) return WAIT_OBJECT_0;
        std::uint64_t p = e.pulse.load();
        // Takes the pulse token by clearing the lowest bit. A failed exchange reloads `p`, and the
        // loop ends once another waiter has the token.
        while ((p >> 1) > ticket && (p & 1))
            if (e.pulse.compare_exchange_weak(p, p & ~std::uint64_t(1))) return WAIT_OBJECT_0;
        return WAIT_TIMEOUT;
    }

    DWORD wait(DWORD ms) override {
        const std::uint64_t ticket = wait_ticket();
        const Deadline deadline(ms);
        for (;;) {
            // Must be read before the state is tested. If a set lands between the test and the
            // sleep, the sequence no longer equals `seen` and the futex returns at once instead of
            // missing the wake.
            const std::uint32_t seen = state().sequence.load();
            const DWORD r = try_wait(ticket);
            if (r != WAIT_TIMEOUT || deadline.passed()) return r;
            timespec ts;
            futex_wait(state().sequence, seen, deadline.remaining(ts));
        }
    }

    BOOL set() { return change([](EventState& e) { e.signaled = 1; }, true); }
    BOOL reset() { return change([](EventState& e) { e.signaled = 0; }, false); }
    BOOL pulse() {
        return change([](EventState& e) {
            e.signaled = 0;
            // Moves to the next count and drops a token nobody took. From 4 (count 2) an
            // auto-reset event goes to 7: a wait with ticket 2 sees count 3 and takes the token,
            // leaving 6, while a wait begun afterwards has ticket 3 and is not released.
            const std::uint64_t next = ((e.pulse.load() >> 1) + 1) << 1;
            e.pulse = e.manual ? next : next | 1;
        }, true);
    }

private:
    EventState& state() { return record().event; }

    // The state changes first, then the sequence, then the wake, so a woken waiter finds the new
    // state. A reset releases nobody and skips the last two steps.
    template <class Change>
    BOOL change(Change&& apply, bool wake) {
        if (!allowed(EVENT_MODIFY_STATE, true)) return fail(ERROR_ACCESS_DENIED);
        apply(state());
        if (wake) {
            state().sequence.fetch_add(1);
            futex_wake_all(state().sequence);
        }
        return TRUE;
    }
};

void initialise_mutex(ObjectRecord& rec, const ObjectRequest&) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust makes the next locker receive EOWNERDEAD when an owner dies, which outcome reports as
    // WAIT_ABANDONED. Without it, that wait would never end.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&rec.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void initialise_event(ObjectRecord& rec, const ObjectRequest& r) {
    rec.event.manual = r.manual ? 1 : 0;
    rec.event.signaled = r.initial ? 1 : 0;
}

std::u16string_view name_view(LPCWSTR name) {
    // One past the limit, so an over-long name is seen as such.
    return name ? std::u16string_view(name, text_length(name, max_object_name + 1)) : std::u16string_view{};
}

// Failure to open gives null with the error set. The last error is otherwise written at the very
// end, so that nothing done on the way can overwrite it: success also sets it, to tell a new
// object from an existing one.
template <class Handle>
HANDLE open_object(const ObjectRequest& r, bool take_ownership = false) {
    auto opened = SharedObject::open(r);
    if (!opened.object) return SetLastError(opened.error), nullptr;
    auto handle = std::make_shared<Handle>(std::move(opened.object), opened.granted);
    if constexpr (std::is_same_v<Handle, MutexHandle>)
        if (take_ownership && !opened.existed) handle->wait(INFINITE);
    const HANDLE h = insert_handle(std::move(handle));
    SetLastError(opened.existed && r.create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// A null name becomes an empty view. The kind selects the mapping and the initialiser together,
// and both must fit the same part of the record.
ObjectRequest request(ObjectKind kind, LPCWSTR name, bool create, ACCESS_MASK desired,
                      LPSECURITY_ATTRIBUTES security) {
    ObjectRequest r;
    r.kind = kind;
    r.name = name_view(name);
    r.create = create;
    r.desired = desired;
    r.descriptor = security ? security->lpSecurityDescriptor : nullptr;
    r.mapping = kind == ObjectKind::mutex ? &mutex_mapping : &event_mapping;
    r.initialise = kind == ObjectKind::mutex ? initialise_mutex : initialise_event;
    return r;
}

template <class Handle>
std::shared_ptr<Handle> handle_of(HANDLE h) {
    auto object = lookup_handle_as<Handle>(h);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

// Fallback for objects without a wait of their own: it polls every millisecond. The ticket is
// taken once, before the first try, so a pulse that falls within a sleep still counts.
DWORD WaitableObject::wait(DWORD ms) {
    const std::uint64_t ticket = wait_ticket();
    const Deadline deadline(ms);
    for (;;) {
        const DWORD r = try_wait(ticket);
        if (r != WAIT_TIMEOUT || deadline.passed()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace win32

using namespace win32;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCWSTR name) {
    // Initial ownership applies only when this call creates the mutex; with an existing one the
    // caller must look for ERROR_ALREADY_EXISTS and wait.
    return open_object<MutexHandle>(request(ObjectKind::mutex, name, true, MUTEX_ALL_ACCESS, security),
                                    initial_owner);
}

HANDLE OpenMutexW(DWORD access, BOOL, LPCWSTR name) {
    // Opening needs a name to look up, so null and empty ones are refused here, unlike in
    // CreateMutexW. The inherit flag is ignored.
    if (!name || !*name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return open_object<MutexHandle>(request(ObjectKind::mutex, name, false, access, nullptr));
}

BOOL ReleaseMutex(HANDLE mutex) {
    const auto m = handle_of<MutexHandle>(mutex);
    return m ? m->release() : FALSE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    ObjectRequest r = request(ObjectKind::event, name, true, EVENT_ALL_ACCESS, security);
    r.manual = manual_reset;
    r.initial = initial_state;
    return open_object<EventHandle>(r);
}

HANDLE OpenEventW(DWORD access, BOOL, LPCWSTR name) {
    if (!name || !*name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return open_object<EventHandle>(request(ObjectKind::event, name, false, access, nullptr));
}

BOOL SetEvent(HANDLE event) {
    const auto e = handle_of<EventHandle>(event);
    return e ? e->set() : FALSE;
}

BOOL ResetEvent(HANDLE event) {
    const auto e = handle_of<EventHandle>(event);
    return e ? e->reset() : FALSE;
}

BOOL PulseEvent(HANDLE event) {
    const auto e = handle_of<EventHandle>(event);
    return e ? e->pulse() : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto object = lookup_handle_as<WaitableObject>(handle);
    if (!object) return wait_failed(ERROR_INVALID_HANDLE);
    return object->wait(milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return wait_failed(ERROR_INVALID_PARAMETER);
    if (wait_all) return wait_failed(ERROR_NOT_SUPPORTED);
    std::vector<std::shared_ptr<WaitableObject>> objects;
    std::vector<std::uint64_t> tickets;
    // All handles are resolved and ticketed before the first try, so a bad handle fails the call
    // without consuming any object. The shared pointers keep the objects alive while the wait
    // runs.
    for (DWORD i = 0; i < count; ++i) {
        objects.push_back(lookup_handle_as<WaitableObject>(handles[i]));
        if (!objects.back()) return wait_failed(ERROR_INVALID_HANDLE);
        tickets.push_back(objects.back()->wait_ticket());
    }
    const Deadline deadline(milliseconds);
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            const DWORD r = objects[i]->try_wait(tickets[i]);
            // Must come before the index is added, which would turn WAIT_FAILED into another
            // value.
            if (r == WAIT_FAILED) return r;
            // The lowest ready index wins and later objects stay untouched. A set event at index 1
            // gives WAIT_OBJECT_0 + 1, and an abandoned mutex at index 0 gives WAIT_ABANDONED_0.
            if (r != WAIT_TIMEOUT) return r + i;
        }
        if (deadline.passed()) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
