#pragma once
// A small driver for the layer's own tests: a device that either completes
// every request at once or holds it until the test lets it go.

#include "nt/ntddk.h"

namespace nt_test {

struct HoldingDevice {
    bool hold;     // hold requests instead of completing them
    PIRP held;     // the last request held
    KEVENT arrived;  // set when a request is held
};

// Loads the driver "holder" on the live kernel and makes one unnamed device.
PDEVICE_OBJECT make_holding_device(bool hold);
HoldingDevice& holding(PDEVICE_OBJECT device);

// Completes the held request with `status` at DISPATCH_LEVEL on a new system
// thread once it has arrived; the thread object is returned referenced.
PVOID complete_held_later(PDEVICE_OBJECT device, NTSTATUS status);
// Waits for a thread object from complete_held_later and drops it.
void join(PVOID thread);

}  // namespace nt_test
