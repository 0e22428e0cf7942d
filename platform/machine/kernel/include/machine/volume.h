#pragma once
// Partition volume devices (`\Device\HarddiskVolume%d`), as a partition
// manager makes them for each recognised partition of a simulated disk.
// Reads and writes go to the top of the disk's stack at the partition's
// offset, so file I/O on a volume crosses every filter on the disk; requests
// past the partition's end are refused. Volumes answer partition
// information, length, device number and their device name, set their
// partition type (the type byte of their MBR or EBR entry, written below
// the disk's filters as a partition manager writes it), and forward the
// geometry request down the disk stack.

#include <atomic>
#include <cstdint>
#include <string>

#include "machine/partition_table.h"
#include "nt/device.h"

namespace machine {

class SimDisk;

class Volume {
public:
    Volume(SimDisk& disk, const LayoutEntry& entry, ULONG volume_number);

    ULONG partition_number() const { return entry_.number; }
    ULONG volume_number() const { return volume_number_; }
    // As read at start; the type may have been set since (partition information).
    const LayoutEntry& entry() const { return entry_; }
    std::u16string name() const;  // \Device\HarddiskVolume%d
    std::uint64_t first_byte() const { return entry_.first * 512; }
    std::uint64_t length() const { return entry_.count * 512; }
    PDEVICE_OBJECT device() const { return device_; }

    // ---- for the disk driver --------------------------------------------
    void set_device(PDEVICE_OBJECT device) { device_ = device; }
    void mark_removed() { removed_ = true; }
    NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    NTSTATUS forward_transfer(PIRP irp);
    NTSTATUS forward_control(PIRP irp);
    NTSTATUS answer_control(PIRP irp);
    NTSTATUS device_name(PIRP irp, ULONG out_length);
    NTSTATUS set_partition_type(PIRP irp, ULONG in_length);

    SimDisk& disk_;
    LayoutEntry entry_;
    std::atomic<std::uint8_t> type_;  // the entry's type, as set since
    ULONG volume_number_;
    std::atomic<PDEVICE_OBJECT> device_ = nullptr;  // null once removed
    std::atomic<bool> removed_ = false;
};

}  // namespace machine
