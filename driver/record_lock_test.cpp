// The per-disk record mutex: held only by the thread that took it, refused
// without waiting to another thread, and the chain functions' check.

#include "record_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/driver_fixture.h"

namespace {

class driver_diskstate_lock : public DriverFixture {};

TEST_F(driver_diskstate_lock, held_by_its_taker_only_and_refused_to_others_at_once) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(vxdrv_record_lock_held(disk), 0u);

    // Taken twice by this thread: the try raises the recursion count to 2 and the one release
    // brings it back to 1, so the next check still reads 1. The mutex is free again only after the
    // second release, further down.
    vxdrv_lock_record(disk);
    EXPECT_EQ(vxdrv_try_lock_record(disk), 0u);  // again, by its owner
    vxdrv_unlock_record(disk);
    EXPECT_EQ(vxdrv_record_lock_held(disk), 1u);

    // Both start at the opposite of what is expected, so the results must come from the other
    // thread's calls.
    ULONG other_try = 0, other_held = 1;
    std::thread([&] {
        other_try = vxdrv_try_lock_record(disk);
        other_held = vxdrv_record_lock_held(disk);
    }).join();
    EXPECT_EQ(other_try, 0xE0020016u);
    EXPECT_EQ(other_held, 0u);

    vxdrv_unlock_record(disk);
    EXPECT_EQ(vxdrv_record_lock_held(disk), 0u);
    std::thread([&] {
        vxdrv_record_guard guard(disk);
        other_held = vxdrv_record_lock_held(disk);
    }).join();
    EXPECT_EQ(other_held, 1u);
    // Succeeds because the guard's destructor released the mutex in its own thread before the join
    // returned.
    EXPECT_EQ(vxdrv_try_lock_record(disk), 0u);
    vxdrv_unlock_record(disk);
}

TEST_F(driver_diskstate_lock, the_check_stops_the_system_when_it_is_not_held) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    {
        vxdrv_record_guard guard(disk);
        vxdrv_assert_record_locked(disk);
    }
    // The guard's scope has ended, so the mutex is free and the bug check arrives here as an
    // exception.
    EXPECT_THROW(vxdrv_assert_record_locked(disk), nt::HaltUnwind);
    EXPECT_EQ(take_bug_check(), THREAD_NOT_MUTEX_OWNER);
}

}  // namespace
