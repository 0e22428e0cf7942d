// One client's requests to the live kernel: opens, closes, and control
// requests checked and built as the I/O manager checks and builds them for a
// user-mode caller.

#include "machine/kernel_session.h"

#include <algorithm>
#include <atomic>

#include "nt/bug_check.h"
#include "nt/control_access.h"
#include "nt/dispatcher.h"
#include "nt/io_control.h"
#include "nt/irp.h"
#include "nt/object.h"
#include "win32/files.h"
#include "vxlx/wiped_on_exit.h"

namespace machine {
namespace {

// Fails whatever is in flight when the power goes off under a request.
template <class F>
auto guarded(F&& body, decltype(body()) on_halt) -> decltype(body()) {
    try {
        return body();
    } catch (const nt::HaltUnwind&) {
        return on_halt;
    }
}

}  // namespace

KernelSession::KernelSession(nt::CallerContext caller)
    : caller_(std::move(caller)), boot_(nt::Kernel::current_boot()) {
    caller_.previous_mode = UserMode;
}

KernelSession::~KernelSession() {
    const nt::KernelStay stay(boot_);
    if (!stay) return;  // a halted boot's handles went with it
    nt::ScopedCaller as(caller_);
    for (const auto& [number, handle] : handles_)
        guarded([&] { return ZwClose(handle); }, STATUS_DEVICE_NOT_READY);
}

nt::CallerContext KernelSession::caller_of(const win32::Identity& identity) {
    return nt::user_caller(identity);
}

NTSTATUS KernelSession::open(nt::OpenRequest request, std::uint32_t& handle,
                             std::uint64_t& information) {
    const nt::KernelStay stay(boot_);
    if (!stay) return STATUS_DEVICE_NOT_READY;
    request.mode = UserMode;
    nt::ScopedCaller as(caller_);
    return guarded(
        [&]() -> NTSTATUS {
            HANDLE opened = nullptr;
            IO_STATUS_BLOCK iosb{};
            const NTSTATUS status = nt::open_file(request, opened, iosb);
            if (!NT_SUCCESS(status)) return status;
            // Numbers are unique across sessions, so another client's
            // handle never names one of ours.
            static std::atomic<std::uint32_t> next_handle{1};
            handle = next_handle++;
            handles_[handle] = opened;
            information = iosb.Information;
            return status;
        },
        STATUS_DEVICE_NOT_READY);
}

NTSTATUS KernelSession::close(std::uint32_t handle) {
    const auto found = handles_.find(handle);
    if (found == handles_.end()) return STATUS_INVALID_HANDLE;
    const HANDLE kernel_handle = found->second;
    handles_.erase(found);
    const nt::KernelStay stay(boot_);
    if (!stay) return STATUS_DEVICE_NOT_READY;
    nt::ScopedCaller as(caller_);
    return guarded([&] { return ZwClose(kernel_handle); }, STATUS_DEVICE_NOT_READY);
}

ControlReply KernelSession::control(std::uint32_t handle, ControlMajor major, ULONG code,
                                    std::span<const std::byte> input, ULONG out_length) {
    const auto found = handles_.find(handle);
    if (found == handles_.end()) return {STATUS_INVALID_HANDLE, 0, {}};
    const nt::KernelStay stay(boot_);
    if (!stay) return {STATUS_DEVICE_NOT_READY, 0, {}};
    nt::ScopedCaller as(caller_);
    return guarded(
        [&]() -> ControlReply {
            PVOID object = nullptr;
            OBJECT_HANDLE_INFORMATION handle_info{};
            const NTSTATUS referenced = ObReferenceObjectByHandle(
                found->second, 0, *IoFileObjectType, UserMode, &object, &handle_info);
            if (!NT_SUCCESS(referenced)) return {referenced, 0, {}};
            if (const NTSTATUS denied =
                    nt::check_control_access(code, handle_info.GrantedAccess, UserMode,
                                             static_cast<PFILE_OBJECT>(object)->Vpb != nullptr)) {
                ObDereferenceObject(object);
                return {denied, 0, {}};
            }
            ControlReply reply =
                send_control(static_cast<PFILE_OBJECT>(object), major, code, input, out_length);
            ObDereferenceObject(object);
            return reply;
        },
        ControlReply{STATUS_DEVICE_NOT_READY, 0, {}});
}

NTSTATUS KernelSession::with_handle(std::uint32_t handle,
                                    const std::function<void(HANDLE)>& body) {
    const auto found = handles_.find(handle);
    if (found == handles_.end()) return STATUS_INVALID_HANDLE;
    const nt::KernelStay stay(boot_);
    if (!stay) return STATUS_DEVICE_NOT_READY;
    nt::ScopedCaller as(caller_);
    return guarded(
        [&]() -> NTSTATUS {
            body(found->second);
            return STATUS_SUCCESS;
        },
        STATUS_DEVICE_NOT_READY);
}

ControlReply KernelSession::send_control(PFILE_OBJECT file, ControlMajor major, ULONG code,
                                         std::span<const std::byte> input, ULONG out_length) {
    // Copies of the request's own stand in for the caller's buffers whatever
    // the method; the IRP is built over them as for a user-mode caller. They
    // go with the request, wiped (it may carry a key): a session at rest
    // keeps no room, however large its last request was. The output starts
    // zeroed, so a driver sees no bytes but the caller's.
    std::vector<std::byte> in_copy(input.begin(), input.end());
    std::vector<std::byte> out(out_length);
    const vxlx::WipedOnExit wiped(in_copy, out);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(
        code, device, in_copy.empty() ? nullptr : in_copy.data(),
        static_cast<ULONG>(in_copy.size()), out.empty() ? nullptr : out.data(), out_length, FALSE,
        &done, &iosb);
    if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0, {}};
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    if (major == ControlMajor::file_system) {
        // Same field layout as the device-control parameters.
        next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    }
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ControlReply reply{status, iosb.Information, {}};
    const std::uint64_t returned = std::min<std::uint64_t>(iosb.Information, out_length);
    const bool error = (static_cast<ULONG>(status) >> 30) == 3;  // warnings keep their data
    if (!error)
        reply.output.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(returned));
    return reply;
}

}  // namespace machine
