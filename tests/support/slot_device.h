#pragma once
// A control device for tests of the crypt slots without a driver: it answers
// the version request and keeps the crypt slots as the driver does, counting
// the stores per slot. Any thread may use it.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "disk/driver_interface.h"

using SlotBytes = std::array<std::uint8_t, 32>;

class SlotDevice : public VXLX_driver_device {
public:
    HANDLE open_device() override;
    BOOL control(HANDLE, DWORD code, void* buffer, DWORD length, DWORD& returned) override;
    void close_device(HANDLE) override {}

    // How often the slot was stored.
    int stores(std::uint32_t slot);

    // The open fails while set.
    std::atomic<bool> fail{false};

private:
    std::mutex mutex_;
    std::map<std::uint32_t, SlotBytes> slots_;
    std::map<std::uint32_t, int> stores_;
};

// The slot's record as a client reads it through the device.
SlotBytes read_slot(SlotDevice& device, std::uint32_t slot);
