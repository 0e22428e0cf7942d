#pragma once
// The private state of one Kernel and of the calling thread, shared by the
// layer's source files. Lock order: io_mutex, then objects_mutex, then
// dispatcher_mutex; no bug check is raised while one of them is held. The
// namespace mutex comes before all of them; the leaf mutexes of the boot and
// file state after.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "boot_state.h"
#include "file_state.h"
#include "namespace_state.h"
#include "nt/file_object.h"
#include "nt/kernel.h"
#include "nt/mdl.h"
#include "nt/object.h"
#include "vxlx/secure.h"
#include "win32/identity.h"

namespace nt {

struct ThreadRecord {
    KTHREAD object{};  // the dispatcher object waiters see
    std::thread thread;
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    std::optional<KPRIORITY> priority;
    std::atomic<bool> running{true};
};

struct DeviceRecord {
    DEVICE_OBJECT object{};
    DEVOBJ_EXTENSION extension{};
    std::unique_ptr<std::max_align_t[]> device_extension;
    std::unique_ptr<VPB> vpb;  // disk-type devices: what mounts them
    std::u16string name;
    std::map<int, std::vector<std::byte>> properties;
    std::optional<win32::StoredDacl> security;  // IoCreateDeviceSecure's; none: everyone
    bool deleted = false;
};

struct DriverRecord {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;  // "\Driver\<name>"
    std::u16string registry_path;
};

enum class IrpStage {
    allocated,  // made, not yet sent
    in_flight,   // sent down, not completed
    completing,  // IoCompleteRequest is running its routines
    returned,    // a routine returned STATUS_MORE_PROCESSING_REQUIRED
    completed,  // completion ran to the top
};

// What the I/O manager keeps for a request it built (IoBuild*).
struct BuiltRequest {
    // Cleansed when the I/O manager frees it: a request or its answer may
    // carry a key.
    std::vector<std::byte, vxlx::CleansingAllocator<std::byte>> system_buffer;
    PVOID output = nullptr;  // caller's buffer that buffered output goes back to
    ULONG output_length = 0;
    std::unique_ptr<MDL> mdl;
};

struct IrpRecord {
    std::unique_ptr<std::max_align_t[]> storage;  // IRP + stack locations
    IrpStage stage = IrpStage::allocated;
    std::unique_ptr<BuiltRequest> built;  // none for IoAllocateIrp
};

struct ObjectRecord {
    POBJECT_TYPE type;
    long references;
    std::function<void()> on_last_reference;
    // Open handles to it: a file's last close is known without a look at
    // every handle of the kernel (a close would cost the whole table).
    long handles = 0;
};

// A thread in wait_until_signalled, listed while it waits.
struct DispatcherWaiter {
    const DISPATCHER_HEADER* object;
    std::condition_variable signalled;
};

struct Kernel::State {
    Kernel* self = nullptr;
    std::uint64_t boot_number = 0;

    // Stays of threads the kernel did not start (KernelStay); halt() waits
    // for them to end.
    std::mutex stays_mutex;
    std::condition_variable stays_ended;
    int stays = 0;

    // The namespace, boot facts and files; made at boot, in this order.
    std::unique_ptr<Namespace> names;
    std::unique_ptr<BootState> boot;
    std::unique_ptr<FileState> files;

    // Dispatcher: every event, mutex and thread signal changes under this.
    // Each waiting thread has its own condition, so a signal wakes only the
    // threads waiting for that object (and the power switch wakes all).
    std::mutex dispatcher_mutex;
    std::vector<DispatcherWaiter*> dispatcher_waiters;
    std::atomic<bool> halted{false};

    Pool pool;
    Faults faults;

    std::mutex objects_mutex;
    std::unordered_map<PVOID, ObjectRecord> objects;
    // Bodies of objects the layer allocates (keys, tokens): freed with their
    // last reference, or with the boot when a caller never let them go.
    std::unordered_map<PVOID, std::shared_ptr<void>> owned_bodies;
    struct HandleEntry {
        PVOID body;
        ACCESS_MASK granted;  // what a user-mode reference may ask of it
    };
    std::unordered_map<HANDLE, HandleEntry> handles;
    std::uintptr_t next_handle = 0x100;

    // Devices, drivers, names, IRPs and MDL states.
    std::mutex io_mutex;
    std::unordered_map<PDEVICE_OBJECT, std::unique_ptr<DeviceRecord>> devices;
    std::vector<std::unique_ptr<DriverRecord>> drivers;
    std::unordered_map<PIRP, IrpRecord> irps;
    std::unordered_set<PMDL> mdls;

    std::mutex halt_mutex;  // one joiner at a time
    mutable std::mutex threads_mutex;
    std::vector<std::unique_ptr<ThreadRecord>> threads;

    mutable std::mutex report_mutex;
    std::optional<BugCheckReport> report;

    mutable std::mutex sink_mutex;
    std::shared_ptr<TraceSink> sink;
    std::shared_ptr<MemoryTraceSink> memory_sink;
};

// Per-thread state of the layer.
struct ThreadContext {
    Kernel* kernel = nullptr;        // set on system threads
    Kernel* staying = nullptr;       // a KernelStay's boot, on other threads
    int stays = 0;                   // how many stays this thread holds there
    ThreadRecord* thread = nullptr;  // set on system threads
    KIRQL irql = PASSIVE_LEVEL;
    int spin_locks_held = 0;
    KTHREAD own_object{};  // KeGetCurrentThread of a thread the kernel did not start
};
ThreadContext& thread_context();

// The calling thread's kernel: the one that started it, else the one it
// stays in, else the live one.
// Throws HaltUnwind when there is none (the power is off).
Kernel::State& this_kernel();
// Same, but none instead of throwing.
Kernel::State* this_kernel_or_null();

// Turns the power off: halted, every waiter woken, no longer the live kernel.
// Joins nothing (a bug check may run on a thread halt() would join).
void power_off(Kernel::State& kernel);

// True when the IRP belongs to a kernel that has halted (and still exists):
// its late completion is dropped, whichever kernel is live now.
bool held_by_halted_kernel(PIRP irp);

// Throws HaltUnwind when the kernel is halted.
void throw_if_halted(Kernel::State& kernel);

// Blocks until the dispatcher object is signalled (and takes it where a wait
// consumes it) or the timeout passes; HaltUnwind at halt.
// Wakes the threads waiting for `object`, or every waiting thread for none.
// dispatcher_mutex held.
void wake_waiters(Kernel::State& kernel, const DISPATCHER_HEADER* object);
NTSTATUS wait_until_signalled(Kernel::State& kernel, DISPATCHER_HEADER* header,
                              const LARGE_INTEGER* timeout);
// Bug checks a wait at an IRQL where it may not run.
void check_wait_irql(const void* object, bool can_block);

// Makes `body` an object of `type` that the boot owns; its last reference
// frees it.
void insert_owned_object(std::shared_ptr<void> body, POBJECT_TYPE type);

// Debug output to the kernel's sink (none: dropped).
void trace(Kernel::State& kernel, std::string_view text);

}  // namespace nt
