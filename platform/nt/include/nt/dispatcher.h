#pragma once
// Dispatcher objects: notification and synchronization events, a
// passive-level mutex, and the one wait that serves them and thread objects.
// The records are plain data (drivers keep them in zeroed extensions); all
// their state changes under the kernel's dispatcher lock. Every wait ends
// with HaltUnwind when the power goes off.

#include "nt/types.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// Type values of DISPATCHER_HEADER.
inline constexpr UCHAR DISPATCHER_MUTANT = 2;
inline constexpr UCHAR DISPATCHER_THREAD = 6;

struct DISPATCHER_HEADER {
    UCHAR Type;  // an EVENT_TYPE, DISPATCHER_MUTANT or DISPATCHER_THREAD
    UCHAR Reserved[3];
    LONG SignalState;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// SignalState 1 when free; the owner is the thread's identity, so only its
// owner may release it, as often as it acquired it.
struct KMUTEX {
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;
    ULONG RecursionCount;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. A synchronization event wakes one waiter and
// resets itself; a notification event wakes all and stays set.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Releasing a mutex the calling thread does not own is THREAD_NOT_MUTEX_OWNER.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);

// Waits for an event, a mutex (acquiring it; recursive for its owner) or a
// thread object (signalled when the thread has ended).
// Timeout: null waits for ever, 0 only tests (the try-acquire of a mutex),
// negative is relative in 100 ns units, positive an absolute system time.
// Returns STATUS_SUCCESS or STATUS_TIMEOUT. A wait that can block above
// APC_LEVEL, or any wait above DISPATCH_LEVEL, is IRQL_NOT_LESS_OR_EQUAL.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
