#pragma once
// Simulated disks on the kernel layer. A DiskBus loads the disk driver into
// one boot and attaches disks to it: each disk is one device, PDO and FDO at
// once (`\Device\Harddisk%d\DR%d`), over a SectorStore that outlives the
// boot. Attaching calls every registered upper filter's AddDevice, starts
// the stack through its top, then makes what a partition manager would:
// `Partition0` and `Partition%d` links, `\Device\HarddiskVolume%d` volume
// devices and `\??\X:` letters (volume.h).
//
// The DiskBus must outlive the boot's running: destroy it after halt().
// Its calls run at PASSIVE_LEVEL on a thread outside the disk stack.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/disk_faults.h"
#include "machine/disk_records.h"
#include "machine/partition_table.h"
#include "machine/sector_store.h"
#include "nt/kernel.h"

namespace machine {

struct DiskSpec {
    std::shared_ptr<SectorStore> backing;
    ULONG number = 0;             // the storage stack's disk number
    ULONG sector_size = 512;      // 512 or 4096
    std::optional<std::uint64_t> stated_sectors;  // in 512-byte units; more than the backing holds fails
    STORAGE_BUS_TYPE bus = BusTypeAta;
    bool media_removable = false;  // hot-plug information
    bool media_hotplug = false;
    bool device_hotplug = false;
    std::u16string enumerator = u"IDE";  // DevicePropertyEnumeratorName
    bool removable = false;               // FILE_REMOVABLE_MEDIA
    bool read_only = false;
    bool write_cache = false;             // a volatile write cache (disk_faults.h)
    // Every request the disk gets is kept for faults().log(); a machine that
    // runs for long, and whose log nobody reads, keeps none.
    bool log_requests = true;
    std::map<ULONG, char16_t> letters;    // partition number -> drive letter
};

enum class Removal { orderly, surprise };

class SimDisk;
class Volume;

class DiskBus {
public:
    // Loads the disk driver into `kernel` ("\Driver\simdisk").
    explicit DiskBus(nt::Kernel& kernel);
    ~DiskBus();
    DiskBus(const DiskBus&) = delete;
    DiskBus& operator=(const DiskBus&) = delete;

    // Every later attach calls the filter's AddDevice with the disk's PDO.
    void add_upper_filter(PDRIVER_OBJECT filter);

    // STATUS_INVALID_PARAMETER for a missing backing, a sector size other
    // than 512 or 4096, a number in use or a backing shorter than stated;
    // the status of a backing that cannot be read, of AddDevice, or of the
    // start request otherwise (and the disk is not attached).
    NTSTATUS attach_disk(DiskSpec spec);
    // The disk of that number: the attached one, else the last one removed
    // during this boot (it has no device). The bus keeps every disk it made
    // until it is destroyed, so the pointer stays valid that long.
    SimDisk* disk(ULONG number);

    // Deletes the disk's volumes and links, then sends (surprise removal
    // and) remove to the top of its stack.
    NTSTATUS remove_disk(ULONG number, Removal how);
    // IRP_MN_DEVICE_USAGE_NOTIFICATION for the paging file.
    NTSTATUS notify_paging(ULONG number, bool in_path);
    // An IRP_MJ_POWER request of that minor (system power state working).
    NTSTATUS send_power(ULONG number, UCHAR minor);
    // Any PnP minor (query-remove 0x01, say) to the top of the stack.
    NTSTATUS send_pnp(ULONG number, UCHAR minor);

private:
    NTSTATUS make_volumes(SimDisk& disk);

    nt::Kernel& kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDRIVER_OBJECT> filters_;
    std::vector<std::unique_ptr<SimDisk>> disks_;
    ULONG next_volume_ = 1;
};

// One simulated disk; tests reach its faults, layout and volumes here.
class SimDisk {
public:
    explicit SimDisk(DiskSpec spec);
    ~SimDisk();

    const DiskSpec& spec() const { return spec_; }
    DiskFaults& faults() { return faults_; }
    SectorStore& store() { return *spec_.backing; }
    std::uint64_t sectors() const;  // in disk sectors
    // The disk's device; null once it was removed (or never started), since
    // removal deletes it.
    PDEVICE_OBJECT device() const;
    // The top of the disk's stack, referenced (ObDereferenceObject it); null
    // once the disk was removed.
    PDEVICE_OBJECT top_reference() const;
    bool removed() const;
    // The volumes made at start, by partition number.
    const std::vector<std::unique_ptr<Volume>>& volumes() const { return volumes_; }

    // Lets the requests a gate holds go on; false when there is no such gate.
    bool release_gate(int gate);
    // Requests held by gates or waiting for the worker.
    std::size_t pending() const;

    // ---- for the disk driver (simdisk.cpp, simdisk_dispatch.cpp) -----------
    NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
    void set_device(PDEVICE_OBJECT device);
    std::vector<std::unique_ptr<Volume>>& volume_list() { return volumes_; }
    void fail_pending(NTSTATUS status);
    void worker_loop();

private:
    struct Held {
        PIRP irp;
        int gate;
    };
    NTSTATUS process(PIRP irp);
    void complete_or_queue(PIRP irp);
    NTSTATUS start_worker();

    DiskSpec spec_;
    DiskFaults faults_;
    PDEVICE_OBJECT device_ = nullptr;
    std::vector<std::unique_ptr<Volume>> volumes_;
    mutable std::mutex mutex_;
    bool removed_ = false;
    std::vector<Held> held_;
    std::vector<PIRP> queued_;
    bool worker_started_ = false;
    KEVENT work_event_{};
};

// Answers one request of the disk on the calling thread: read and write
// through the MDL, flush, shutdown, the storage control codes, PnP, power.
// Fills IoStatus; does not complete.
NTSTATUS simdisk_process(SimDisk& disk, PIRP irp);

}  // namespace machine
