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

// Slices queued that nobody has taken yet. Lock held.
ULONG untaken(const vxdrv_worker_pool& p) {
    ULONG n = 0;
    for (const vxdrv_crypt_job* at = p.head; at; at = at->next) n += at->slices - at->taken;
    return n;
}

// Takes up to `n` workers off the idle list, as a chain through next_idle
// for wake() to set once the lock is released; *taken counts them. Lock held.
vxdrv_worker* take_idle(vxdrv_worker_pool& p, ULONG n, ULONG* taken) {
    vxdrv_worker* first = nullptr;
    *taken = 0;
    for (; n != 0 && p.idle; --n) {
        vxdrv_worker* w = p.idle;
        p.idle = w->next_idle;
        w->idle = 0;
        w->next_idle = first;
        first = w;
        --p.idle_count;
        ++*taken;
    }
    return first;
}

// See vxdrv_free_helpers. Lock held.
ULONG free_helpers(const vxdrv_worker_pool& p) {
    const ULONG processors = static_cast<ULONG>(KeNumberProcessors);
    const ULONG held = p.submitters + (p.count - p.idle_count) + 1;
    return held >= processors ? 0 : std::min(p.idle_count, processors - held);
}

void wake(vxdrv_worker* chain) {
    while (chain) {
        vxdrv_worker* next = chain->next_idle;
        KeSetEvent(&chain->wake, IO_NO_INCREMENT, FALSE);
        chain = next;
    }
}

// Counts the end of a slice; true when it was the job's last. `left` is
// read without the lock by a spinning submitter, so it is stored with
// release and everything the slice wrote is seen with it. Lock held.
bool end_slice_locked(vxdrv_crypt_job* job, ULONG status) {
    if (status != 0 && job->status == 0) job->status = status;
    const ULONG left = job->left - 1;
    WriteULongRelease(&job->left, left);
    return left == 0;
}

void worker_main(PVOID context) {
    vxdrv_worker_pool& p = pool();
    auto* self = static_cast<vxdrv_worker*>(context);
    for (;;) {
        vxdrv_crypt_job* job = nullptr;
        ULONG slice = 0;
        vxdrv_worker* helpers = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&p.lock, &irql);
        const ULONG stopping = p.stopping;
        bool got = false;
        if (!stopping) {
            // The worker the submitter woke wakes the others the job was
            // planned for, as far as they are still free and the queued
            // slices can keep them busy, before it takes one itself.
            vxdrv_crypt_job* head = p.head;
            if (head && head->wake_more != 0) {
                const ULONG waiting = untaken(p);
                ULONG woken = 0;
                if (waiting > 1)
                    helpers = take_idle(
                        p, std::min({head->wake_more, waiting - 1, free_helpers(p) + 1}), &woken);
                head->wake_more = 0;
            }
            got = !helpers && take_slice(p, job, &slice);
            if (!got && !helpers && !self->idle) {
                self->idle = 1;
                self->next_idle = p.idle;
                p.idle = self;
                ++p.idle_count;
            }
        }
        KeReleaseSpinLock(&p.lock, irql);
        if (stopping) break;
        if (helpers) {
            wake(helpers);
            continue;
        }
        if (!got) {
            KeWaitForSingleObject(&self->wake, Executive, KernelMode, FALSE, nullptr);
            continue;
        }
        const ULONG status = job->crypt(job, slice);
        KeAcquireSpinLock(&p.lock, &irql);
        // Read before `left` reaches 0: a submitter still watching may
        // return, and its job be gone, the moment it sees that.
        const ULONG watched = job->waiting;
        const bool last = end_slice_locked(job, status) && !watched;
        KeReleaseSpinLock(&p.lock, irql);
        if (!last) continue;
        if (job->done)
            job->done(job);
        else
            KeSetEvent(&job->ended, IO_NO_INCREMENT, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

ULONG run_slice(vxdrv_crypt_job* job, ULONG slice) {
    auto* sliced = CONTAINING_RECORD(job, vxdrv_sliced_job, job);
    ULONG from = 0, n = 0;
    vxdrv_slice_span(job, slice, sliced->sectors, &from, &n);
    return sliced->routine(sliced->context, from, n);
}

// Sets up the pool's fields of the job and, with workers, queues it and
// takes one idle worker to wake for a job of several slices (that worker
// wakes the rest it was planned for). Lock held.
vxdrv_worker* enqueue(vxdrv_worker_pool& p, vxdrv_crypt_job* job) {
    job->taken = 0;
    job->left = job->slices;
    job->status = 0;
    job->waiting = 1;
    job->wake_more = 0;
    job->next = nullptr;
    if (p.count == 0) return nullptr;
    (p.tail ? p.tail->next : p.head) = job;
    p.tail = job;
    if (job->slices < 2) return nullptr;
    ULONG woken = 0;
    vxdrv_worker* helper = take_idle(p, 1, &woken);
    job->wake_more = job->helpers > woken ? job->helpers - woken : 0;
    return helper;
}

// Takes slices of the queued job, the first (`slice`) already taken when
// `got`, until none is left; true when the job has ended here. Once it has
// no slice to take the submitter watches the job for a while before leaving
// its end to the worker on the last slice: waking a waiter costs more than
// a slice. Once a worker may end the job, the submitter touches it only
// under the lock or while `waiting` keeps that worker off it. The caller
// counted itself in `submitters`; this uncounts it.
bool help(vxdrv_worker_pool& p, vxdrv_crypt_job* job, bool got, ULONG slice) {
    KIRQL irql;
    bool ended = false;
    while (got) {
        const ULONG status = job->crypt(job, slice);
        KeAcquireSpinLock(&p.lock, &irql);
        ended = end_slice_locked(job, status);
        got = !ended && take_slice(p, job, &slice);
        if (ended) --p.submitters;
        KeReleaseSpinLock(&p.lock, irql);
        if (ended) return true;
    }
    for (ULONG i = 0; i < VXDRV_TAIL_SPINS && !ended; ++i) {
        ended = ReadULongAcquire(&job->left) == 0;
        YieldProcessor();
    }
    KeAcquireSpinLock(&p.lock, &irql);
    --p.submitters;
    // Once `left` is 0 the job is this thread's alone: no worker touches it.
    if (!ended) {
        ended = job->left == 0;
        job->waiting = 0;
    }
    KeReleaseSpinLock(&p.lock, irql);
    return ended;
}

// A job its submitter waits for: no done routine, the end an event.
void waited_for(vxdrv_crypt_job* job) {
    job->done = nullptr;
    KeInitializeEvent(&job->ended, NotificationEvent, FALSE);
}

// Fills the sliced job; with the pool, plans it over slices of `routine`
// and returns true (`queued`), else the caller runs it whole.
bool plan_sliced(vxdrv_sliced_job* sliced, ULONG sectors, vxdrv_sector_routine routine,
                 void* context) {
    *sliced = vxdrv_sliced_job{};
    sliced->sectors = sectors;
    sliced->routine = routine;
    sliced->context = context;
    sliced->queued = vxdrv_pooled(sectors);
    if (!sliced->queued) return false;
    vxdrv_plan_job(&sliced->job, sectors);
    sliced->job.crypt = run_slice;
    return true;
}

// Queues the job and takes its first slice in one go, then helps.
bool submit_and_help(vxdrv_crypt_job* job) {
    vxdrv_worker_pool& p = pool();
    ULONG slice = 0;
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    ++p.submitters;
    vxdrv_worker* helper = enqueue(p, job);
    const bool got = take_slice(p, job, &slice);
    KeReleaseSpinLock(&p.lock, irql);
    wake(helper);
    return help(p, job, got, slice);
}

}  // namespace

void vxdrv_start_workers() {
    vxdrv_worker_pool& p = pool();
    KeInitializeSpinLock(&p.lock);
    p.head = p.tail = nullptr;
    p.idle = nullptr;
    p.idle_count = 0;
    p.submitters = 0;
    p.stopping = 0;
    p.count = 0;
    const ULONG wanted =
        std::clamp<ULONG>(static_cast<ULONG>(KeNumberProcessors), 1, VXDRV_MAX_WORKERS);
    for (ULONG i = 0; i < wanted; ++i) {
        vxdrv_worker& w = p.workers[p.count];
        KeInitializeEvent(&w.wake, SynchronizationEvent, FALSE);
        w.next_idle = nullptr;
        w.idle = 0;
        w.thread = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&w.thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                             nullptr, worker_main, &w)))
            break;
        ++p.count;
    }
}

void vxdrv_stop_workers() {
    vxdrv_worker_pool& p = pool();
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    p.stopping = 1;
    p.idle = nullptr;
    p.idle_count = 0;
    KeReleaseSpinLock(&p.lock, irql);
    for (ULONG i = 0; i < p.count; ++i) KeSetEvent(&p.workers[i].wake, IO_NO_INCREMENT, FALSE);
    for (ULONG i = 0; i < p.count; ++i) {
        vxdrv_worker& w = p.workers[i];
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(w.thread, SYNCHRONIZE, *PsThreadType,
                                                 KernelMode, &thread, nullptr))) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
        ZwClose(w.thread);
        w.thread = nullptr;
    }
    p.count = 0;
}

ULONG vxdrv_worker_count() { return pool().count; }

ULONG vxdrv_idle_worker_count() {
    vxdrv_worker_pool& p = pool();
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    const ULONG idle = p.idle_count;
    KeReleaseSpinLock(&p.lock, irql);
    return idle;
}

ULONG vxdrv_free_helpers() {
    vxdrv_worker_pool& p = pool();
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    const ULONG helpers = free_helpers(p);
    KeReleaseSpinLock(&p.lock, irql);
    return helpers;
}

BOOLEAN vxdrv_pooled(ULONG sectors) {
    return sectors >= VXDRV_POOL_MIN_SECTORS && vxdrv_worker_count() != 0 ? TRUE : FALSE;
}

void vxdrv_plan_job(vxdrv_crypt_job* job, ULONG sectors) {
    const ULONG helpers = vxdrv_pooled(sectors) ? vxdrv_free_helpers() : 0;
    ULONG slices = 1;
    if (helpers != 0)
        slices = std::min((helpers + 1) * VXDRV_SLICES_PER_THREAD, sectors / VXDRV_SLICE_GRANULE);
    job->helpers = slices > 1 ? helpers : 0;
    ULONG per = (sectors + slices - 1) / slices;
    if (slices > 1) per = (per + VXDRV_SLICE_GRANULE - 1) / VXDRV_SLICE_GRANULE * VXDRV_SLICE_GRANULE;
    job->slice_sectors = per;
    job->slices = per == 0 ? 1 : (sectors + per - 1) / per;
}

void vxdrv_queue_job(vxdrv_crypt_job* job) {
    vxdrv_worker_pool& p = pool();
    waited_for(job);
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    vxdrv_worker* helper = enqueue(p, job);
    KeReleaseSpinLock(&p.lock, irql);
    wake(helper);
}

ULONG vxdrv_finish_job(vxdrv_crypt_job* job) {
    vxdrv_worker_pool& p = pool();
    ULONG slice = 0;
    KIRQL irql;
    KeAcquireSpinLock(&p.lock, &irql);
    ++p.submitters;
    const bool got = take_slice(p, job, &slice);
    KeReleaseSpinLock(&p.lock, irql);
    if (!help(p, job, got, slice))
        KeWaitForSingleObject(&job->ended, Executive, KernelMode, FALSE, nullptr);
    return job->status;
}

ULONG vxdrv_run_job(vxdrv_crypt_job* job) {
    waited_for(job);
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
    vxdrv_sliced_job sliced;
    if (!plan_sliced(&sliced, sectors, routine, context)) return routine(context, 0, sectors);
    return vxdrv_run_job(&sliced.job);
}

void vxdrv_queue_sliced(vxdrv_sliced_job* sliced, ULONG sectors, vxdrv_sector_routine routine,
                        void* context) {
    if (plan_sliced(sliced, sectors, routine, context)) vxdrv_queue_job(&sliced->job);
}

ULONG vxdrv_finish_sliced(vxdrv_sliced_job* sliced) {
    if (!sliced->queued) return sliced->routine(sliced->context, 0, sliced->sectors);
    return vxdrv_finish_job(&sliced->job);
}

BOOLEAN vxdrv_start_job(vxdrv_crypt_job* job) { return submit_and_help(job) ? TRUE : FALSE; }
