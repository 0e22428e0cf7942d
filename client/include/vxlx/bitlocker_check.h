#pragma once
// Whether the platform's own volume encryption has encrypted or is converting
// a volume, asked of WMI before a fresh activation. The check fails open: a
// machine without the provider lets activation go on.

#include <cstdint>

// Made on the stack for one check.
class VXLX_bitlocker_check {
public:
    virtual ~VXLX_bitlocker_check() = default;

    // Clears `flag`, then sets it to 1 when some volume's conversion status
    // is not 0. Returns 0 when the check ran to an answer or the provider or
    // its class is absent (the flag stays 0), 1 when another COM or WMI step
    // failed. The caller refuses activation only for result 0 with flag 1.
    // Diagnostics go to standard output. Never throws; releases every object
    // it took, and balances a successful CoInitializeEx.
    std::uint32_t is_bitlocker_active(std::uint32_t& flag);
};
