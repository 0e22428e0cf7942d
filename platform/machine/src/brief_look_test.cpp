// A brief look gives way between its tries: a thread it woke may wait for
// the very processor the looker spins on.

#include "machine/brief_look.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Pins a looker and the thread it wakes to one processor and counts how often the answer arrives
// during look_briefly. With both on the same processor the answerer can run only when the looker
// gives way, so a look that spun without yielding would mostly miss it.
bool pin_to(int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

TEST(BriefLook, AThreadWokenOnTheLookersProcessorAnswersWithinTheLook) {
    if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "no looks on fewer than four processors";
    const int processor = sched_getcpu();
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    ASSERT_TRUE(pin_to(processor));
    int seen = 0;
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        std::mutex mutex;
        std::condition_variable wake;
        bool go = false;
        std::atomic<bool> answered{false}, asleep{false};
        std::thread answerer([&] {
            pin_to(processor);
            std::unique_lock lock(mutex);
            // Set with the mutex held: the looker can take the mutex, and set go, only once the
            // wait has released it, so the answerer really has to be woken.
            asleep = true;
            wake.wait(lock, [&] { return go; });
            answered = true;
        });
        while (!asleep) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // in its wait by now
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        wake.notify_one();
        if (machine::look_briefly([&] { return answered.load(); })) ++seen;
        answerer.join();
    }
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    // At least 15 of 20 rounds must succeed; the slack allows for a busy machine.
    EXPECT_GE(seen, rounds * 3 / 4) << "answers seen within the look";
}

}  // namespace
