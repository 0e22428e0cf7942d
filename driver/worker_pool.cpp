// The crypt workers and their queue of jobs. Every slice is taken and every
// end of a slice counted under the pool's spin lock, so exactly one thread
// sees a job's last slice end and only that thread touches the job after.

#include "worker_pool.h"

#include <algorithm>

#include "vaultrix.h"

namespace {

vxdrv_worker_pool& pool() { return vxdrv_globals.workers; }

// Takes the job out of the queue once its last slice is taken; a job that
// was never queued is left alone. Lock held.
void unlink(vxdrv_worker_pool& p, vxdrv_crypt_job* job) {
    vxdrv_crypt_job* before = nullptr;
    for (vxdrv_crypt_job* at = p.head; at; before = at, at = at->next) {
        if (at != job) continue;
        (before ? before->next : p.head) = job->next;
        if (p.tail == job) p.tail = before;
        job->next = nullptr;
        if (!p.head) KeClearEvent(&p.work);
        return;
    }
}

// The next slice of `job`, or of the first queued job when `job` is none.
// Lock held.
bool take_slice(vxdrv_worker_pool& p, vxdrv_crypt_job*& job, ULONG* slice) {
    if (!job) job = p.head;
    if (!job || job->taken == job->slices) return false;
    *slice = job->taken++;
    if (job->taken == job->slices) unlink(p, job);
    return true;
}

// Counts the end of a slice. Lock held.
bool end_slice_locked(vxdrv_crypt_job* job, ULONG status) {
    if (status != 0 && job->status == 0) job->status = status;
    return --job->left == 0;
}

// True when this was the job's last slice to end.
bool end_slice(vxdrv_worker_pool& p, vxdrv_crypt_job* job, ULONG status) {
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    const bool last = end_slice_locked(job, status);
    KeReleaseSpinLock(&p.lock, irql);
    return last;
}

void worker_main(PVOID) {
    vxdrv_worker_pool& p = pool();
    for (;;) {
        vxdrv_crypt_job* job = nullptr;
        ULONG slice = 0;
        KIRQL irql;
        KeAcquireSpinLock(&p.lock, &irql);
        const ULONG stopping = p.stopping;
        const bool got = !stopping && take_slice(p, job, &slice);
        KeReleaseSpinLock(&p.lock, irql);
        if (stopping) break;
        if (!got) {
            KeWaitForSingleObject(&p.work, Executive, KernelMode, FALSE, nullptr);
            continue;
        }
        if (!end_slice(p, job, job->crypt(job, slice))) continue;
        if (job->done)
            job->done(job);
        else
            KeSetEvent(&job->ended, IO_NO_INCREMENT, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

struct sliced_job {
    vxdrv_crypt_job job;
    ULONG sectors;
    vxdrv_sector_routine routine;
    void* context;
};

ULONG run_slice(vxdrv_crypt_job* job, ULONG slice) {
    auto* sliced = CONTAINING_RECORD(job, sliced_job, job);
    ULONG from = 0, n = 0;
    vxdrv_slice_span(job, slice, sliced->sectors, &from, &n);
    return sliced->routine(sliced->context, from, n);
}

// Queues the job for the workers and takes slices of it until none is
// left; true when the submitter ended the last one. Once a worker may end
// the job, the submitter looks at it only under the lock and while it
// holds a slice not yet ended, so the job cannot be gone under it.
bool submit_and_help(vxdrv_crypt_job* job) {
    vxdrv_worker_pool& p = pool();
    job->taken = 0;
    job->left = job->slices;
    job->status = 0;
    job->next = nullptr;
    ULONG slice = 0;
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    if (job->slices > 1 && p.count != 0) {
        (p.tail ? p.tail->next : p.head) = job;
        p.tail = job;
        KeSetEvent(&p.work, IO_NO_INCREMENT, FALSE);
    }
    bool got = take_slice(p, job, &slice);
    KeReleaseSpinLock(&p.lock, irql);
    while (got) {
        const ULONG status = job->crypt(job, slice);
        KeAcquireSpinLock(&p.lock, &irql);
        const bool last = end_slice_locked(job, status);
        got = !last && take_slice(p, job, &slice);
        KeReleaseSpinLock(&p.lock, irql);
        if (last) return true;
    }
    return false;
}

}  // namespace

void vxdrv_start_workers() {
    vxdrv_worker_pool& p = pool();
    KeInitializeSpinLock(&p.lock);
    KeInitializeEvent(&p.work, NotificationEvent, FALSE);
    p.head = p.tail = nullptr;
    p.stopping = 0;
    p.count = 0;
    const ULONG wanted =
        std::clamp<ULONG>(static_cast<ULONG>(KeNumberProcessors), 1, VXDRV_MAX_WORKERS);
    for (ULONG i = 0; i < wanted; ++i) {
        HANDLE thread = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                             nullptr, worker_main, nullptr)))
            break;
        p.threads[p.count++] = thread;
    }
}

void vxdrv_stop_workers() {
    vxdrv_worker_pool& p = pool();
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    p.stopping = 1;
    KeSetEvent(&p.work, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&p.lock, irql);
    for (ULONG i = 0; i < p.count; ++i) {
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(p.threads[i], SYNCHRONIZE, *PsThreadType,
                                                 KernelMode, &thread, nullptr))) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
        ZwClose(p.threads[i]);
        p.threads[i] = nullptr;
    }
    p.count = 0;
}

ULONG vxdrv_worker_count() { return pool().count; }

void vxdrv_plan_job(vxdrv_crypt_job* job, ULONG sectors) {
    const ULONG workers = vxdrv_worker_count();
    ULONG slices = 1;
    if (sectors >= VXDRV_POOL_MIN_SECTORS && workers != 0)
        slices = std::min((workers + 1) * VXDRV_SLICES_PER_THREAD, sectors / VXDRV_SLICE_GRANULE);
    ULONG per = (sectors + slices - 1) / slices;
    if (slices > 1) per = (per + VXDRV_SLICE_GRANULE - 1) / VXDRV_SLICE_GRANULE * VXDRV_SLICE_GRANULE;
    job->slice_sectors = per;
    job->slices = per == 0 ? 1 : (sectors + per - 1) / per;
}

ULONG vxdrv_run_job(vxdrv_crypt_job* job) {
    job->done = nullptr;
    KeInitializeEvent(&job->ended, NotificationEvent, FALSE);
    if (!submit_and_help(job))
        KeWaitForSingleObject(&job->ended, Executive, KernelMode, FALSE, nullptr);
    return job->status;
}

void vxdrv_slice_span(const vxdrv_crypt_job* job, ULONG slice, ULONG sectors, ULONG* from,
                      ULONG* n) {
    *from = slice * job->slice_sectors;
    *n = std::min(job->slice_sectors, sectors - *from);
}

ULONG vxdrv_run_sliced(ULONG sectors, vxdrv_sector_routine routine, void* context) {
    sliced_job sliced{};
    sliced.sectors = sectors;
    sliced.routine = routine;
    sliced.context = context;
    vxdrv_plan_job(&sliced.job, sectors);
    if (sliced.job.slices == 1) return routine(context, 0, sectors);
    sliced.job.crypt = run_slice;
    return vxdrv_run_job(&sliced.job);
}

BOOLEAN vxdrv_start_job(vxdrv_crypt_job* job) { return submit_and_help(job) ? TRUE : FALSE; }
