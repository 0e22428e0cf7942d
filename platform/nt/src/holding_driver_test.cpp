// The holding driver of the layer's tests (named *_test so it is built into the
// test program only).

#include "holding_driver_test.h"

#include "nt/kernel.h"

namespace nt_test {
namespace {

// Provides a test device whose dispatch routine either completes a request on the spot or parks it
// in the device extension. The arrived event links the two sides: the dispatch routine stores the
// request and then sets the event, and a system thread waits on it before completing the request
// with the status chosen by the test. A test makes the device, sends a request, starts the
// completing thread and finally joins it, which also drops the thread reference.
struct Completion {
    PDEVICE_OBJECT device;
    NTSTATUS status;
};

NTSTATUS holder_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    HoldingDevice& self = holding(device);
    if (!self.hold) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoMarkIrpPending(irp);
    // The pointer is stored before the event is set, because the completing thread reads held as
    // soon as its wait ends.
    self.held = irp;
    KeSetEvent(&self.arrived, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS holder_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& slot : driver->MajorFunction) slot = holder_dispatch;
    return STATUS_SUCCESS;
}

void completer(PVOID context) {
    auto* completion = static_cast<Completion*>(context);
    HoldingDevice& self = holding(completion->device);
    // The wait comes before the raise to DISPATCH_LEVEL, where a thread must not block. The event
    // is a synchronization event, so one arrival releases one completer.
    KeWaitForSingleObject(&self.arrived, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    self.held->IoStatus.Status = completion->status;
    IoCompleteRequest(self.held, IO_NO_INCREMENT);
    KeLowerIrql(old);
    ExFreePool(completion);
}

}  // namespace

HoldingDevice& holding(PDEVICE_OBJECT device) {
    return *static_cast<HoldingDevice*>(device->DeviceExtension);
}

PDEVICE_OBJECT make_holding_device(bool hold) {
    nt::Kernel* kernel = nt::Kernel::current();
    PDRIVER_OBJECT driver = kernel->driver(u"holder");
    if (!driver) {
        kernel->load_driver(u"holder", holder_entry, u"\\Registry\\Machine\\holder");
        driver = kernel->driver(u"holder");
    }
    PDEVICE_OBJECT device = nullptr;
    IoCreateDevice(driver, sizeof(HoldingDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                   &device);
    HoldingDevice& self = holding(device);
    self.hold = hold;
    KeInitializeEvent(&self.arrived, SynchronizationEvent, FALSE);
    // The I/O manager clears this flag itself just for devices created inside the driver's entry
    // routine, and this one is created after it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

PVOID complete_held_later(PDEVICE_OBJECT device, NTSTATUS status) {
    auto* completion = static_cast<Completion*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(Completion), nt::pool_tag("Test")));
    *completion = Completion{device, status};
    HANDLE handle;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, completer,
                         completion);
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                              nullptr);
    // The reference taken above keeps the thread object alive once the handle is closed; join
    // gives it back.
    ZwClose(handle);
    return thread;
}

void join(PVOID thread) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

}  // namespace nt_test
