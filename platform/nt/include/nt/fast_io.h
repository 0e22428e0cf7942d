/*
 * Describes a table of direct-call routines by which a driver can serve file requests without an
 * IRP being built for each. Each alias names a function type, and the table at the end holds one
 * pointer per routine after a leading size field. By the platform's convention a BOOLEAN routine
 * returns TRUE when it handled the request, with the outcome in the IO_STATUS_BLOCK if it takes
 * one, and FALSE to send the caller down the ordinary IRP path. Several routines work in pairs,
 * where one acquires a lock or an MDL chain and its partner gives it back.
 */
#pragma once
// The fast I/O dispatch table a driver may hang on its driver object. Native
// pointers: SizeOfFastIoDispatch is sizeof(FAST_IO_DISPATCH) here (the slot
// order is the platform's; a 32-bit build would make it 112 bytes).

#include "nt/types.h"

// Incomplete types are enough because the signatures use them only through pointers, so this
// header needn't pull in the IRP or file information headers.
struct DEVICE_OBJECT;
struct IRP;
struct MDL;
struct IO_STATUS_BLOCK;
struct FILE_BASIC_INFORMATION;
struct FILE_STANDARD_INFORMATION;
struct FILE_NETWORK_OPEN_INFORMATION;
struct COMPRESSED_DATA_INFO;

using FAST_IO_CHECK_IF_POSSIBLE = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset, ULONG Length,
                                          BOOLEAN Wait, ULONG LockKey,
                                          BOOLEAN CheckForReadOperation, IO_STATUS_BLOCK*,
                                          DEVICE_OBJECT*);
using FAST_IO_READ = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset, ULONG Length, BOOLEAN Wait,
                             ULONG LockKey, PVOID Buffer, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_WRITE = FAST_IO_READ;
using FAST_IO_QUERY_BASIC_INFO = BOOLEAN(FILE_OBJECT*, BOOLEAN Wait, FILE_BASIC_INFORMATION*,
                                         IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_QUERY_STANDARD_INFO = BOOLEAN(FILE_OBJECT*, BOOLEAN Wait,
                                            FILE_STANDARD_INFORMATION*, IO_STATUS_BLOCK*,
                                            DEVICE_OBJECT*);
using FAST_IO_LOCK = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset, LARGE_INTEGER* Length,
                             PEPROCESS ProcessId, ULONG Key, BOOLEAN FailImmediately,
                             BOOLEAN ExclusiveLock, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_UNLOCK_SINGLE = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset,
                                      LARGE_INTEGER* Length, PEPROCESS ProcessId, ULONG Key,
                                      IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_UNLOCK_ALL = BOOLEAN(FILE_OBJECT*, PEPROCESS ProcessId, IO_STATUS_BLOCK*,
                                   DEVICE_OBJECT*);
using FAST_IO_UNLOCK_ALL_BY_KEY = BOOLEAN(FILE_OBJECT*, PVOID ProcessId, ULONG Key,
                                          IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_DEVICE_CONTROL = BOOLEAN(FILE_OBJECT*, BOOLEAN Wait, PVOID InputBuffer,
                                       ULONG InputBufferLength, PVOID OutputBuffer,
                                       ULONG OutputBufferLength, ULONG IoControlCode,
                                       IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_ACQUIRE_FILE = void(FILE_OBJECT*);
using FAST_IO_RELEASE_FILE = void(FILE_OBJECT*);
using FAST_IO_DETACH_DEVICE = void(DEVICE_OBJECT* SourceDevice, DEVICE_OBJECT* TargetDevice);
using FAST_IO_QUERY_NETWORK_OPEN_INFO = BOOLEAN(FILE_OBJECT*, BOOLEAN Wait,
                                                FILE_NETWORK_OPEN_INFORMATION*,
                                                IO_STATUS_BLOCK*, DEVICE_OBJECT*);
using FAST_IO_ACQUIRE_FOR_MOD_WRITE = NTSTATUS(FILE_OBJECT*, LARGE_INTEGER* EndingOffset,
                                               ERESOURCE** ResourceToRelease, DEVICE_OBJECT*);
using FAST_IO_MDL_READ = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset, ULONG Length,
                                 ULONG LockKey, MDL** MdlChain, IO_STATUS_BLOCK*,
                                 DEVICE_OBJECT*);
using FAST_IO_MDL_READ_COMPLETE = BOOLEAN(FILE_OBJECT*, MDL* MdlChain, DEVICE_OBJECT*);
using FAST_IO_PREPARE_MDL_WRITE = FAST_IO_MDL_READ;
using FAST_IO_MDL_WRITE_COMPLETE = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset,
                                           MDL* MdlChain, DEVICE_OBJECT*);
using FAST_IO_READ_COMPRESSED = BOOLEAN(FILE_OBJECT*, LARGE_INTEGER* FileOffset, ULONG Length,
                                        ULONG LockKey, PVOID Buffer, MDL** MdlChain,
                                        IO_STATUS_BLOCK*, COMPRESSED_DATA_INFO*,
                                        ULONG CompressedDataInfoLength, DEVICE_OBJECT*);
using FAST_IO_WRITE_COMPRESSED = FAST_IO_READ_COMPRESSED;
using FAST_IO_MDL_READ_COMPLETE_COMPRESSED = FAST_IO_MDL_READ_COMPLETE;
using FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED = FAST_IO_MDL_WRITE_COMPLETE;
using FAST_IO_QUERY_OPEN = BOOLEAN(IRP*, FILE_NETWORK_OPEN_INFORMATION*, DEVICE_OBJECT*);
using FAST_IO_RELEASE_FOR_MOD_WRITE = NTSTATUS(FILE_OBJECT*, ERESOURCE* ResourceToRelease,
                                               DEVICE_OBJECT*);
using FAST_IO_ACQUIRE_FOR_CCFLUSH = NTSTATUS(FILE_OBJECT*, DEVICE_OBJECT*);
using FAST_IO_RELEASE_FOR_CCFLUSH = NTSTATUS(FILE_OBJECT*, DEVICE_OBJECT*);

// Slots are found by offset, so their order and number are a binary contract: inserting or moving
// one makes callers jump to the wrong routine. A null slot means the driver doesn't offer that
// routine.
struct FAST_IO_DISPATCH {
    // In bytes. A caller can compare it with a slot's offset before reading the slot: with 8-byte
    // pointers FastIoQueryOpen starts at 192, so the size must be at least 200 to cover it.
    ULONG SizeOfFastIoDispatch;
    FAST_IO_CHECK_IF_POSSIBLE* FastIoCheckIfPossible;
    FAST_IO_READ* FastIoRead;
    // Has the same type as FastIoRead, so the compiler accepts the two routines swapped by
    // mistake.
    FAST_IO_WRITE* FastIoWrite;
    FAST_IO_QUERY_BASIC_INFO* FastIoQueryBasicInfo;
    FAST_IO_QUERY_STANDARD_INFO* FastIoQueryStandardInfo;
    FAST_IO_LOCK* FastIoLock;
    FAST_IO_UNLOCK_SINGLE* FastIoUnlockSingle;
    FAST_IO_UNLOCK_ALL* FastIoUnlockAll;
    // Takes the process as PVOID where FastIoUnlockAll takes PEPROCESS, so one function can't fill
    // both slots, even apart from the extra Key.
    FAST_IO_UNLOCK_ALL_BY_KEY* FastIoUnlockAllByKey;
    FAST_IO_DEVICE_CONTROL* FastIoDeviceControl;
    // Returns void, so it can't report failure to its caller.
    FAST_IO_ACQUIRE_FILE* AcquireFileForNtCreateSection;
    FAST_IO_RELEASE_FILE* ReleaseFileForNtCreateSection;
    FAST_IO_DETACH_DEVICE* FastIoDetachDevice;
    FAST_IO_QUERY_NETWORK_OPEN_INFO* FastIoQueryNetworkOpenInfo;
    // Passes back through ResourceToRelease the resource that ReleaseForModWrite later receives.
    FAST_IO_ACQUIRE_FOR_MOD_WRITE* AcquireForModWrite;
    // Hands out an MDL chain instead of copying into a buffer; the chain goes back through
    // MdlReadComplete, as PrepareMdlWrite's does through MdlWriteComplete.
    FAST_IO_MDL_READ* MdlRead;
    FAST_IO_MDL_READ_COMPLETE* MdlReadComplete;
    FAST_IO_PREPARE_MDL_WRITE* PrepareMdlWrite;
    FAST_IO_MDL_WRITE_COMPLETE* MdlWriteComplete;
    FAST_IO_READ_COMPRESSED* FastIoReadCompressed;
    FAST_IO_WRITE_COMPRESSED* FastIoWriteCompressed;
    FAST_IO_MDL_READ_COMPLETE_COMPRESSED* MdlReadCompleteCompressed;
    FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED* MdlWriteCompleteCompressed;
    // Takes an IRP where most other slots take a FILE_OBJECT.
    FAST_IO_QUERY_OPEN* FastIoQueryOpen;
    FAST_IO_RELEASE_FOR_MOD_WRITE* ReleaseForModWrite;
    FAST_IO_ACQUIRE_FOR_CCFLUSH* AcquireForCcFlush;
    FAST_IO_RELEASE_FOR_CCFLUSH* ReleaseForCcFlush;
};
using PFAST_IO_DISPATCH = FAST_IO_DISPATCH*;

// The size field, then 27 routine slots.
static_assert(sizeof(FAST_IO_DISPATCH) == sizeof(void*) + 27 * sizeof(void*));
// The ULONG fills 4 bytes; with 8-byte pointers, 4 bytes of padding follow and the first slot
// lands at 8.
static_assert(offsetof(FAST_IO_DISPATCH, FastIoCheckIfPossible) == sizeof(void*));
// It is the 24th slot, so 24 * 8 = 192 on a 64-bit build. This catches a slot moved across this
// point, which the total size misses, but not two earlier slots swapped.
static_assert(offsetof(FAST_IO_DISPATCH, FastIoQueryOpen) == 24 * sizeof(void*));
