#pragma once
// An upper filter over simulated disks that notes every read and write
// passing it (disk sector and count) and sends everything on unchanged: a
// test sees which sectors file I/O reached, and when.

#include <cstdint>
#include <functional>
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
    // Called with each transfer, on the thread sending it down, before it
    // goes: a test can hold transfers there (empty: none held).
    void set_hold(std::function<void(const LoggedTransfer&)> hold);

    // ---- for the driver's routines -----------------------------------------
    void note(const LoggedTransfer& transfer);

private:
    mutable std::mutex mutex_;
    std::vector<LoggedTransfer> log_;
    std::function<void(const LoggedTransfer&)> hold_;
};

}  // namespace test_support
