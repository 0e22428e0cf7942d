// Booting a machine's kernel from its machine.ini, the admin operations on
// its disks, reboot and power-off.

#include "machine_host.h"

#include <algorithm>
#include <mutex>

#include "host_disk_room.h"
#include "machine/algdrv_standin.h"
#include "nt/dispatcher.h"
#include "nt/irp.h"
#include "nt/ntddk.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace machine {
namespace {

// The same service key is needed in two spellings: relative to HKEY_LOCAL_MACHINE for the registry
// API, and with machine_root in front as the full kernel path handed to load_driver. A service
// "abc" gives System\CurrentControlSet\Services\abc and
// \Registry\Machine\System\CurrentControlSet\Services\abc.
constexpr char16_t services_key[] = u"System\\CurrentControlSet\\Services\\";
constexpr char16_t machine_root[] = u"\\Registry\\Machine\\";

// Guards preboot_step and is held while start() runs the step, so a step must not call
// set_preboot_step itself: the mutex is not recursive.
std::mutex preboot_mutex;
PrebootStep preboot_step;

// Reports failure only by filling `error`; the record is returned either way, so the caller has to
// test the text before using it.
nt::BootRecord boot_record_of(const Machine& machine, const std::filesystem::path& handover,
                              std::string& error) {
    const MachineConfig& config = machine.config();
    nt::BootRecord record;
    record.major_version = config.version.major;
    record.minor_version = config.version.minor;
    record.build_number = config.version.build;
    record.service_pack.assign(config.version.service_pack.begin(),
                               config.version.service_pack.end());
    record.safe_boot_mode = config.boot.safe_mode;
    // An empty list keeps the ranges a BootRecord starts with; a non-empty one replaces them
    // completely rather than adding to them.
    if (!config.boot.memory_ranges.empty()) {
        record.memory_ranges.clear();
        for (const MemoryRange& r : config.boot.memory_ranges)
            record.memory_ranges.push_back({r.base, r.bytes});
    }
    // A hand-over file takes the place of the configured one, the two are never combined. With
    // both empty no low memory is loaded and that is no error.
    const std::filesystem::path low = handover.empty() ? config.boot.low_memory : handover;
    if (!low.empty() && !nt::load_low_memory(low, record))
        error = "cannot read low memory file " + low.string();
    return record;
}

// The driver's service key exists on an installed system; a fresh machine
// gets one so the driver's entry finds its key. Its Type (a kernel driver)
// is what the service manager lists as running and never spawns.
void ensure_service_key(const std::u16string& service_key) {
    // Creating a key that exists just opens it, so this runs at each boot and writes Type again. A
    // failure is not reported; the driver is loaded all the same.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, service_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    const DWORD kernel_driver = 1;
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kernel_driver),
                   sizeof kernel_driver);
    RegCloseKey(key);
}

// Sends a request without data to the top of the device's stack, so that the filters attached
// above the disk see it too, and returns its final status. The reference taken on the top device
// is held until the request is finished.
NTSTATUS send_to_stack(PDEVICE_OBJECT device, UCHAR major) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &done, &iosb);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        status = IoCallDriver(top, irp);
        // Only a pending request has its status in iosb after the wait; otherwise the call's own
        // return is the answer. The wait also keeps `done` and `iosb`, which live in this stack
        // frame, valid until completion writes to them.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
    }
    ObDereferenceObject(top);
    return status;
}

}  // namespace

// Replaces the step set before; an empty function removes it, as start() tests it before the call.
// A boot already past that point is not affected.
void set_preboot_step(PrebootStep step) {
    std::lock_guard lock(preboot_mutex);
    preboot_step = std::move(step);
}

// The machine is held by reference and must outlive the host. The options are kept, since each
// reboot walks the driver list again.
MachineHost::MachineHost(const Machine& machine, HostOptions options)
    : machine_(machine), options_(std::move(options)) {}

MachineHost::~MachineHost() { teardown(); }

// `out` is written only on success. After a failure the partly started host is destroyed on
// return, and its destructor takes down whatever had come up.
NTSTATUS MachineHost::boot(const Machine& machine, HostOptions options,
                           std::unique_ptr<MachineHost>& out, std::string& error) {
    std::unique_ptr<MachineHost> host(new MachineHost(machine, std::move(options)));
    const NTSTATUS status = host->start({}, error);
    if (NT_SUCCESS(status)) out = std::move(host);
    return status;
}

std::unique_ptr<MachineHost> MachineHost::wait_at_preboot(const Machine& machine, HostOptions options) {
    std::unique_ptr<MachineHost> host(new MachineHost(machine, std::move(options)));
    host->waiting_at_preboot_ = true;
    return host;
}

// Shared by the first boot and reboot(). `error` must come in empty: text left from an earlier
// call would be taken for an unreadable low memory file and end the boot.
NTSTATUS MachineHost::start(const std::filesystem::path& handover, std::string& error) {
    nt::BootRecord record = boot_record_of(machine_, handover, error);
    if (!error.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    kernel_ = std::make_unique<nt::Kernel>(std::move(record));
    // Counted and cleared only once the record is good, so a missing low memory file leaves the
    // count and the pre-boot flag as they were. A boot that fails further on still counts.
    ++boot_count_;
    waiting_at_preboot_ = false;
    power_cut_armed_ = false;
    if (options_.trace) kernel_->set_trace_sink(options_.trace);
    try {
        if (const NTSTATUS s = load_algorithms(error)) return s;
        {
            std::lock_guard lock(preboot_mutex);
            if (preboot_step) preboot_step(*kernel_, machine_, handover);
        }
        // Filters are collected while the drivers load because the bus does not exist yet; they
        // join it below, before the first disk is attached.
        std::vector<PDRIVER_OBJECT> filters;
        for (const BootDriver& driver : options_.drivers) {
            const std::u16string key = services_key + driver.service;
            ensure_service_key(key);
            const nt::DriverImage image = driver.image();
            const NTSTATUS entry = kernel_->load_driver(image, machine_root + key);
            if (!NT_SUCCESS(entry)) return error = "the driver's entry failed", entry;
            if (driver.disk_filter) {
                // A driver the kernel does not know under its image's name is passed over, and the
                // disks then start without that filter.
                if (PDRIVER_OBJECT filter = kernel_->driver(image.name)) filters.push_back(filter);
            }
        }
        if (options_.extra_drivers) {
            if (const NTSTATUS s = options_.extra_drivers(*kernel_))
                return error = "an extra driver failed to load", s;
        }
        // The filters must be on the bus before attach_configured() builds the disk stacks, and
        // the letters are published last because they are read from the attached disks.
        bus_ = std::make_unique<DiskBus>(*kernel_);
        for (PDRIVER_OBJECT filter : filters) bus_->add_upper_filter(filter);
        if (const NTSTATUS s = attach_configured(error)) return s;
        return publish(error);
    } catch (const nt::HaltUnwind& unwind) {
        // A bug check unwinds to here and becomes an ordinary failure. The kernel and any bus stay
        // in place until the next teardown().
        error = std::string("bug check during boot: ") + unwind.what();
        return STATUS_UNSUCCESSFUL;
    }
}

// The backends are opened once and serve every boot, as the modules behind
// them stay on the machine's disk.
NTSTATUS MachineHost::load_algorithms(std::string& error) {
    // Backends are matched to the configured drivers by position. With two drivers the first boot
    // opens one at index 0 and one at index 1; a reboot finds two and opens none. If the second
    // failed to open, the next boot reuses the first and tries only the second again.
    std::size_t index = 0;
    for (const auto& [suffix, spec] : machine_.config().boot.alg_drivers) {
        if (index == backends_.size()) {
            std::unique_ptr<AlgBackend> backend;
            if (const NTSTATUS s = AlgBackend::open(spec, backend))
                return error = "algorithm backend " + spec + " did not open", s;
            backends_.push_back(std::move(backend));
        }
        const std::u16string wide(suffix.begin(), suffix.end());
        if (const NTSTATUS s = install_alg_driver(*kernel_, wide, *backends_[index++]))
            return error = "algorithm driver " + spec + " did not start", s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MachineHost::attach_configured(std::string& error) {
    for (const auto& [number, disk] : machine_.config().disks) {  // ascending numbers
        // The lookup inserts an empty entry for a new number. It is erased again when the image
        // does not open, because shutdown_disks() calls flush on every entry without a null test.
        auto& store = stores_[number];
        if (!store) {
            std::unique_ptr<SectorStore> opened;
            if (const NTSTATUS s = open_image_store(disk.image, opened)) {
                stores_.erase(number);
                return error = "cannot open disk image " + disk.image.string(), s;
            }
            store = std::move(opened);
        }
        // The store is shared with the disk, not given away, so it survives the bus. A configured
        // bus of 0 means ATA.
        const NTSTATUS s = attach_store(number, store, disk.removable,
                                        static_cast<STORAGE_BUS_TYPE>(disk.bus ? disk.bus : BusTypeAta));
        if (!NT_SUCCESS(s)) return error = "disk " + std::to_string(number) + " did not start", s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MachineHost::attach_store(ULONG number, std::shared_ptr<SectorStore> store,
                                   bool removable, STORAGE_BUS_TYPE bus, std::optional<char> letter) {
    DiskSpec spec;
    spec.backing = std::move(store);
    spec.number = number;
    spec.bus = bus;
    spec.removable = removable;
    spec.media_removable = removable;
    spec.log_requests = false;  // nobody reads it here, and it would grow for good
    // The configured cache setting goes by number, so it also applies to a disk attached at run
    // time under a number that machine.ini lists.
    if (auto configured = machine_.config().disks.find(number); configured != machine_.config().disks.end())
        spec.write_cache = configured->second.write_cache;
    for (const auto& [letter, l] : machine_.config().letters)
        if (l.disk == number) spec.letters[l.partition] = static_cast<char16_t>(letter);
    // Comes after the configured letters so that the caller's letter wins on partition 1.
    if (letter) spec.letters[1] = static_cast<char16_t>(*letter);
    return bus_->attach_disk(std::move(spec));
}

// Every attached disk's letters, then machine.ini's removable letters whose
// disk is not attached, which stay without it.
DriveTable MachineHost::drives() {
    DriveTable table;
    for (ULONG n : disks()) {
        const DiskSpec& spec = bus_->disk(n)->spec();
        for (const auto& [partition, letter] : spec.letters)
            table[static_cast<char>(letter)] = {n, partition, spec.removable, true};
    }
    // Letters of attached disks are already in the table and win. A letter configured for
    // partition 1 of removable disk 3, with that disk away, becomes {3, 1, true, false}, the last
    // field saying that it is not attached.
    for (const auto& [letter, entry] : configured_drives(machine_.config())) {
        if (entry.removable && !table.count(letter)) table[letter] = {entry.disk, entry.partition, true, false};
    }
    return table;
}

// Letters waiting for an absent removable disk count as used, since drives() lists them. The
// comparison is case-sensitive.
bool MachineHost::letter_in_use(char letter) {
    const std::string& system = machine_.config().system_drive;
    return drives().count(letter) || (!system.empty() && system[0] == letter);
}

NTSTATUS MachineHost::publish(std::string& error) {
    return publish_drives(machine_, drives(), error) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// stores_ also keeps images of removed disks and of earlier boots, so each number is checked
// against the present bus. Without a bus the list is empty.
std::vector<ULONG> MachineHost::disks() {
    std::vector<ULONG> out;
    for (const auto& [number, store] : stores_) {
        SimDisk* disk = bus_ ? bus_->disk(number) : nullptr;
        if (disk && !disk->removed()) out.push_back(number);
    }
    return out;
}

NTSTATUS MachineHost::attach_disk(ULONG number, const std::filesystem::path& image,
                                  bool removable, std::optional<char> letter) {
    SimDisk* existing = bus_->disk(number);
    if (existing && !existing->removed()) return STATUS_OBJECT_NAME_COLLISION;
    if (letter && (*letter < 'A' || *letter > 'Z')) return STATUS_INVALID_PARAMETER;
    if (letter && letter_in_use(*letter)) return STATUS_OBJECT_NAME_COLLISION;
    std::unique_ptr<SectorStore> opened;
    if (const NTSTATUS s = open_image_store(image, opened)) return s;
    std::shared_ptr<SectorStore> store = std::move(opened);
    // attach_store() puts the letter on partition 1, so the image must have an entry with that
    // number; this is checked while nothing is attached yet.
    if (letter) {
        DiskLayout layout;
        const NTSTATUS s = read_layout(*store, layout);
        if (!NT_SUCCESS(s)) return s;
        const bool first = std::any_of(layout.entries.begin(), layout.entries.end(),
                                       [](const LayoutEntry& e) { return e.number == 1; });
        if (!first) return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS s = attach_store(number, store, removable, BusTypeUsb, letter);
    // Must come before publish(): drives() finds disks through stores_, so a disk not entered here
    // would get no letters.
    if (NT_SUCCESS(s)) stores_[number] = std::move(store);
    std::string error;
    const NTSTATUS published = publish(error);
    // The letters are published whether or not the attach worked, but the attach's own failure is
    // the status returned.
    return NT_SUCCESS(s) ? published : s;
}

NTSTATUS MachineHost::remove_disk(ULONG number, Removal how) {
    SimDisk* disk = bus_->disk(number);
    if (!disk || disk->removed()) return STATUS_NO_SUCH_DEVICE;
    // The image's entry in stores_ stays; disks() leaves the number out because the disk then
    // reports itself removed.
    const NTSTATUS s = bus_->remove_disk(number, how);
    std::string error;
    const NTSTATUS published = publish(error);
    return NT_SUCCESS(s) ? published : s;
}

NTSTATUS MachineHost::power_cut(std::optional<ULONG> number, std::uint64_t sectors,
                                std::uint64_t seed) {
    bool any = false;
    // Without a number each attached disk is armed with the same seed and budget. The armed flag
    // is set only when a disk matched, and stays until the next start().
    for (ULONG n : disks()) {
        if (number && *number != n) continue;
        bus_->disk(n)->faults().set_cut_seed(seed);
        bus_->disk(n)->faults().set_write_budget(sectors);
        any = true;
        power_cut_armed_ = true;
    }
    return any ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

bool MachineHost::power_lost() {
    if (!power_cut_armed_) return false;
    for (ULONG n : disks())
        if (bus_->disk(n)->faults().power_lost()) return true;
    return false;
}

NTSTATUS MachineHost::write_cache(ULONG number, bool on) {
    SimDisk* disk = bus_->disk(number);
    if (!disk || disk->removed()) return STATUS_NO_SUCH_DEVICE;
    disk->faults().set_write_cache(on);
    return STATUS_SUCCESS;
}

NTSTATUS MachineHost::bad_sectors(ULONG number, std::uint64_t first, std::uint64_t count) {
    SimDisk* disk = bus_->disk(number);
    // The second sum test catches 64-bit wrap-around. On a disk of 1000 sectors, first 990 with
    // count 10 ends at 1000 and is accepted, while count 11 ends at 1001 and is refused. The
    // return tests the disk again to tell a bad range from a missing disk.
    if (!disk || disk->removed() || count == 0 || first + count < first ||
        first + count > disk->sectors())
        return disk && !disk->removed() ? STATUS_INVALID_PARAMETER : STATUS_NO_SUCH_DEVICE;
    for (std::uint64_t s = first; s < first + count; ++s) disk->faults().add_bad_sector(s);
    return STATUS_SUCCESS;
}

void MachineHost::no_room(bool on) {
    for (ULONG n : disks()) {
        SimDisk* disk = bus_->disk(n);
        disk->faults().set_no_room(on);
        // Off is the owner's word that the machine's disk has room again,
        // also for a refusal the image saw itself, whose room may show
        // nowhere (a quota's).
        if (!on) disk->store().forget_refusal();
    }
    // Outside the loop, so the host's own writes follow the switch even when no disk is attached.
    set_host_disk_full(on);
}

bool MachineHost::disk_full() {
    for (ULONG n : disks()) {
        SimDisk* disk = bus_->disk(n);
        if (disk->faults().medium_full(disk->store())) return true;
    }
    return false;
}

void MachineHost::shutdown_disks() {
    // With no kernel, or a halted one, nothing is sent and the images are not flushed either.
    if (!kernel_ || kernel_->halted()) return;
    try {
        for (ULONG n : disks()) {
            PDEVICE_OBJECT device = bus_->disk(n)->device();
            if (!device) continue;
            // The flush goes before the shutdown on each disk. Both statuses are dropped, so a
            // disk that fails one does not keep the others from getting theirs.
            send_to_stack(device, IRP_MJ_FLUSH_BUFFERS);
            send_to_stack(device, IRP_MJ_SHUTDOWN);
        }
    } catch (const nt::HaltUnwind&) {
        // a bug check while shutting down: the report is on the kernel
    }
    // Reached after a bug check as well, and covers removed disks' images too.
    for (auto& [number, store] : stores_) store->flush();
}

void MachineHost::halt() {
    if (kernel_) kernel_->halt();
}

// The bus was built on the kernel, so it goes first. Stores and backends stay for the next boot,
// and a host that never booted passes through unharmed.
void MachineHost::teardown() {
    halt();
    bus_.reset();
    kernel_.reset();
    // The backends outlive the boot; the keys its drivers set there do not.
    for (const auto& backend : backends_) backend->power_off();
}

void MachineHost::halt_to_preboot() {
    halt();
    waiting_at_preboot_ = true;
}

// Sends no flush or shutdown requests, so an orderly reboot needs shutdown_disks() first. After a
// failure it can be called again, as teardown() copes with a missing or partly started kernel.
NTSTATUS MachineHost::reboot(const std::filesystem::path& handover, std::string& error) {
    teardown();
    return start(handover, error);
}

}  // namespace machine
