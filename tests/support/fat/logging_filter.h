#pragma once
// An upper filter over simulated disks that notes every read and write
// passing it (disk sector and count) and sends everything on unchanged: a
// test sees which sectors file I/O reached, and when.

#include <cstdint>
#include <mutex>
#include <vector>

#include "machine/simdisk.h"

namespace test_support {

struct LoggedTransfer {
    bool write = false;
    std::uint64_t sector = 0;
    std::uint64_t count = 0;
};

class LoggingFilter {
public:
    // Loads the filter driver into `kernel` and adds it to `bus`: disks
    // attached afterwards have it on their stack.
    LoggingFilter(nt::Kernel& kernel, machine::DiskBus& bus);

    std::vector<LoggedTransfer> log() const;
    void clear();

    // ---- for the driver's routines -----------------------------------------
    void note(const LoggedTransfer& transfer);

private:
    mutable std::mutex mutex_;
    std::vector<LoggedTransfer> log_;
};

}  // namespace test_support
