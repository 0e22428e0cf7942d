#pragma once
// The driver's crypt workers: one system thread per processor, started by
// DriverEntry and stopped by the unload routine (a halt ends them too). A
// job is cut into slices that the workers and the submitting thread take in
// turn, so a large transfer is crypted on several cores while the
// submitter never waits for a worker to wake up; small transfers never
// reach the pool. A job is handed only to workers that are idle and only
// to as many as there are processors no other crypt holds: on a busy
// machine (several large transfers crypted at once) each is crypted on its
// own thread, as a hand-off there only adds a wake and a wait. Waking a
// thread costs its waker a system call or more, so the submitter wakes one
// idle worker and that worker wakes the others the job was planned for.

#include "nt/ntddk.h"

inline constexpr ULONG VXDRV_MAX_WORKERS = 32;
// Transfers below this many sectors (2 MiB) stay on their own thread: one
// core decrypts 1 MiB in about 45 us and encrypts it in about 60, while
// waking the workers for it costs as much (each wake takes its waker several
// microseconds, and a job wakes up to one worker per processor, one after
// the other), so below it the workers cost more than they save
// (bench/README.md).
inline constexpr ULONG VXDRV_POOL_MIN_SECTORS = 4096;
// Slices are whole groups of this many sectors, the widest group the
// algorithm module crypts side by side.
inline constexpr ULONG VXDRV_SLICE_GRANULE = 16;
inline constexpr ULONG VXDRV_SLICES_PER_THREAD = 4;
// Pauses (YieldProcessor) a submitter with no slice left to take watches
// its job before it leaves the end to a worker, about as long as a worker
// takes for a slice of a large job.
inline constexpr ULONG VXDRV_TAIL_SPINS = 1000;

struct vxdrv_crypt_job;
// Crypts slice `slice` of the job; 0 or the failing status.
using vxdrv_slice_routine = ULONG (*)(vxdrv_crypt_job* job, ULONG slice);
// Ends a job started with vxdrv_start_job on the worker that finished its
// last slice (the submitter had already gone on). PASSIVE_LEVEL.
using vxdrv_job_done_routine = void (*)(vxdrv_crypt_job* job);

// Lives in the submitter's record until the job has ended. The submitter
// sets the first five fields (vxdrv_plan_job the last three); the rest are
// the pool's, under its lock.
struct vxdrv_crypt_job {
    vxdrv_slice_routine crypt;
    vxdrv_job_done_routine done;
    ULONG slices;
    ULONG slice_sectors;  // sectors per slice, the last one may be shorter
    ULONG helpers;        // workers the job was planned for
    ULONG wake_more;      // of those, still to be woken by the first one woken
    ULONG taken;
    ULONG left;    // slices not yet crypted
    ULONG status;  // the first failing slice's status, else 0
    // Set while the submitter still watches `left` and will end the job
    // itself; the worker that ends the last slice then leaves it alone.
    ULONG waiting;
    KEVENT ended;  // set by the worker that ends a waited-for job
    vxdrv_crypt_job* next;
};

struct vxdrv_worker {
    KEVENT wake;  // synchronization event: work was queued, or the pool stops
    HANDLE thread;
    vxdrv_worker* next_idle;
    ULONG idle;  // on the pool's idle list
};

struct vxdrv_worker_pool {
    KSPIN_LOCK lock;
    vxdrv_crypt_job* head;
    vxdrv_crypt_job* tail;
    vxdrv_worker* idle;  // workers waiting on their wake event
    ULONG idle_count;
    // Threads inside a job: its submitter, from the submission until it
    // goes on (whether or not the job was cut into slices).
    ULONG submitters;
    ULONG stopping;
    ULONG count;
    vxdrv_worker workers[VXDRV_MAX_WORKERS];
};

// One worker per processor (KeNumberProcessors, at most 32). A worker that
// cannot be started is simply missing: with none every job runs on its
// submitter. PASSIVE_LEVEL, from DriverEntry.
void vxdrv_start_workers();
// Asks every worker to end and waits until each has; the queue is empty by
// then (nothing submits during unload). PASSIVE_LEVEL.
void vxdrv_stop_workers();
ULONG vxdrv_worker_count();
// Workers waiting for work right now.
ULONG vxdrv_idle_worker_count();

// The workers a job submitted now could be handed: idle ones, and no more
// than the processors left when every submitter inside a job and every
// worker not idle holds one, the new job's submitter included.
ULONG vxdrv_free_helpers();

// Cuts `sectors` into slices for the pool: one slice below
// VXDRV_POOL_MIN_SECTORS or when vxdrv_free_helpers() is 0, else up to
// VXDRV_SLICES_PER_THREAD for each of those helpers and for the submitter,
// each a multiple of VXDRV_SLICE_GRANULE sectors. Several small slices per
// thread keep a thread that is held up from holding back much of the job.
// Sets job->slices, job->slice_sectors and job->helpers.
void vxdrv_plan_job(vxdrv_crypt_job* job, ULONG sectors);
// TRUE when a transfer of `sectors` is the pool's: VXDRV_POOL_MIN_SECTORS
// or more, with workers. Such a transfer goes through vxdrv_run_job or
// vxdrv_start_job even as one slice, so the pool counts its submitter.
BOOLEAN vxdrv_pooled(ULONG sectors);

// Crypts every slice, the submitter taking slices along with the workers,
// and returns once all have ended: the first failing status, else 0. At or
// below APC_LEVEL (it may wait for a slice a worker is still on).
ULONG vxdrv_run_job(vxdrv_crypt_job* job);
// The sectors [*from, *from + *n) of slice `slice` of a job over `sectors`.
void vxdrv_slice_span(const vxdrv_crypt_job* job, ULONG slice, ULONG sectors, ULONG* from,
                      ULONG* n);

// Queues the job for the workers and returns at once, so the submitter can
// wait for I/O while they crypt; vxdrv_finish_job then takes the slices
// still left, waits until all have ended and returns the first failing
// status, else 0. Every queued job must be finished, at or below APC_LEVEL.
void vxdrv_queue_job(vxdrv_crypt_job* job);
ULONG vxdrv_finish_job(vxdrv_crypt_job* job);

// Works on sectors [from, from + n) of the caller's data; 0 or the failing status.
using vxdrv_sector_routine = ULONG (*)(void* context, ULONG from, ULONG n);
// vxdrv_plan_job and vxdrv_run_job over sectors [0, sectors): `routine`
// once per slice, on the workers and the calling thread. At or below
// APC_LEVEL; the first failing status, else 0.
ULONG vxdrv_run_sliced(ULONG sectors, vxdrv_sector_routine routine, void* context);

// The same in two halves around other work of the caller's: the queue
// hands the slices to the workers (a transfer that is not the pool's is
// left whole for the finish), the finish crypts what is left on the
// calling thread and waits. The record lives until the finish returns.
struct vxdrv_sliced_job {
    vxdrv_crypt_job job;
    ULONG sectors;
    vxdrv_sector_routine routine;
    void* context;
    BOOLEAN queued;
};
void vxdrv_queue_sliced(vxdrv_sliced_job* sliced, ULONG sectors, vxdrv_sector_routine routine,
                        void* context);
ULONG vxdrv_finish_sliced(vxdrv_sliced_job* sliced);

// The same without waiting, at or below DISPATCH_LEVEL: TRUE when the
// submitter ended the last slice itself (job->status is then final and
// `done` is not called), FALSE when a worker will end it and call
// job->done, after which the job is the done routine's.
BOOLEAN vxdrv_start_job(vxdrv_crypt_job* job);
