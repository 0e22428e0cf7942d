#pragma once
// The user-mode device client: what CreateFileW("\\.\NAME"),
// DeviceIoControl, ntdll's NtFsControlFile and CloseHandle do with a device.
// It sits behind the platform's kernel route. Requests go to the kernel
// registered in this process, else over the machine's run/kernel.sock to
// the kernel host; either way through the same request executor, as the
// process's user-mode caller. Each open handle has its own session (or
// connection), so a slow request never holds up another handle's.

#include "nt/irp.h"
#include "nt/kernel.h"
#include "nt/status.h"
#include "win32/types.h"

namespace machine {

// Installs the kernel route (the file route for X:\..., \\.\X:,
// \\.\NAME\rest and \\server\share\..., in front of the device route for
// \\.\NAME), the "ntdll.dll" NtFsControlFile export and the registry route
// (registry reads through the kernel host for a process that may not open
// the registry file). Idempotent, and puts the route back if another took its
// place; the one call a process that reaches devices or routed files makes
// at start-up.
void install_kernel_client();

// Requests of this process go straight to `kernel` (null: back to the
// machine's socket). The kernel must outlive its registration.
void register_kernel(nt::Kernel* kernel);
// The kernel registered in this process, or null. The one rule both the
// device route and the file route follow: in-process when there is one, else
// the machine's socket.
nt::Kernel* registered_kernel();

// The Win32 error a failed device or file request reports.
DWORD win32_error_of(NTSTATUS status);

}  // namespace machine

// The ntdll export. Synchronous only: Event and ApcRoutine must be null.
NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength);
