#pragma once
// One machine's kernel and what runs on it, as the kernel host owns it: the
// boot from machine.ini (OS facts, [boot], the registry, the pre-boot step,
// the algorithm drivers, the boot drivers the program names, the disks in
// number order), the admin operations on it (disks, faults, reboot, power off),
// and the orderly shutdown. Disk images stay open across reboots, so a
// reboot sees exactly what the last boot persisted.
//
// Not thread-safe: the daemon serialises admin commands against each other
// and stops its data server around a reboot.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/alg_backend.h"
#include "machine/drive_table.h"
#include "machine/machine.h"
#include "machine/simdisk.h"
#include "nt/kernel.h"

namespace machine {

// A driver the machine loads at every boot, after the algorithm drivers:
// its service key under HKLM\System\CurrentControlSet\Services is made (a
// kernel driver, as a PC's registry lists what it loads) and its entry runs
// with that key's path. A disk filter is attached above every disk.
struct BootDriver {
    std::u16string service;
    nt::DriverImage (*image)() = nullptr;
    bool disk_filter = false;
};

struct HostOptions {
    // In load order; the program that links the drivers in names them.
    std::vector<BootDriver> drivers;
    // Extra drivers a test build loads after the boot drivers.
    std::function<NTSTATUS(nt::Kernel&)> extra_drivers;
    // Debug output of every boot; null: the boot's own memory sink.
    std::shared_ptr<nt::TraceSink> trace;
};

// The pre-boot step: runs on every boot before the driver's entry (the
// pre-boot stand-in registers it). `handover` is the reboot's hand-over
// source, empty at the first boot.
using PrebootStep = std::function<void(nt::Kernel&, const Machine&,
                                       const std::filesystem::path& handover)>;
void set_preboot_step(PrebootStep step);

class MachineHost {
public:
    // Boots `machine`. On failure returns the status and `error` says what
    // failed (a disk image that cannot be opened, the driver's entry...).
    static NTSTATUS boot(const Machine& machine, HostOptions options,
                         std::unique_ptr<MachineHost>& out, std::string& error);
    // Powers `machine` on into its pre-boot: nothing boots (no kernel yet,
    // as after halt_to_preboot) until reboot() after a logon there.
    static std::unique_ptr<MachineHost> wait_at_preboot(const Machine& machine, HostOptions options);
    ~MachineHost();
    MachineHost(const MachineHost&) = delete;
    MachineHost& operator=(const MachineHost&) = delete;

    // False only while a machine powered on at pre-boot has not booted.
    bool has_kernel() const { return kernel_ != nullptr; }
    nt::Kernel& kernel() { return *kernel_; }
    DiskBus& bus() { return *bus_; }
    unsigned boot_count() const { return boot_count_; }
    // Attached disk numbers, ascending (removed ones left out).
    std::vector<ULONG> disks();

    // Attaches a disk image at run time on the USB bus; `letter` ('A'..'Z'),
    // when given, names its first partition. STATUS_OBJECT_NAME_COLLISION
    // for a number or a letter in use, STATUS_INVALID_PARAMETER for a letter
    // on a disk without a first partition; nothing is attached then.
    NTSTATUS attach_disk(ULONG number, const std::filesystem::path& image, bool removable,
                         std::optional<char> letter = std::nullopt);
    // Removal takes the disk's letters away, except that a removable disk's
    // letter from machine.ini stays without its disk (see drive_table.h).
    NTSTATUS remove_disk(ULONG number, Removal how);
    // A letter the machine's drives or its system drive use now.
    bool letter_in_use(char letter);
    // The letters as they are now; what run/drives holds.
    DriveTable drives();
    // After `sectors` more sector writes the disk (every disk: none) loses
    // power; `seed` chooses what a write cache then keeps.
    NTSTATUS power_cut(std::optional<ULONG> number, std::uint64_t sectors, std::uint64_t seed = 0);
    // Switches the disk's volatile write cache for this boot (off flushes it).
    NTSTATUS write_cache(ULONG number, bool on);
    NTSTATUS bad_sectors(ULONG number, std::uint64_t first, std::uint64_t count);
    // The machine's disk (the file system every image lies on) has no room,
    // or has it again: every disk's writes fail as on a full disk while on,
    // and so do the host's own file writes (host_disk_room.h); off ends
    // every disk's full state, the images' own refusals too.
    void no_room(bool on);
    // Some disk's image found no room for a write and has seen none since
    // (DiskFaults::medium_full): the host's file system, not the last write.
    bool disk_full();

    // Flush and shutdown requests to the top of every disk stack.
    void shutdown_disks();
    // The power switch; the host is then only good for reboot() or destruction.
    void halt();
    // Halts, then boots a fresh kernel on the same images and registry;
    // `handover`, when given, is the new boot's low-memory file.
    NTSTATUS reboot(const std::filesystem::path& handover, std::string& error);

    // The power switch for a boot through the pre-boot stand-in: the machine
    // then waits at pre-boot (nothing runs, the halted kernel stays) until
    // reboot() boots it.
    void halt_to_preboot();
    bool waiting_at_preboot() const { return waiting_at_preboot_; }
    // A power cut was armed in this boot: the next reboot cannot be orderly.
    bool power_cut_armed() const { return power_cut_armed_; }
    // An armed cut has fired: some disk persists nothing any more.
    bool power_lost();

private:
    MachineHost(const Machine& machine, HostOptions options);
    NTSTATUS start(const std::filesystem::path& handover, std::string& error);
    NTSTATUS load_algorithms(std::string& error);
    NTSTATUS attach_configured(std::string& error);
    NTSTATUS attach_store(ULONG number, std::shared_ptr<SectorStore> store, bool removable,
                          STORAGE_BUS_TYPE bus, std::optional<char> letter = std::nullopt);
    NTSTATUS publish(std::string& error);
    void teardown();

    const Machine& machine_;
    HostOptions options_;
    unsigned boot_count_ = 0;
    bool waiting_at_preboot_ = false;
    bool power_cut_armed_ = false;
    std::map<ULONG, std::shared_ptr<SectorStore>> stores_;  // outlive every boot
    std::vector<std::unique_ptr<AlgBackend>> backends_;
    std::unique_ptr<nt::Kernel> kernel_;
    std::unique_ptr<DiskBus> bus_;
};

}  // namespace machine
