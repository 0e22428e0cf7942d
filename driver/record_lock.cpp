// The per-disk record mutex over the kernel layer's KMUTEX.

#include "record_lock.h"

void vxdrv_init_record_lock(vxdrv_device_extension* disk) {
    KeInitializeMutex(&disk->record_mutex, 0);
}

void vxdrv_lock_record(vxdrv_device_extension* disk) {
    KeWaitForSingleObject(&disk->record_mutex, Executive, KernelMode, FALSE, nullptr);
}

ULONG vxdrv_try_lock_record(vxdrv_device_extension* disk) {
    LARGE_INTEGER now{};
    NTSTATUS status =
        KeWaitForSingleObject(&disk->record_mutex, Executive, KernelMode, FALSE, &now);
    return status == STATUS_SUCCESS ? 0 : VXDRV_STATUS_BUSY;
}

void vxdrv_unlock_record(vxdrv_device_extension* disk) {
    KeReleaseMutex(&disk->record_mutex, FALSE);
}

// Asked through the mutex itself, so nothing reads its fields while another
// thread may change them: a try-acquire succeeds for a free mutex or its
// owner, and only the owner finds it taken more than once.
ULONG vxdrv_record_lock_held(const vxdrv_device_extension* disk) {
    auto* mutex = const_cast<KMUTEX*>(&disk->record_mutex);
    LARGE_INTEGER now{};
    if (KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS)
        return 0;
    ULONG held_before = mutex->RecursionCount > 1;
    KeReleaseMutex(mutex, FALSE);
    return held_before;
}

void vxdrv_assert_record_locked(const vxdrv_device_extension* disk) {
    if (!vxdrv_record_lock_held(disk))
        KeBugCheckEx(THREAD_NOT_MUTEX_OWNER, reinterpret_cast<ULONG_PTR>(&disk->record_mutex), 0,
                     0, 0);
}
