#pragma once
// VXFS volume devices: the FAT image the library keeps in a hidden host file,
// presented as a disk device of its own whose sectors are read and written
// raw on the host disk, below the encryption. One system thread per volume
// serves its reads and writes; the volume is reached through a device-name
// link or a UNC reparse device over `\Device\Mup`.

#include "machine/disk_records.h"
#include "nt/ntddk.h"
#include "vaultrix.h"
#include "vaultrix/driver_records.h"

inline constexpr ULONG VXDRV_MOUNT_NAME_SIZE = 32;     // 31 characters and a terminator
inline constexpr ULONG VXDRV_VOLUME_NAME_CHARS = 80;   // room of the device name
inline constexpr ULONG VXDRV_UNC_PREFIX_CHARS = 32;    // 31 characters and a terminator
inline constexpr ULONG VXDRV_UNC_TARGET_CHARS = 49;    // 48 characters and a terminator
inline constexpr ULONG VXDRV_VOLUME_THREAD_PRIORITY = 16;

// The extension of a volume device (kind 2). Zero when created; written by
// the mount before the device is handed out and read-only afterwards except
// for the queue, which is guarded by queue_lock.
struct vxdrv_volume_extension {
    UCHAR kind;
    PDEVICE_OBJECT lower_device;  // always none: the volume sits on no stack
    PDEVICE_OBJECT self;
    WCHAR device_name[VXDRV_VOLUME_NAME_CHARS];  // `\Device\VaultrixFSVolumes\Disk%d`
    vxdrv_device_extension* disk;                // the host disk's filter

    LIST_ENTRY queue;  // IRPs by Tail.Overlay.ListEntry, oldest first
    KSPIN_LOCK queue_lock;
    KEVENT request_event;  // auto-reset
    PKTHREAD thread;       // referenced
    UCHAR stop;            // set under queue_lock; no request is queued after it
    KEVENT stopped_event;  // auto-reset

    PDEVICE_OBJECT unc_device;  // the UNC reparse device, or none
    CHAR mount_name[VXDRV_MOUNT_NAME_SIZE];
    UCHAR device_link;         // 1: link under the DOS devices, 0: UNC name
    UNICODE_STRING link_name;  // pool text, only with device_link
    ULONG first_fat_sector;
    ULONG64 volume_length;  // bytes from the first FAT sector to the image's end
    DISK_GEOMETRY geometry;
    PARTITION_INFORMATION partition;
    VXDRV_vxfs_map_entry* map;  // pool copy, in the request's order
    ULONG map_count;
    // Commands using the volume outside its thread (sector I/O, names),
    // guarded by the host disk's lock; the dismount waits for idle_event
    // (notification) once it has taken the volume away with users left.
    ULONG users;
    UCHAR draining;
    KEVENT idle_event;
};
static_assert(offsetof(vxdrv_volume_extension, kind) == offsetof(vxdrv_extension_header, kind));
static_assert(offsetof(vxdrv_volume_extension, lower_device) ==
              offsetof(vxdrv_extension_header, lower_device));

// The extension of a UNC reparse device (kind 3).
struct vxdrv_unc_extension {
    UCHAR kind;
    PDEVICE_OBJECT lower_device;  // the top of `\Device\Mup`'s stack, or none
    WCHAR prefix[VXDRV_UNC_PREFIX_CHARS];
    WCHAR target[VXDRV_UNC_TARGET_CHARS];
};
static_assert(offsetof(vxdrv_unc_extension, kind) == offsetof(vxdrv_extension_header, kind));
static_assert(offsetof(vxdrv_unc_extension, lower_device) ==
              offsetof(vxdrv_extension_header, lower_device));

// ---- commands (passive level, with a reference on the disk) ---------------------

// Mounts the image described by `entry_count` 16-byte map entries in their
// wire form at `entries`. `mount_name` is read up to its terminator or 31
// bytes, whichever comes first; an empty name makes neither link nor UNC
// device. `device_link` 1 links the name under the DOS devices, 0 makes it a
// UNC prefix. 0, 0xE0030001 when the disk already has a volume, or
// 0xE0030002 with nothing left behind: no map or memory, a first FAT sector
// at or past the image's end, a size that overflows, a name in use, no
// device or no thread. Mounts and dismounts of one disk take turns.
ULONG vxdrv_mount_volume(vxdrv_device_extension* disk, const char* mount_name,
                         ULONG first_fat_sector, ULONG entry_count, const UCHAR* entries,
                         UCHAR device_link);

// Locks and dismounts the file system on the disk's volume, then stops its
// thread and deletes its devices: 0, or 0xE0030003 with the volume as it was
// when the open, the lock (without force) or the dismount failed. With
// force the volume is always taken down and a failed file-system call is
// traced. A disk without a volume is success. The volume is taken away from
// the disk before it is torn down, so of two dismounts only one tears it
// down, and the teardown waits for the commands still using it.
ULONG vxdrv_dismount_volume(vxdrv_device_extension* disk, BOOLEAN force);

// One 512-byte image sector (sector 0 is the image's partition sector):
// `read` not 0 reads. 0, 0xE0030004 (no volume), 0xE0030005 (read failed),
// 0xE0030006 (write failed).
ULONG vxdrv_volume_sector_io(vxdrv_device_extension* disk, ULONG read, ULONG image_sector,
                             PVOID buffer);

// Room of vxdrv_volume_names' outputs, terminators included.
inline constexpr ULONG VXDRV_VOLUME_DEVICE_NAME_SIZE = 48;
inline constexpr ULONG VXDRV_VOLUME_ROOT_NAME_SIZE = 32;
// The device-link flag of the disk's volume, with its device name and root
// name ("\." and the mount name for a link, else the mount name) as
// terminated single-byte text, cut to the room; 0 and nothing filled
// without a volume.
ULONG vxdrv_volume_names(vxdrv_device_extension* disk, char* device_name, char* root_name);

// The first map entry (in map order) holding the image sector, or none.
const VXDRV_vxfs_map_entry* vxdrv_volume_map_lookup(const vxdrv_volume_extension* volume,
                                                    ULONG image_sector);

// ---- request routines, by device kind ---------------------------------------------

// Reads and writes of a volume: STATUS_INVALID_PARAMETER at once for a
// length of 0, a range that is unaligned, negative, overflowing or past
// the volume, STATUS_NO_SUCH_DEVICE once the volume is stopping; else
// queued for the volume's thread, STATUS_PENDING.
NTSTATUS vxdrv_volume_read_write(PDEVICE_OBJECT device, PIRP irp);
// Device control of a volume: the disk codes a file system asks, answered
// from the geometry fixed at mount; completed at once.
NTSTATUS vxdrv_volume_device_control(PDEVICE_OBJECT device, PIRP irp);
// Any other request of a volume: reads and writes as above, the rest
// completed with success and no data (the volume has no lower device).
NTSTATUS vxdrv_volume_dispatch_other(PDEVICE_OBJECT device, PIRP irp);
// Creates on a UNC reparse device: a name that is the prefix, or the prefix
// and a backslash and more, is reparsed to the volume's device; any other
// goes to the lower device.
NTSTATUS vxdrv_unc_create(PDEVICE_OBJECT device, PIRP irp);

// ---- the volume's machinery ------------------------------------------------------

// Maps `length` bytes at `offset` of the image (from `first_sector` on) onto
// raw transfers of the host disk, entry by entry. STATUS_NONEXISTENT_SECTOR
// for a sector outside every entry, STATUS_DEVICE_DATA_ERROR for a failed
// transfer; *information counts the bytes done before either.
NTSTATUS vxdrv_volume_io(vxdrv_volume_extension* volume, BOOLEAN read, PUCHAR buffer,
                         ULONG length, ULONG64 offset, ULONG first_sector,
                         ULONG_PTR* information);
// The volume's system thread; its context is the volume device.
void vxdrv_volume_thread(PVOID context);
// The UNC reparse device for the volume's mount name, attached over
// `\Device\Mup` when that exists. STATUS_SUCCESS or the creation's status.
NTSTATUS vxdrv_create_unc_filter(vxdrv_volume_extension* volume);
void vxdrv_delete_unc_filter(PDEVICE_OBJECT unc_device);
