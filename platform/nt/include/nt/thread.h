#pragma once
// System threads, delays and the kernel's clocks. A system thread runs its
// routine inside a wrapper that catches the unwind of halt() and of
// PsTerminateSystemThread; halt() joins every system thread. The thread
// object is a dispatcher object: it is signalled when the thread has ended.

#include "nt/dispatcher.h"
#include "nt/types.h"

struct KTHREAD {
    DISPATCHER_HEADER Header;
};
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using ETHREAD = KTHREAD;
using PETHREAD = KTHREAD*;

using KSTART_ROUTINE = void(PVOID StartContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;

// Starts StartRoutine(StartContext) at PASSIVE_LEVEL and returns a handle to
// the thread object (close it with ZwClose). STATUS_INSUFFICIENT_RESOURCES
// when the thread cannot be made (also injected, see Kernel::fail_nth_thread).
// ObjectAttributes, ProcessHandle and ClientId may be null.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread (from any depth of its routine).
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

// The calling thread's object; threads the kernel did not start (a test's
// main thread) get one too, for the life of the thread.
PKTHREAD KeGetCurrentThread();
// Records the priority (Kernel::thread_priority) and returns the old one.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);

// Interval: negative relative, positive absolute, in 100 ns units. Ends with
// HaltUnwind when the power goes off. Above APC_LEVEL: IRQL_NOT_LESS_OR_EQUAL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);

// UTC in 100 ns units since 1601, from the platform clock.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interval-timer ticks since the clock's start; one tick is
// KeQueryTimeIncrement() 100 ns units.
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
