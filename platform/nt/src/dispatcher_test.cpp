// The passive-level mutex: recursive for its owner, a zero-timeout wait is
// the try-acquire other threads use, and a release lets a waiter in; waits
// end at their signal or their deadline.

#include "nt/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "nt/ntddk.h"
#include "support/kernel_fixture.h"

namespace {

// Runs a second system thread against the test thread to show what a wait does to mutexes and
// events. Each test passes a small struct on its own stack to the thread, which works on the
// objects in it and writes back any results. Events order the steps, so a result is read only
// after the thread has signalled that it is there or has ended. Since the struct and the objects
// live on the test's stack, the test must wait for the thread before they go out of scope.
struct Contender {
    KMUTEX* mutex;
    NTSTATUS try_status;  // zero-timeout wait while the test thread owns it
    // Set once try_status has been written, so the test thread may read it.
    KEVENT tried;
    KEVENT go;            // the test thread released it
    NTSTATUS wait_status;
};

void contend(PVOID context) {
    auto* c = static_cast<Contender*>(context);
    LARGE_INTEGER poll{};
    // A timeout of zero polls: the wait returns STATUS_TIMEOUT at once instead of sleeping.
    c->try_status = KeWaitForSingleObject(c->mutex, Executive, KernelMode, FALSE, &poll);
    KeSetEvent(&c->tried, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
    // Blocks until the owner's last release; the mutex must then be released on this same thread.
    c->wait_status = KeWaitForSingleObject(c->mutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(c->mutex, FALSE);
}

using Dispatcher = KernelFixture;

TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndTriedByOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // STATUS_PENDING is a result neither wait is expected to give, so a status never written would
    // show.
    Contender c{&mutex, STATUS_PENDING, {}, {}, STATUS_PENDING};
    // Notification events stay set, so it does not matter whether the set or the wait comes first.
    KeInitializeEvent(&c.tried, NotificationEvent, FALSE);
    KeInitializeEvent(&c.go, NotificationEvent, FALSE);

    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER poll{};
    // The mutex is not signalled now, yet the poll succeeds because this thread owns it. The
    // recursion count goes from 1 to 2, so two releases are due.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);

    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, contend,
                                   &c),
              STATUS_SUCCESS);
    PVOID thread;
    // A wait needs the thread object and not its handle. The reference keeps the object valid
    // after the handle is closed.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    KeWaitForSingleObject(&c.tried, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(c.try_status, STATUS_TIMEOUT);

    KeReleaseMutex(&mutex, FALSE);  // still held once
    // Negative means relative, in units of 100 ns: 10 * 10000 is 10 ms.
    LARGE_INTEGER short_wait{.QuadPart = -10 * 10000LL};
    KeSetEvent(&c.go, IO_NO_INCREMENT, FALSE);
    // The thread ends only after it has had the mutex, so its still running after 10 ms shows that
    // one release of two was not enough.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &short_wait),
              STATUS_TIMEOUT)
        << "the other thread got the mutex while its owner still held it";
    // The count reaches 0, which signals the mutex and wakes the contender.
    KeReleaseMutex(&mutex, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(c.wait_status, STATUS_SUCCESS);
}

TEST_F(Dispatcher, SynchronizationEventLetsOneWaiterThrough) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll{};
    // The event starts signalled and this poll consumes the signal, so the next one times out.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // Setting and resetting return the state before the call: 0 here, then 1 from the reset.
    // Reading the state in between does not consume it.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

struct LateSignal {
    KEVENT* event;
    LONGLONG after_100ns;
};

// With a delay of 0 the event is set at once, which can come before the test thread has begun to
// wait.
void signal_late(PVOID context) {
    auto* late = static_cast<LateSignal*>(context);
    LARGE_INTEGER pause{.QuadPart = -late->after_100ns};
    if (late->after_100ns) KeDelayExecutionThread(KernelMode, FALSE, &pause);
    KeSetEvent(late->event, IO_NO_INCREMENT, FALSE);
}

// A wait ends at the signal whether it comes at once or long after the
// waiter stopped looking for it, takes a synchronization event's one
// signal, and ends at its deadline when no signal comes.
TEST_F(Dispatcher, AWaitEndsAtTheSignalSoonOrLateAndAtItsDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // 20 * 10000 units are 20 ms, late enough to find the waiter asleep.
    for (const LONGLONG after : {0LL, 20 * 10000LL}) {
        SCOPED_TRACE(after);
        LateSignal late{&event, after};
        HANDLE handle;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       signal_late, &late),
                  STATUS_SUCCESS);
        PVOID thread;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "the wait took the signal";
        // The thread uses late and event, so it must end before this pass of the loop does.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    LARGE_INTEGER five_ms{.QuadPart = -5 * 10000LL};
    const auto start = std::chrono::steady_clock::now();
    // Both passes consumed their signal, so the event is clear and nobody sets it again.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &five_ms), STATUS_TIMEOUT);
    // The start was read before the wait worked out its deadline on the same steady clock, so a
    // correct wait cannot measure less than 5 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

}  // namespace
