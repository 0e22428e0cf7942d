#pragma once
// The crash-dump side of a simulated disk. The disk answers
// IOCTL_SCSI_GET_DUMP_POINTERS with itself as the dump device; the dump
// port stand-in is an image the kernel loads under the disk driver's name
// (image-load notify routines see it and may replace its entry) whose entry
// fills a DUMP_INITIALIZATION_CONTEXT with open, write, finish and
// write-pending routines that write straight to the disk's sectors,
// bypassing its device stack. One dump stack is live at a time, as on a
// machine that is writing a crash dump.

#include <cstddef>

#include "nt/mdl.h"
#include "nt/kernel.h"
#include "nt/types.h"

struct DUMP_POINTERS {
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    PVOID DumpData;
    PVOID CommonBufferVa;
    LARGE_INTEGER CommonBufferPa;
    ULONG CommonBufferSize;
    BOOLEAN AllocateCommonBuffers;
    BOOLEAN UseDiskDump;
    UCHAR Spare1[2];
    PVOID DeviceObject;  // the device that serves the dump, or none
};
static_assert(offsetof(DUMP_POINTERS, DeviceObject) == 48);
static_assert(sizeof(DUMP_POINTERS) == 56);

using DUMP_DRIVER_OPEN = BOOLEAN(LARGE_INTEGER PartitionOffset);
using DUMP_DRIVER_WRITE = NTSTATUS(PLARGE_INTEGER DiskByteOffset, PMDL Mdl);
using DUMP_DRIVER_FINISH = VOID(VOID);
using DUMP_DRIVER_WRITE_PENDING = NTSTATUS(LONG Action, PLARGE_INTEGER DiskByteOffset, PMDL Mdl,
                                           PVOID LocalData);
inline constexpr LONG IO_DUMP_WRITE_INIT = 0;
inline constexpr LONG IO_DUMP_WRITE_FULFILL = 1;
inline constexpr LONG IO_DUMP_WRITE_START = 2;
inline constexpr LONG IO_DUMP_WRITE_RESUME = 3;
inline constexpr LONG IO_DUMP_WRITE_FINISH = 4;

// The fields a dump stack hands its port driver, in the platform's order
// (the subset this layer fills).
struct DUMP_INITIALIZATION_CONTEXT {
    ULONG Length;
    ULONG Reserved;
    PVOID MemoryBlock;
    PVOID CommonBuffer[2];
    LARGE_INTEGER PhysicalAddress[2];
    PVOID StallRoutine;
    DUMP_DRIVER_OPEN* OpenRoutine;
    DUMP_DRIVER_WRITE* WriteRoutine;
    DUMP_DRIVER_FINISH* FinishRoutine;
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    PVOID PortConfiguration;
    BOOLEAN CrashDump;
    ULONG MaximumTransferSize;
    ULONG CommonBufferSize;
    PVOID TargetAddress;
    DUMP_DRIVER_WRITE_PENDING* WritePendingRoutine;
};

namespace machine {

class SimDisk;

// Loads the dump port image of `disk` (simdisk.sys under
// "\SystemRoot\System32\Drivers", kernel process) and runs its entry slot
// with `context`; returns the entry's status. The routines then write to `disk` at the
// partition offset given to open plus the disk byte offset; a write past
// the disk or unaligned is STATUS_INVALID_PARAMETER.
NTSTATUS load_dump_port(nt::Kernel& kernel, SimDisk& disk, DUMP_INITIALIZATION_CONTEXT& context);

}  // namespace machine
