#pragma once
// Test helpers for Plug and Play: a call run on a system thread (a disk
// start that may never return, a removal that must wait), and a data-less
// PnP or power request sent to a device and waited for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "nt/ntddk.h"

namespace pnp_test {

// The object must outlive the thread: a thread still inside the call ends
// only at halt(), so keep it until the boot is halted.
class ThreadCall {
public:
    explicit ThreadCall(std::function<NTSTATUS()> call) : call_(std::move(call)) {
        HANDLE thread = nullptr;
        started_ = NT_SUCCESS(
            PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, &ThreadCall::run, this));
        if (started_) ZwClose(thread);
    }
    ThreadCall(const ThreadCall&) = delete;
    ThreadCall& operator=(const ThreadCall&) = delete;

    bool started() const { return started_; }
    bool done() const { return done_.load(); }
    NTSTATUS status() const { return status_.load(); }

    // True once the call has returned, waiting at most `limit`.
    bool finishes_within(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }

private:
    static void run(PVOID context) {
        auto* self = static_cast<ThreadCall*>(context);
        self->status_ = self->call_();
        self->done_ = true;
    }

    std::function<NTSTATUS()> call_;
    bool started_ = false;
    std::atomic<bool> done_{false};
    std::atomic<NTSTATUS> status_{STATUS_PENDING};
};

// Waits until `condition` holds, at most `limit`.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A data-less request of that major and minor to `device`, waited for.
inline NTSTATUS send_request(PDEVICE_OBJECT device, UCHAR major, UCHAR minor) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, device, nullptr, 0, nullptr, &event, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

}  // namespace pnp_test
