#pragma once
// One boot of the kernel layer: its drivers, devices, threads, pool, IRPs and
// bug check. One Kernel is live per process at a time, and kernel calls find
// it without an argument (a system thread keeps the kernel that started it).
// halt() is the power switch: every kernel wait and delay ends by an unwind
// that the system-thread wrapper catches, the threads are joined, IRPs in
// flight are dropped without completion and nothing is unloaded; then a new
// Kernel may boot while the old object still exists.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>

#include "nt/boot.h"
#include "nt/bug_check.h"
#include "nt/debug.h"
#include "nt/device.h"
#include "nt/image.h"
#include "nt/pool.h"
#include "nt/thread.h"
#include "nt/types.h"

namespace nt {

// A counted fault: the nth call from now fails (1 = the next), once or from
// then on. Thread-safe.
class NthFault {
public:
    void fail_nth(std::size_t n, bool from_then_on = false);
    void clear() { fail_nth(0); }
    // Counts one call; true when this call is to fail.
    bool hit();

private:
    std::mutex mutex_;
    std::size_t countdown_ = 0;
    bool from_then_on_ = false;
    bool failing_ = false;
};

// Faults tests switch on; pool failures by tag are Pool::fail_nth.
struct Faults {
    NthFault attach;            // IoAttachDeviceToDeviceStack returns none
    NthFault allocate_irp;      // IoAllocateIrp and the IoBuild* calls return none
    NthFault allocate_mdl;      // IoAllocateMdl returns none
    NthFault probe_and_lock;    // MmProbeAndLockPages raises STATUS_ACCESS_VIOLATION
    NthFault map_locked_pages;  // MmMapLockedPagesSpecifyCache returns none
    NthFault create_thread;     // PsCreateSystemThread fails
    NthFault create_link;       // IoCreateSymbolicLink fails
    NthFault map_view;          // ZwMapViewOfSection fails
};

class Kernel {
public:
    // Boots with the facts of `boot` (the defaults: see BootRecord). Throws
    // std::logic_error when another Kernel is live. The booting thread is
    // reset to PASSIVE_LEVEL without spin locks. Every boot has `\Device`,
    // `\??` with its links, `\Device\PhysicalMemory`, `\Device\Mup` (with
    // `\??\UNC`) and the RAW file system.
    Kernel();
    explicit Kernel(BootRecord boot);
    // Halts if still running, then releases everything the boot held.
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The live kernel, or none (before a boot, after halt()).
    static Kernel* current();
    // The live boot's number (each Kernel of the process has its own, never
    // reused), or 0 when none runs.
    static std::uint64_t current_boot();

    // Makes the driver object "\Driver\<name>" and calls entry(driver,
    // registry_path) on the calling thread at PASSIVE_LEVEL; returns its
    // status. The driver object stays (nothing is ever unloaded). A bug check
    // in the entry leaves as HaltUnwind.
    NTSTATUS load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                         std::u16string_view registry_path);
    // Loads a driver image: its data regions are reset from their templates,
    // the driver-image hooks run, then the entry as above.
    // STATUS_INVALID_IMAGE_FORMAT when a region and its template differ in size.
    NTSTATUS load_driver(const DriverImage& image, std::u16string_view registry_path);
    // A hook for every later driver-image load (the pre-boot stand-in's).
    void add_driver_image_hook(DriverImageHook hook);

    // Loads an image: the image-load notify routines see it (name, process
    // id, IMAGE_INFO) on the calling thread; then the caller runs its entry
    // with LoadedImage::call_entry. The record lasts as long as the boot.
    LoadedImage& load_image(std::u16string_view full_name, HANDLE process_id,
                            IMAGE_ENTRY_ROUTINE* entry);

    const BootRecord& boot_record() const;
    // What the Inbv calls showed so far.
    BootScreen boot_screen() const;
    // The low-memory window behind `\Device\PhysicalMemory`; new views see
    // what is written here.
    std::span<std::byte> low_memory();

    // By name without "\Driver\" (case-insensitive), or none.
    PDRIVER_OBJECT driver(std::u16string_view name) const;
    // The device a path leads to through the namespace (links followed,
    // case-insensitive) when it names the device itself, or none.
    PDEVICE_OBJECT device(std::u16string_view name) const;

    // The power switch; returns once every system thread has been joined
    // and every KernelStay in this boot has ended (but the caller's own).
    // Called on one of this boot's system threads it only turns the power
    // off; the threads are then joined by the next call from outside (or the
    // destructor). Thread-safe; safe to call twice.
    void halt();
    bool halted() const;

    // The first bug check of this boot, if any.
    std::optional<BugCheckReport> bug_check_report() const;
    // Returns the report and clears it (a test that provoked it on purpose).
    std::optional<BugCheckReport> take_bug_check_report();

    Pool& pool();
    Faults& faults();

    // Debug output goes to `sink`; by default to a memory sink whose lines
    // trace_lines() returns (empty with another sink).
    void set_trace_sink(std::shared_ptr<TraceSink> sink);
    std::vector<std::string> trace_lines() const;

    // System threads started and not yet ended.
    std::size_t running_threads() const;
    // The priority KeSetPriorityThread last gave the thread, if any.
    std::optional<KPRIORITY> thread_priority(PKTHREAD thread) const;

    // Layer-internal state (src/); not for callers outside platform/nt.
    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// A stay in the live boot of a thread the kernel did not start (a host's
// request thread). It begins only while boot `boot` is live and running.
// While it lasts the thread's kernel calls reach that boot even once its
// power is off: blocking ones unwind with HaltUnwind, releases (an event
// set, a reference dropped) just release, so nothing a request unwinds
// through finds no kernel. The boot's halt() waits for every stay to end, so
// no boot is torn down under a request still inside it.
class KernelStay {
public:
    explicit KernelStay(std::uint64_t boot);
    ~KernelStay();
    KernelStay(const KernelStay&) = delete;
    KernelStay& operator=(const KernelStay&) = delete;
    // False when boot `boot` was not live and running: nothing may be called.
    explicit operator bool() const { return kernel_ != nullptr; }

private:
    Kernel* kernel_ = nullptr;
};

}  // namespace nt
