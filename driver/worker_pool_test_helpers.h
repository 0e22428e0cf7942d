#pragma once
// Test helpers for the crypt workers: waiting until every worker is parked,
// and holding every processor the pool could hand a job to, so that what a
// test plans or sends next does not depend on timing.

#include <atomic>
#include <memory>
#include <thread>

#include "pnp_test_helpers.h"
#include "worker_pool.h"

namespace pool_test {

// True once every worker waits for work, so the next plan sees them all idle.
inline bool all_workers_idle() {
    return pnp_test::eventually(
        [] { return vxdrv_idle_worker_count() == vxdrv_worker_count(); });
}

// A large job, planned when made, whose submitter (a system thread) and
// helpers each stay in their first slice until the hold ends: while it
// holds them the pool has no helper to hand another job.
class PoolHold {
public:
    PoolHold() {
        vxdrv_plan_job(&hold_.job, 64 * VXDRV_POOL_MIN_SECTORS);
        hold_.job.crypt = [](vxdrv_crypt_job* job, ULONG) -> ULONG {
            auto* hold = CONTAINING_RECORD(job, Hold, job);
            ++hold->entered;
            while (!hold->released) std::this_thread::yield();
            return 0;
        };
        threads_ = hold_.job.helpers + 1;
        call_ = std::make_unique<pnp_test::ThreadCall>(
            [this] { return static_cast<NTSTATUS>(vxdrv_run_job(&hold_.job)); });
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    ~PoolHold() {
        hold_.released = true;
        pnp_test::eventually([this] { return !call_->started() || call_->done(); });
    }

    // True once the submitter and every helper it was planned with are in a slice.
    bool holding() const {
        return call_->started() &&
               pnp_test::eventually([this] { return hold_.entered.load() >= threads_; });
    }
    ULONG threads() const { return threads_; }

private:
    struct Hold {
        vxdrv_crypt_job job{};
        std::atomic<ULONG> entered{0};
        std::atomic<bool> released{false};
    } hold_;
    ULONG threads_ = 0;
    std::unique_ptr<pnp_test::ThreadCall> call_;
};

}  // namespace pool_test
