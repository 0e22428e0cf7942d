#pragma once
// The disk encryption driver's start-up and dispatch: the driver-wide state,
// the device extension every disk filter carries, the entry routine, the
// add-device routine and the routines that route or pass requests on.
// Driver code is C-style: no exceptions, one cleanup path per routine.

#include <cstddef>

#include "nt/ntddk.h"
#include "vaultrix/driver_protocol.h"
#include "vaultrix/driver_records.h"
#include "vxlx/alg.h"
#include "worker_pool.h"

// ---- device kinds: the first byte of every device extension ---------------------

inline constexpr UCHAR VXDRV_KIND_CONTROL = 0;
inline constexpr UCHAR VXDRV_KIND_DISK = 1;
inline constexpr UCHAR VXDRV_KIND_VOLUME = 2;
inline constexpr UCHAR VXDRV_KIND_UNC = 3;

// Every extension the driver makes starts with these two fields, so routing
// and pass-through can read them whatever the kind.
struct vxdrv_extension_header {
    UCHAR kind;
    PDEVICE_OBJECT lower_device;  // none for the control device
};

// ---- per-disk state -------------------------------------------------------------

// The disk's information record as the driver keeps it in memory; its
// 480-byte on-disk form is written and read by the disk-state code.
struct vxdrv_info_record {
    UCHAR signature[16];
    USHORT version;
    UCHAR power_fail_state;  // 0 none, 1 encrypting, 2 decrypting
    ULONG64 power_fail_first;
    ULONG power_fail_count;
    ULONG64 first_power_fail_sector;
    VXDRV_disk_info disk_info;
    UCHAR reserved[9];
    VXDRV_disk_state state;  // the crypt runs
};

struct vxdrv_request;          // a read or write in flight or held back
struct vxdrv_volume_extension;  // a VXFS volume device's extension

inline constexpr ULONG VXDRV_REMOVE_LOCK_TAG = nt::pool_tag("VXDR");

// Zero when created. The control device uses only the fields up to the
// extension's own device object.
struct vxdrv_device_extension {
    UCHAR kind;
    PDEVICE_OBJECT lower_device;
    ULONG64 reference_count;  // guarded by the driver-wide lock
    ULONG removed;
    PDEVICE_OBJECT self;
    IO_REMOVE_LOCK remove_lock;
    ULONG disk_number;  // below 128 once the disk is in the disk table

    ULONG64 info_sectors[VXDRV_MAX_INFO_SECTORS];
    ULONG info_sector_count;
    ULONG64 power_fail_sectors[VXDRV_MAX_INFO_SECTORS];
    ULONG power_fail_sector_count;

    // Everything from here to the reserved regions is guarded by disk_lock.
    vxdrv_info_record info;
    // 1 while vxfs_volume serves; a dismount clears both before tearing the
    // volume down, so no new user finds it.
    ULONG vxfs_mounted;
    vxdrv_volume_extension* vxfs_volume;
    // A mount or dismount under way owns the volume slot; others wait their turn.
    ULONG vxfs_claimed;
    KSPIN_LOCK disk_lock;
    KIRQL disk_lock_irql;
    VXDRV_sector_run* reserved_regions;  // pool array, none when count is 0
    ULONG reserved_region_count;
    ULONG64 conversion_first;
    ULONG conversion_count;  // 0: no conversion step in progress
    vxdrv_request* in_flight;   // newest first
    vxdrv_request* held;        // arrival order

    PDEVICE_OBJECT physical_device;
    ULONG paging_count;
    KEVENT paging_event;  // synchronization event: waiting takes it, setting gives it back
    UCHAR scratch_sector[VXDRV_SECTOR_SIZE];
    // Held around every use of the chained records and so of scratch_sector
    // (record_lock.h).
    KMUTEX record_mutex;
    // Set when a conversion's commit write failed: the record on disk still
    // describes the step, so no new step may overwrite its checksums until
    // the record is written again (guarded by record_mutex).
    ULONG record_dirty;
    // VXFS volume transfers on this disk between their wait for the
    // conversion range and their end; a step does not start while any runs
    // (guarded by disk_lock).
    ULONG vxfs_transfers;
    // The conversion steps' buffer of step_buffer_sectors sectors, made at
    // the first step and freed when the disk goes (guarded by record_mutex).
    UCHAR* step_buffer;
    ULONG step_buffer_sectors;
};
static_assert(offsetof(vxdrv_device_extension, kind) == offsetof(vxdrv_extension_header, kind));
static_assert(offsetof(vxdrv_device_extension, lower_device) ==
              offsetof(vxdrv_extension_header, lower_device));

// ---- driver-wide state ----------------------------------------------------------

struct vxdrv_algorithm {
    ULONG id;  // the first u32 of the algorithm's information record
    VXALG_interface table;
};

struct vxdrv_driver_state {
    PDRIVER_OBJECT driver;
    PDEVICE_OBJECT control_device;
    PDEVICE_OBJECT disks[VXDRV_MAX_DISKS];  // filter devices by disk number
    KSPIN_LOCK lock;
    KIRQL lock_irql;  // one saved value: the lock is never taken recursively

    // The algorithm registry: filled once at start, read without the lock.
    vxdrv_algorithm algorithms[VXDRV_MAX_ALGORITHMS];
    ULONG algorithm_count;

    // The boot key; guarded by the driver-wide lock.
    ULONG key_algorithm_id;  // 0xFFFFFFFF: no key
    ULONG key_index;         // registry index, 0xFFFFFFFF: no key
    UCHAR key[VXDRV_MAX_KEY_LENGTH];
    UCHAR key_length;
    ULONG key_handle;  // 0: no key
    ULONG64 key_check;

    // What the pre-boot environment handed over.
    UCHAR hook_found;
    UCHAR hook_major;
    UCHAR hook_minor;
    UCHAR handover_block[128];
    UCHAR handover_length;
    ULONG handover_value1;
    ULONG handover_value2;
    ULONG handover_byte_value;
    UCHAR old_ept[117];
    ULONG boot_flags_word;
    UCHAR boot_flags_byte;
    UCHAR handover_area[512];

    UCHAR crypt_slots[VXDRV_CRYPT_SLOTS][VXDRV_crypt_slot_record::size];

    // The sector locator.
    UCHAR locator_armed;
    ULONG locator_disk;  // 0xFFFFFFFF: every disk
    UCHAR locator_pattern[VXDRV_SECTOR_SIZE];
    VXDRV_located_sector located[VXDRV_LOCATED_SECTORS];

    // The crypt workers (worker_pool.h).
    vxdrv_worker_pool workers;
};

// The one instance; DriverEntry sets it up afresh at every load.
extern vxdrv_driver_state vxdrv_globals;

inline constexpr ULONG VXDRV_NO_ALGORITHM = 0xFFFFFFFF;

// ---- routines -------------------------------------------------------------------

// Loads the algorithm drivers, opens the service key, fills the dispatch
// table, makes the control device and the VXFS volume directory and starts
// the crypt workers.
// STATUS_UNSUCCESSFUL without any algorithm (nothing is created),
// STATUS_INSUFFICIENT_RESOURCES without the control device.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Stops the crypt workers and removes the control device and its link. The
// disk filters are gone by then: an unload follows the last removal.
void vxdrv_unload(PDRIVER_OBJECT driver);

// Puts a new filter over the disk's stack; STATUS_NO_SUCH_DEVICE when it
// cannot be attached (and nothing is left behind).
NTSTATUS vxdrv_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);

// `\Device\Vaultrix` with its link `\DosDevices\VAULTRIX`, or none.
PDEVICE_OBJECT vxdrv_create_control_device();

NTSTATUS vxdrv_dispatch_pass_through(PDEVICE_OBJECT device, PIRP irp);
// What the control device answers beside its control codes.
NTSTATUS vxdrv_control_device_request(PIRP irp);
NTSTATUS vxdrv_forward_irp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS vxdrv_dispatch_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS vxdrv_dispatch_device_control(PDEVICE_OBJECT device, PIRP irp);
