/*
 * Turns a control call of the library into a device I/O control request and sends it to the
 * driver's control device in this process, returning only when the request is finished.
 */
#pragma once
// For tests: the library's driver device reaching the in-process driver's
// control device as a process reaches it, with user-mode requests.

#include <gtest/gtest.h>

#include <cstdint>

#include "disk/driver_interface.h"
#include "support/driver_fixture.h"
#include "utils.h"
#include "vaultrix.h"

class InProcessDriverDevice : public VXLX_driver_device {
public:
    HANDLE open_device() override { return reinterpret_cast<HANDLE>(std::uintptr_t{0x5A}); }

    BOOL control(HANDLE, DWORD code, void* buffer, DWORD length, DWORD& returned) override {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PDEVICE_OBJECT device = vxdrv_globals.control_device;
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, buffer, length, buffer, length,
                                                 FALSE, &done, &io);
        if (!irp) return FALSE;
        // Set before the call, because the driver may handle the whole request inside
        // IoCallDriver.
        irp->RequestorMode = UserMode;
        NTSTATUS status = IoCallDriver(device, irp);
        // The request may finish later, so the final status is taken from io after the wait.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
        returned = static_cast<DWORD>(io.Information);
        return NT_SUCCESS(status) ? TRUE : FALSE;
    }

    void close_device(HANDLE) override {}
};
