#pragma once
// A read or write IRP sent to a device of the in-process kernel and waited
// for apart, so a test can hold a request in flight while it does something
// else, then collect its status. The members are open so a test may build
// its own IRP around them (to bend its stack location) and still wait().

#include "nt/kernel.h"

struct PendingTransfer {
    KEVENT done{};
    IO_STATUS_BLOCK io{};
    // What IoCallDriver returned.
    NTSTATUS sent = STATUS_SUCCESS;

    // Builds and sends the request; `offset` is in bytes. A failure to build
    // it fails the test.
    void send(PDEVICE_OBJECT device, UCHAR major, LONG64 offset, UCHAR* buffer, ULONG length);
    // The request's final status, waiting for it when it pended.
    NTSTATUS wait();
};
