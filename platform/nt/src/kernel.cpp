// The boot object: the live-kernel slot, driver loading, the power switch
// and the per-thread context every kernel call starts from.

#include "nt/kernel.h"

#include <stdexcept>
#include <utility>

#include "kernel_state.h"
#include "nt/irp.h"
#include "nt/object.h"
#include "win32/text.h"

namespace nt {
namespace {

// Keeps at most one kernel live in the process and ties each calling thread to the kernel it
// belongs to. A constructor claims the live slot, and power_off empties it, sets the halted flag
// and wakes the waiters, whose calls then unwind by exception. halt() builds on that by joining
// the system threads and waiting for the stays of other threads to end. Halted kernels remain in a
// separate list until they are destroyed, so late calls about their requests can still be
// recognised.
std::atomic<Kernel*> live_kernel{nullptr};

// Every Kernel object that exists, live or halted; a stay begins under this
// lock, so a halt that took it after the power went off counts every stay.
std::mutex all_kernels_mutex;
std::vector<Kernel*> all_kernels;
// Incremented before use, so the first boot is 1 and 0 can mean that no kernel is running.
std::uint64_t last_boot_number = 0;  // under all_kernels_mutex

// What a major function the driver left alone answers.
NTSTATUS invalid_device_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The constant is returned because the IRP may be gone after completion.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Points into the caller's string and copies nothing, so the string must outlive the result and
// stay unchanged. Lengths are in bytes without a terminator: "\Driver\stack" has 13 characters and
// gives 26.
UNICODE_STRING counted(std::u16string& text) {
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

}  // namespace

ThreadContext& thread_context() {
    thread_local ThreadContext context{};
    return context;
}

// A thread's own kernel is chosen even when it has halted. A leftover system thread therefore
// cannot act on a kernel booted later.
Kernel::State* this_kernel_or_null() {
    ThreadContext& context = thread_context();
    if (context.kernel) return &context.kernel->state();
    if (context.staying) return &context.staying->state();
    Kernel* live = live_kernel.load();
    return live ? &live->state() : nullptr;
}

Kernel::State& this_kernel() {
    Kernel::State* kernel = this_kernel_or_null();
    if (!kernel) throw HaltUnwind("kernel call while no kernel is running");
    return *kernel;
}

void throw_if_halted(Kernel::State& kernel) {
    if (kernel.halted.load()) throw HaltUnwind("the kernel has halted");
}

void power_off(Kernel::State& kernel) {
    {
        // The flag changes under the mutex that waits use, so a thread cannot test it, miss the
        // wake-up and then sleep.
        std::lock_guard lock(kernel.dispatcher_mutex);
        kernel.halted = true;
        wake_waiters(kernel, nullptr);
    }
    Kernel* expected = kernel.self;
    // Clears the slot only while it still holds this kernel. Halting an old kernel again leaves a
    // newer live one in place.
    live_kernel.compare_exchange_strong(expected, nullptr);
}

// Compares the address with the recorded requests and does not read through it, so a pointer to a
// freed IRP can be passed. The outer lock keeps the listed kernels from being destroyed during the
// search.
bool held_by_halted_kernel(PIRP irp) {
    std::lock_guard lock(all_kernels_mutex);
    for (Kernel* kernel : all_kernels) {
        Kernel::State& state = kernel->state();
        if (!state.halted.load()) continue;
        std::lock_guard io(state.io_mutex);
        if (state.irps.contains(irp)) return true;
    }
    return false;
}

void trace(Kernel::State& kernel, std::string_view text) {
    // The sink is copied under the lock and written to outside it. The copy keeps the sink alive
    // if another thread replaces it meanwhile.
    std::shared_ptr<TraceSink> sink;
    {
        std::lock_guard lock(kernel.sink_mutex);
        sink = kernel.sink;
    }
    if (sink) sink->write(text);
}

// ---- NthFault -------------------------------------------------------------------

void NthFault::fail_nth(std::size_t n, bool from_then_on) {
    // With n = 3, two hits pass and the third fails. After that hits pass again, or keep failing
    // when from_then_on is set; n = 0 turns the fault off.
    std::lock_guard lock(mutex_);
    countdown_ = n;
    from_then_on_ = from_then_on;
    failing_ = n > 0;
}

bool NthFault::hit() {
    std::lock_guard lock(mutex_);
    if (!failing_) return false;
    if (countdown_ > 1) {
        --countdown_;
        return false;
    }
    // The countdown stays at 1 here, so a fault that remains on fails at each later hit.
    failing_ = from_then_on_;
    return true;
}

// ---- Kernel ---------------------------------------------------------------------

Kernel::Kernel() : Kernel(BootRecord{}) {}

Kernel::Kernel(BootRecord boot) : state_(std::make_unique<State>()) {
    state_->self = this;
    state_->memory_sink = std::make_shared<MemoryTraceSink>();
    state_->sink = state_->memory_sink;
    Kernel* expected = nullptr;
    // Claims the slot in one step, so of two kernels constructed at once only one succeeds and the
    // other throws.
    if (!live_kernel.compare_exchange_strong(expected, this)) {
        throw std::logic_error("another Kernel is running in this process");
    }
    // The constructing thread may still carry a raised IRQL or a lock count from an earlier kernel
    // whose halt unwound it.
    ThreadContext& context = thread_context();
    context.irql = PASSIVE_LEVEL;
    context.spin_locks_held = 0;
    {
        std::lock_guard lock(all_kernels_mutex);
        all_kernels.push_back(this);
        state_->boot_number = ++last_boot_number;
    }
    state_->names = std::make_unique<Namespace>();
    start_boot_services(std::move(boot));
    start_file_services();
}

Kernel::~Kernel() {
    halt();
    {
        std::lock_guard lock(all_kernels_mutex);
        std::erase(all_kernels, this);
    }
    // A system thread that destroys its own kernel cannot join itself.
    for (auto& record : state_->threads) {
        if (record->thread.joinable()) record->thread.detach();
    }
}

Kernel* Kernel::current() { return live_kernel.load(); }

std::uint64_t Kernel::current_boot() {
    // A destructor has to take this lock to unlist its kernel, so a live pointer read under it
    // stays valid until the function returns.
    std::lock_guard lock(all_kernels_mutex);
    Kernel* live = live_kernel.load();
    return live && !live->halted() ? live->state_->boot_number : 0;
}

// A refused stay leaves kernel_ unset, and the destructor then does nothing. Refusal covers boot
// 0, another boot number, a halted kernel and a thread already staying in a different one. Stays
// in the same boot may nest.
KernelStay::KernelStay(std::uint64_t boot) {
    ThreadContext& context = thread_context();
    {
        std::lock_guard lock(all_kernels_mutex);
        Kernel* live = live_kernel.load();
        if (!live || boot == 0 || live->state().boot_number != boot || live->halted()) return;
        if (context.staying && context.staying != live) return;  // one boot at a time
        std::lock_guard stays(live->state().stays_mutex);
        ++live->state().stays;
        kernel_ = live;
    }
    context.staying = kernel_;
    ++context.stays;
}

KernelStay::~KernelStay() {
    if (!kernel_) return;
    ThreadContext& context = thread_context();
    if (--context.stays == 0) context.staying = nullptr;
    Kernel::State& state = kernel_->state();
    std::lock_guard lock(state.stays_mutex);
    --state.stays;
    // Notified with the mutex still held, because halt() may return as soon as it is released and
    // the state may then be destroyed.
    state.stays_ended.notify_all();
}

NTSTATUS Kernel::load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                             std::u16string_view registry_path) {
    if (!entry || name.empty()) return STATUS_INVALID_PARAMETER;
    // Allocated on the heap so that the driver object and the names it points to keep their
    // addresses when the record moves into the list.
    auto record = std::make_unique<DriverRecord>();
    record->name = u"\\Driver\\" + std::u16string(name);
    record->registry_path = std::u16string(registry_path);
    DRIVER_OBJECT& driver = record->object;
    driver.Type = 4;
    driver.Size = sizeof(DRIVER_OBJECT);
    driver.DriverExtension = &record->extension;
    driver.DriverName = counted(record->name);
    driver.DriverInit = entry;
    record->extension.DriverObject = &driver;
    record->extension.ServiceKeyName = driver.DriverName;
    // Filled before the entry routine runs, so slots the driver does not set still complete their
    // requests.
    for (auto& slot : driver.MajorFunction) slot = invalid_device_request;
    UNICODE_STRING path = counted(record->registry_path);
    {
        std::lock_guard lock(state_->io_mutex);
        state_->drivers.push_back(std::move(record));
    }
    object_insert(&driver, *IoDriverObjectType, [] {});
    // Called after io_mutex is released, since a driver's entry may itself make I/O calls. The
    // driver is already listed by then.
    return entry(&driver, &path);
}

PDRIVER_OBJECT Kernel::driver(std::u16string_view name) const {
    const std::u16string full = u"\\Driver\\" + std::u16string(name);
    std::lock_guard lock(state_->io_mutex);
    for (auto& record : state_->drivers) {
        if (win32::equals_ignore_case(record->name, full)) return &record->object;
    }
    return nullptr;
}

// Links are followed, and the name has to end at the device: a path that continues past it gives
// null.
PDEVICE_OBJECT Kernel::device(std::u16string_view name) const {
    NameTarget target;
    std::lock_guard lock(state_->names->mutex);
    if (!NT_SUCCESS(state_->names->lookup(std::u16string(name), LastLink::follow, target,
                                          nullptr)) ||
        target.kind != NameTarget::Kind::device || !target.remainder.empty()) {
        return nullptr;
    }
    return static_cast<PDEVICE_OBJECT>(target.object);
}

const BootRecord& Kernel::boot_record() const { return state_->boot->record; }

BootScreen Kernel::boot_screen() const {
    std::lock_guard lock(state_->boot->screen_mutex);
    return state_->boot->screen;
}

std::span<std::byte> Kernel::low_memory() { return state_->boot->window; }

void Kernel::halt() {
    power_off(*state_);
    // A system thread of this boot joins nothing: the thread that joins may be
    // waiting for it.
    if (thread_context().kernel == this) return;
    // A second caller waits here until the first has finished joining.
    std::lock_guard joiner(state_->halt_mutex);
    const auto me = std::this_thread::get_id();
    for (;;) {
        // One thread is picked under the lock and joined outside it, so other threads can still
        // take threads_mutex. The list is scanned afresh each round, which also finds threads
        // added meanwhile.
        std::thread* next = nullptr;
        {
            std::lock_guard lock(state_->threads_mutex);
            for (auto& record : state_->threads) {
                if (record->thread.joinable() && record->thread.get_id() != me) {
                    next = &record->thread;
                    break;
                }
            }
        }
        if (!next) break;
        next->join();
    }
    // A stay begun before the power went off is counted once this lock has
    // been taken; none begins after.
    { std::lock_guard lock(all_kernels_mutex); }
    const ThreadContext& context = thread_context();
    // The caller's own stays are left out, or it would wait for itself. With 3 stays of which 1 is
    // its own, the wait ends when the count falls to 1.
    const int own = context.staying == this ? context.stays : 0;
    std::unique_lock lock(state_->stays_mutex);
    state_->stays_ended.wait(lock, [&] { return state_->stays <= own; });
}

bool Kernel::halted() const { return state_->halted.load(); }

std::optional<BugCheckReport> Kernel::bug_check_report() const {
    std::lock_guard lock(state_->report_mutex);
    return state_->report;
}

std::optional<BugCheckReport> Kernel::take_bug_check_report() {
    std::lock_guard lock(state_->report_mutex);
    // Empties the stored report, so a second call gives none until another is recorded.
    return std::exchange(state_->report, std::nullopt);
}

Pool& Kernel::pool() { return state_->pool; }
Faults& Kernel::faults() { return state_->faults; }

void Kernel::set_trace_sink(std::shared_ptr<TraceSink> sink) {
    std::lock_guard lock(state_->sink_mutex);
    state_->sink = std::move(sink);
}

std::vector<std::string> Kernel::trace_lines() const {
    std::lock_guard lock(state_->sink_mutex);
    // Once another sink is installed the result is empty, even if the memory sink holds earlier
    // lines.
    if (state_->sink != state_->memory_sink) return {};
    return state_->memory_sink->lines();
}

std::size_t Kernel::running_threads() const {
    std::lock_guard lock(state_->threads_mutex);
    std::size_t count = 0;
    // Records stay listed after their thread ends, so the flag is counted and not the size of the
    // list.
    for (auto& record : state_->threads) count += record->running ? 1 : 0;
    return count;
}

// None can mean either that the thread is not one of this kernel's or that no priority was set for
// it.
std::optional<KPRIORITY> Kernel::thread_priority(PKTHREAD thread) const {
    std::lock_guard lock(state_->threads_mutex);
    for (auto& record : state_->threads) {
        if (&record->object == thread) return record->priority;
    }
    return std::nullopt;
}

}  // namespace nt
