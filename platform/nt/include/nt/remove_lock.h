#pragma once
// Remove locks: requests hold one while they touch a device; removal
// releases its own hold and waits until every other holder has released.
// A hold may be released on any thread at up to DISPATCH_LEVEL, completion
// routines included. Using a lock that was never initialised, releasing
// more often than acquiring, or waiting twice is a bug check.

#include "nt/dispatcher.h"
#include "nt/types.h"

struct IO_REMOVE_LOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG IoCount;  // 1 for the lock itself plus one per holder
    KEVENT RemoveEvent;
    ULONG Signature;
    ULONG AllocateTag;
    ULONG MaxLockedMinutes;
    ULONG HighWatermark;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark);
// STATUS_SUCCESS, or STATUS_DELETE_PENDING once IoReleaseRemoveLockAndWait began.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Releases the caller's own hold (it must have one) and waits for the rest.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
