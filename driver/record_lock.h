#pragma once
// The per-disk record mutex: one holder at a time for the disk's chained
// records (information record and power-fail checksums), which all work in
// the disk's one scratch sector. Callers take it around a whole operation
// (a conversion step or recovery, the start sequence, the information
// commands, the partition clear); the chain functions never take it and
// bug-check when it is not held. PASSIVE_LEVEL only; never taken under a spin
// lock. Recursive for its owner, released as often as taken.

#include "nt/ntddk.h"
#include "vaultrix.h"

// Called once when the filter is made (vxdrv_add_device).
void vxdrv_init_record_lock(vxdrv_device_extension* disk);

// Waits until the calling thread holds it.
void vxdrv_lock_record(vxdrv_device_extension* disk);
// Takes it without waiting: 0, or 0xe0020016 when another thread holds it.
ULONG vxdrv_try_lock_record(vxdrv_device_extension* disk);
void vxdrv_unlock_record(vxdrv_device_extension* disk);

// 1 when the calling thread holds it.
ULONG vxdrv_record_lock_held(const vxdrv_device_extension* disk);
// THREAD_NOT_MUTEX_OWNER (parameter 1 the mutex) when the calling thread does
// not hold it.
void vxdrv_assert_record_locked(const vxdrv_device_extension* disk);

// Holds the disk's record mutex for a scope (waiting for it).
class vxdrv_record_guard {
public:
    explicit vxdrv_record_guard(vxdrv_device_extension* disk) : disk_(disk) {
        vxdrv_lock_record(disk_);
    }
    ~vxdrv_record_guard() { vxdrv_unlock_record(disk_); }
    vxdrv_record_guard(const vxdrv_record_guard&) = delete;
    vxdrv_record_guard& operator=(const vxdrv_record_guard&) = delete;

private:
    vxdrv_device_extension* disk_;
};
