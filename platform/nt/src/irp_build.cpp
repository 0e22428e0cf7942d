// Requests the I/O manager builds for drivers: device control and
// synchronous read, write and data-less requests, with their buffers set up
// by the control code's method or the device's DO_ flags.

#include <algorithm>
#include <cstring>

#include "irp_state.h"
#include "nt/bug_check.h"
#include "nt/device.h"
#include "nt/mdl.h"
#include "nt/object.h"
#include "nt/pool.h"
#include "nt/thread.h"

namespace nt {
namespace {

// Builds requests on behalf of a driver and decides how the caller's buffers reach the target:
// through a system copy, an MDL or the raw pointers. Both builders check the arguments, create the
// IRP, attach a BuiltRequest and fill the next stack location, which becomes current at the first
// IoCallDriver. The BuiltRequest hangs on the IRP's record and owns the copy and the MDL. On
// completion, finish_irp uses it to copy output back and then frees the whole request.
void check_buffer(const void* buffer, ULONG length, const char* what) {
    if (length && !buffer) bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Rule::bad_argument,
                                      buffer, what);
}

// The I/O manager's own copy of a buffer is pool; absurd sizes get no request.
bool fits_pool(ULONG length) { return length <= pool_size_limit; }

// The IRP gets as many locations as the target's StackSize, enough for the target and the devices
// it counts below itself. Null means that make_irp gave no IRP.
PIRP start_request(Kernel::State& kernel, PDEVICE_OBJECT device, PIO_STATUS_BLOCK status) {
    if (!object_live(device, *IoDeviceObjectType)) {
        bug_check(REFERENCE_BY_POINTER, reinterpret_cast<ULONG_PTR>(device), 0, 0, 0,
                  "request built for something that is not a device");
    }
    if (!status) bug_check(DRIVER_VERIFIER_IOMANAGER_VIOLATION, Rule::bad_argument, device,
                           "request built without a status block");
    return make_irp(kernel, device->StackSize);
}

BuiltRequest& attach_built(Kernel::State& kernel, PIRP irp, PKEVENT event,
                           PIO_STATUS_BLOCK status) {
    irp->UserEvent = event;
    irp->UserIosb = status;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    std::lock_guard lock(kernel.io_mutex);
    // The BuiltRequest is a separate heap object, so the returned reference holds after the lock
    // is released, for as long as the IRP's record keeps it.
    auto& built = kernel.irps.at(irp).built;
    built = std::make_unique<BuiltRequest>();
    return *built;
}

// The caller must pass a size no smaller than input_length, because the copy is bounded by
// input_length alone. With size 0, SystemBuffer stays null.
void copy_in(BuiltRequest& built, PIRP irp, const void* input, ULONG input_length, ULONG size) {
    if (size == 0) return;
    // Zero filling keeps the part beyond the input defined: 4 bytes of input in a 16-byte buffer
    // leave 12 zero bytes.
    built.system_buffer.assign(size, std::byte{0});
    if (input_length) std::memcpy(built.system_buffer.data(), input, input_length);
    irp->AssociatedIrp.SystemBuffer = built.system_buffer.data();
}

void describe(Kernel::State& kernel, BuiltRequest& built, PIRP irp, PVOID buffer, ULONG length) {
    // An empty buffer gets no MDL, so MdlAddress stays null.
    if (!length) return;
    built.mdl = std::make_unique<MDL>();
    MDL& mdl = *built.mdl;
    const auto address = reinterpret_cast<ULONG_PTR>(buffer);
    mdl.Size = sizeof(MDL);
    mdl.MdlFlags = MDL_PAGES_LOCKED;
    // Splits the address into page start and offset. With 4096-byte pages, 0x12345 becomes StartVa
    // 0x12000 and ByteOffset 0x345.
    mdl.StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR(PAGE_SIZE - 1));
    mdl.ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
    mdl.ByteCount = length;
    irp->MdlAddress = &mdl;
    std::lock_guard lock(kernel.io_mutex);
    // The set holds a bare pointer; finish_irp and IoFreeIrp take it out before the owning
    // BuiltRequest goes.
    kernel.mdls.insert(&mdl);
}

}  // namespace
}  // namespace nt

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength,
                                   PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    nt::check_buffer(InputBuffer, InputBufferLength, "input length without an input buffer");
    nt::check_buffer(OutputBuffer, OutputBufferLength, "output length without an output buffer");
    // Checked before an IRP exists, so returning null leaves nothing to clean up.
    if (!nt::fits_pool(InputBufferLength) || !nt::fits_pool(OutputBufferLength)) return nullptr;
    nt::Kernel::State& kernel = nt::this_kernel();
    PIRP irp = nt::start_request(kernel, DeviceObject, IoStatusBlock);
    if (!irp) return nullptr;
    nt::BuiltRequest& built = nt::attach_built(kernel, irp, Event, IoStatusBlock);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        // Input and output share one system buffer, so it has the size of the larger one.
        nt::copy_in(built, irp, InputBuffer, InputBufferLength,
                    std::max(InputBufferLength, OutputBufferLength));
        // Remembered for finish_irp, which copies back the smallest of Information, this length
        // and the system buffer's size. If the driver reports 10 bytes for a 16-byte output, 10
        // are copied. An error status copies none.
        built.output = OutputBuffer;
        built.output_length = OutputBufferLength;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Just the input is copied. The MDL describes the caller's output buffer itself, so no
        // copy back is needed and built.output stays unset.
        nt::copy_in(built, irp, InputBuffer, InputBufferLength, InputBufferLength);
        nt::describe(kernel, built, irp, OutputBuffer, OutputBufferLength);
        break;
    default:
        // The remaining method hands over both caller pointers as they are, with neither a copy
        // nor an MDL.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    nt::check_buffer(Buffer, Length, "length without a buffer");
    if (!nt::fits_pool(Length)) return nullptr;
    nt::Kernel::State& kernel = nt::this_kernel();
    PIRP irp = nt::start_request(kernel, DeviceObject, IoStatusBlock);
    if (!irp) return nullptr;
    nt::BuiltRequest& built = nt::attach_built(kernel, irp, Event, IoStatusBlock);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Other major functions carry no data, so Buffer and Length are not passed on to the driver.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return irp;
    // The Read and Write parameters have the same layout, so this fills both kinds of request.
    next->Parameters.Read.Length = Length;
    next->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
    // Buffered I/O is tested first and wins if a device has both flags set.
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        const bool write = MajorFunction == IRP_MJ_WRITE;
        // A read passes an input length of 0: the driver gets a zeroed buffer of Length bytes, and
        // the caller's buffer is not read.
        nt::copy_in(built, irp, Buffer, write ? Length : 0, Length);
        // Output is set for reads alone; otherwise finish_irp would copy the system buffer back
        // over the data the caller wrote from.
        if (!write) {
            built.output = Buffer;
            built.output_length = Length;
        }
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
        nt::describe(kernel, built, irp, Buffer, Length);
    } else {
        irp->UserBuffer = Buffer;
    }
    return irp;
}
