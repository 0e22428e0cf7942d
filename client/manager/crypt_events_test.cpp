// The crypt events: names by version, the pause handshake with a worker in
// another process, the bounded pause, stopping an owned worker, the progress
// sink and what it stores in the crypt slots (through a device that keeps
// slots as the driver does), pulses, the per-process deactivate-complete
// handle, and an unprivileged process that may only wait.

#include "vxlx/crypt_events.h"

#include "support/call_outcome.h"
#include "support/child_process.h"
#include "support/fork_signal.h"
#include "support/slot_device.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_protocol.h"
#include "vxlx/error.h"
#include "win32/clock.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/sync.h"
#include "win32/time.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Shared by the whole test process, so a test that checks the count sets it to zero first.
std::atomic<int> state_reads{0};
// Writes just two of the 26 bytes. publish_drive_states hands over a zeroed array, so the other
// letters reach the slot as zeros.
void counted_states(VXLX_host&, std::span<std::uint8_t, 26> states) {
    ++state_reads;
    states[0] = 0x82;  // c: not encrypted
    states[1] = 0xC3;  // d: fully encrypted
}
// Throws before anything can be stored, which drives publish_drive_states into its catch block.
void failing_states(VXLX_host&, std::span<std::uint8_t, 26>) { VXLX_throw(0xE0020018); }

// The zero timeout makes this a poll. The events are manual reset, so a successful wait does not
// consume the signal and the check can be repeated.
bool is_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A one-byte signal between processes; a receiver waits at most 30 s.
using Signal = test_support::ForkSignal;

int wait_child(pid_t child) { return exit_code_within(child); }

// The user id must go last: once root is given up, the process may no longer change its groups.
// The call fails when the test does not run as root.
bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Fake time whose sleeps are recorded and take a little real time, so that
// another process can act while a poll loop runs.
class PollClock : public win32::Clock {
public:
    // FILETIME counts 100 ns units, 10000 to the millisecond, so both clocks move together: tick 3
    // is 30000 units past the epoch.
    std::uint64_t now_filetime() override { return win32::filetime_unix_epoch + tick_ms() * 10000; }
    std::uint64_t tick_ms() override { return ticks_.load(); }
    // The lock covers just the list, so sleeps() is not held up by the real delay. A 100 ms poll
    // costs about 2 ms of real time, so another process that takes 100 real ms is polled at most
    // about 50 times, or 5000 fake ms.
    void sleep(DWORD ms) override {
        {
            const std::lock_guard lock(mutex_);
            sleeps_.push_back(ms);
        }
        ticks_ += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<DWORD> sleeps() {
        const std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    // Atomic because tick_ms() reads it without the mutex. After a fork each process advances its
    // own copy.
    std::atomic<std::uint64_t> ticks_{0};
    std::mutex mutex_;
    std::vector<DWORD> sleeps_;
};

// The seconds value has four different bytes, so a stored copy shows its byte order.
const VXLX_crypt_progress progress_record{3, 'd', 1, 42, 0x01020304};

TEST(CryptEvents, NamesCarryGlobalFromMajorVersionFive) {
    TempMachine machine;
    EXPECT_EQ(VXLX_crypt_events::event_name(u"Vaultrix.CryptPauseEvent"), u"Global\\Vaultrix.CryptPauseEvent");
    // Version 5.0 is the lowest that gets the prefix, and 4.0 below falls under the limit.
    machine.reload("[machine]\nVersion = 5.0\n");
    EXPECT_EQ(VXLX_crypt_events::event_name(u"Vaultrix.CryptSyncEvent"), u"Global\\Vaultrix.CryptSyncEvent");
    machine.reload("[machine]\nVersion = 4.0\n");
    EXPECT_EQ(VXLX_crypt_events::event_name(u"Vaultrix.CryptSyncEvent"), u"Vaultrix.CryptSyncEvent");
    HostDouble host;
    SlotDevice device;
    const VXLX_crypt_events events(host, nullptr, device);
    // Opening the literal name shows that the constructor went through event_name as well. It
    // works while the object is alive, because a named event goes away with its last handle.
    const HANDLE bare = OpenEventW(SYNCHRONIZE, FALSE, u"Vaultrix.CryptStartedEvent");
    EXPECT_NE(bare, nullptr);
    CloseHandle(bare);
}

TEST(CryptEvents, PauseWithoutAWorkerReturnsAtOnceAndResumeWakes) {
    TempMachine machine;
    win32::FakeClock clock;
    const win32::ScopedClock use(clock);
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, nullptr, device);
    ASSERT_NE(events.pause_event(), nullptr);
    events.pause_crypt_worker();
    EXPECT_TRUE(is_set(events.pause_event()));
    // With started clear, pause_crypt_worker returns before its poll loop, so no sleep has moved
    // the fake time.
    EXPECT_EQ(GetTickCount(), 0u);
    events.resume_crypt_worker();
    EXPECT_FALSE(is_set(events.pause_event()));
    EXPECT_TRUE(is_set(events.sync_event()));
}

// The worker runs in a forked child: it converts until the sink answers stop,
// takes a while, then clears sync. The pause must poll in 100 ms steps of the
// injected sleeper and return only after that.
TEST(CryptEvents, PauseWaitsForAWorkerInAnotherProcess) {
    TempMachine machine;
    PollClock clock;
    const win32::ScopedClock use(clock);
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, nullptr, device);
    // Made before the fork so that both processes hold the same signals.
    Signal ready, resetting, resumed;
    const pid_t child = ::fork();
    if (child == 0) {
        // The same names lead to the same events, so this second object stands for the worker's
        // process.
        VXLX_crypt_events worker(host, nullptr, device);
        // Started and sync must both be set before the parent pauses: without either one the pause
        // would return without waiting.
        SetEvent(worker.started_event());
        SetEvent(worker.sync_event());
        // Cleared before ready is sent, because a reset after that could wipe out the parent's
        // pause.
        ResetEvent(worker.pause_event());
        ready.send();
        DWORD answer = 0;
        // The count bounds the loop if no pause ever arrives; the child then leaves with code 2.
        for (int i = 0; i < 5000 && answer == 0; ++i)
            answer = worker.crypt_events_notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record, sizeof progress_record);
        // _exit skips the destructors and the test framework code inherited through the fork. Each
        // failed check has its own exit code, which the parent sees at the end.
        if (answer != VXLX_CRYPT_STOP) ::_exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sent before sync is cleared. A pause that waited properly therefore finds the signal
        // already there, while one that returned early does not.
        resetting.send();
        ResetEvent(worker.sync_event());
        if (!resumed.receive()) ::_exit(3);
        if (is_set(worker.pause_event())) ::_exit(4);
        if (!is_set(worker.sync_event())) ::_exit(5);
        ResetEvent(worker.started_event());
        ::_exit(0);
    }
    ASSERT_TRUE(ready.receive());
    events.pause_crypt_worker();
    EXPECT_TRUE(resetting.sent_already());
    EXPECT_FALSE(is_set(events.sync_event()));
    // A successful pause leaves the event set, which holds the worker off until
    // resume_crypt_worker clears it.
    EXPECT_TRUE(is_set(events.pause_event()));
    const std::vector<DWORD> sleeps = clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    // The child's 10 ms pacing sleeps go to its own copy of the clock, so this list holds the
    // parent's polls alone.
    for (const DWORD ms : sleeps) EXPECT_EQ(ms, 100u);
    events.resume_crypt_worker();
    resumed.send();
    EXPECT_EQ(wait_child(child), 0);
}

TEST(CryptEvents, PauseOfADeadWorkerIsBounded) {
    TempMachine machine;
    win32::FakeClock clock;
    const win32::ScopedClock use(clock);
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, nullptr, device);
    // A worker that died after setting started and sync.
    SetEvent(events.started_event());
    SetEvent(events.sync_event());
    EXPECT_EQ(thrown([&] { events.pause_crypt_worker(); }), VXLX_ERROR_CRYPT_BUSY);
    // The failed pause takes its request back before throwing, so a later conversion is not
    // stopped by it.
    EXPECT_FALSE(is_set(events.pause_event()));
    // Time starts at 0 and moves in 100 ms polls, so equality also needs a limit that is a
    // multiple of 100.
    EXPECT_EQ(GetTickCount(), VXLX_crypt_events::pause_limit_ms);
}

TEST(CryptEvents, StopJoinsTheWorkerAndTheSinkAnswersStop) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    auto events = std::make_unique<VXLX_crypt_events>(host, nullptr, device);
    // The worker needs the raw pointer: unique_ptr::reset stores null before it runs the
    // destructor, and the worker still uses the object while that destructor waits for it.
    VXLX_crypt_events* const object = events.get();
    std::atomic<DWORD> answer{0};
    const auto worker = [object, &answer] {
        while (WaitForSingleObject(object->sync_event(), INFINITE) == WAIT_OBJECT_0) {
            // stop_crypt_worker stores the flag before it sets sync, so a worker woken by the stop
            // finds the request here.
            if (object->stop_requested()) {
                answer = object->crypt_events_notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record,
                                                     sizeof progress_record);
                return;
            }
            ResetEvent(object->sync_event());
        }
    };
    events->start_worker(worker);
    EXPECT_TRUE(events->has_worker());
    // A worker counts as present until it is joined, even if its body has returned, so the second
    // body never runs.
    EXPECT_EQ(thrown([&] { events->start_worker([] {}); }), VXLX_ERROR_CRYPT_BUSY);
    events->stop_crypt_worker();
    EXPECT_FALSE(events->has_worker());
    EXPECT_EQ(answer.load(), VXLX_CRYPT_STOP);
    // The flag is cleared after the join, which lets the object take another worker.
    EXPECT_FALSE(events->stop_requested());
    events->stop_crypt_worker();  // none left: nothing

    // The destructor stops a worker still running.
    ResetEvent(events->sync_event());
    // Zeroed so that the last check can pass only through the second worker's answer.
    answer = 0;
    events->start_worker(worker);
    // The destructor joins the worker before it closes the event handles the worker waits on.
    events.reset();
    EXPECT_EQ(answer.load(), VXLX_CRYPT_STOP);
}

TEST(CryptEvents, SinkPublishesOnlyProgressRecords) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, nullptr, device);
    const std::uint8_t chunk[36] = {};
    EXPECT_EQ(events.crypt_events_notify(VXLX_MSG_CRYPT_CHUNK, chunk, 36), 0u);
    // One byte short of the 17-byte record: nothing is stored, and with pause clear the answer is
    // 0.
    EXPECT_EQ(events.crypt_events_notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record, 16), 0u);
    EXPECT_EQ(device.stores(CRYPT_SLOT_PROGRESS), 0);
    EXPECT_EQ(events.notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record, 17), 0u);
    EXPECT_EQ(device.stores(CRYPT_SLOT_PROGRESS), 1);
    SetEvent(events.pause_event());
    EXPECT_EQ(events.notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record, 17), VXLX_CRYPT_STOP);
    // No data means nothing to publish, but the pause is still answered.
    EXPECT_EQ(events.notify(VXLX_MSG_CRYPT_PROGRESS, nullptr, 0), VXLX_CRYPT_STOP);
}

TEST(CryptEvents, PublishStoresBothSlots) {
    TempMachine machine;
    win32::FakeClock clock;
    const win32::ScopedClock use(clock);
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, counted_states, device);
    state_reads = 0;
    events.publish_crypt_progress(0, 0xFF, 0, 0, 0);
    events.publish_crypt_progress(0, 0xFF, 0, 0, 0);
    EXPECT_EQ(state_reads.load(), 2);  // the idle state always refreshes
    // The letter differs from the idle 0xFF stored by the last report, which causes the third
    // read.
    events.publish_crypt_progress(3, 'd', 1, 41, 9);
    events.publish_crypt_progress(3, 'd', 1, 42, 0x01020304);
    EXPECT_EQ(state_reads.load(), 3);  // the same letter: once
    EXPECT_EQ(device.stores(CRYPT_SLOT_STATE), 3);
    EXPECT_EQ(device.stores(CRYPT_SLOT_PROGRESS), 4);
    EXPECT_EQ(GetTickCount(), 40u);  // 10 ms after each
    // A report that comes later than that is not held up again; one 4 ms
    // after it waits out the rest of its 10.
    clock.advance(25);
    events.publish_crypt_progress(3, 'd', 1, 42, 0x01020304);
    // The last report ended at 40, so at 65 the 10 ms are long over and no sleep is added.
    EXPECT_EQ(GetTickCount(), 65u);
    clock.advance(4);
    events.publish_crypt_progress(3, 'd', 1, 42, 0x01020304);
    // At 69 only 4 ms have passed since 65, so the report sleeps the remaining 6.
    EXPECT_EQ(GetTickCount(), 75u);

    const SlotBytes progress = read_slot(device, CRYPT_SLOT_PROGRESS);
    // Disk and seconds are stored low byte first, with letter, direction and percent as single
    // bytes between them.
    const SlotBytes expected_progress = {3, 0, 0, 0, 'd', 1, 42, 4, 3, 2, 1};
    EXPECT_EQ(progress, expected_progress);
    const SlotBytes states = read_slot(device, CRYPT_SLOT_STATE);
    const SlotBytes expected_states = {0x82, 0xC3};
    EXPECT_EQ(states, expected_states);

    events.publish_crypt_progress(3, 'c', 1, 0, 0);
    EXPECT_EQ(state_reads.load(), 4);
}

TEST(CryptEvents, PublishSwallowsErrors) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events failing_source(host, failing_states, device);
    failing_source.publish_crypt_progress(1, 'e', 1, 5, 5);
    EXPECT_EQ(device.stores(CRYPT_SLOT_STATE), 0);
    // Each slot has its own try block, so the failed drive states do not keep the progress from
    // being stored.
    EXPECT_EQ(device.stores(CRYPT_SLOT_PROGRESS), 1);

    VXLX_crypt_events no_driver(host, counted_states, device);
    device.fail = true;
    no_driver.publish_crypt_progress(1, 0xFF, 0, 0, 0);
    // Still the one store made before the device began to fail.
    EXPECT_EQ(device.stores(CRYPT_SLOT_PROGRESS), 1);
    EXPECT_EQ(no_driver.crypt_events_notify(VXLX_MSG_CRYPT_PROGRESS, &progress_record, 17), 0u);
}

TEST(CryptEvents, AWaiterWakesOnThePulse) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, counted_states, device);
    // An idle report stores both slots and pulses both events, so the same call serves either
    // pass.
    for (const auto& [name, slot] : {std::pair{u"VaultrixSlotCryptProgressEvent", CRYPT_SLOT_PROGRESS},
                                     std::pair{u"VaultrixSlotCryptStateEvent", CRYPT_SLOT_STATE}}) {
        SCOPED_TRACE(slot);
        const HANDLE monitor = OpenEventW(SYNCHRONIZE, FALSE, VXLX_crypt_events::event_name(name).c_str());
        ASSERT_NE(monitor, nullptr);
        // WAIT_FAILED stands for a waiter that has not returned yet; a wake or a timeout replaces
        // it.
        std::atomic<DWORD> woke{WAIT_FAILED};
        std::thread waiter([&] { woke = WaitForSingleObject(monitor, 10000); });
        // The pulse wakes only who waits at that moment: publish until the waiter is one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (woke.load() == WAIT_FAILED && std::chrono::steady_clock::now() < until)
            events.publish_crypt_progress(0, 0xFF, 0, 0, 0);
        waiter.join();
        EXPECT_EQ(woke.load(), WAIT_OBJECT_0);
        EXPECT_FALSE(is_set(monitor));  // a pulse leaves the event clear
        CloseHandle(monitor);
    }
}

TEST(CryptEvents, DeactivateCompleteHandleIsOnePerProcess) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    HANDLE first_handle;
    {
        const VXLX_crypt_events first(host, nullptr, device);
        first_handle = VXLX_crypt_events::deactivate_complete_event();
        ASSERT_NE(first_handle, nullptr);
        const VXLX_crypt_events second(host, nullptr, device);
        EXPECT_EQ(VXLX_crypt_events::deactivate_complete_event(), first_handle);
    }
    // Never closed: it outlives the objects.
    EXPECT_TRUE(SetEvent(first_handle));
    EXPECT_TRUE(is_set(first_handle));
}

TEST(CryptEvents, AnUnprivilegedProcessMayOnlyWait) {
    TempMachine machine;
    HostDouble host;
    SlotDevice device;
    VXLX_crypt_events events(host, nullptr, device);
    Signal ready;
    const pid_t child = ::fork();
    if (child == 0) {
        // Must come before the object is made, since access is checked when a handle is opened.
        if (!drop_to_nobody()) ::_exit(10);
        VXLX_crypt_events mine(host, nullptr, device);
        for (const HANDLE h : {mine.pause_event(), mine.sync_event(), mine.started_event(),
                               mine.slot_progress_event(), mine.slot_state_event(),
                               mine.decrypt_deactivate_complete_event()})
            if (h == nullptr) ::_exit(11);
        // The handle came from the fallback that asks for SYNCHRONIZE alone, so changing the event
        // is denied.
        if (SetEvent(mine.pause_event()) || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(12);
        mine.pause_crypt_worker();  // fails silently
        mine.resume_crypt_worker();
        if (ResetEvent(mine.started_event()) || PulseEvent(mine.slot_state_event())) ::_exit(13);
        // Sent after every attempt, so the parent checks the events once the child can no longer
        // have changed them.
        ready.send();
        ::_exit(WaitForSingleObject(mine.sync_event(), 10000) == WAIT_OBJECT_0 ? 0 : 14);
    }
    ASSERT_TRUE(ready.receive());
    EXPECT_FALSE(is_set(events.pause_event()));
    EXPECT_FALSE(is_set(events.sync_event()));
    // Sync stays set once signalled, so the child wakes even if it has not begun to wait yet.
    events.resume_crypt_worker();
    EXPECT_EQ(wait_child(child), 0);
}

}  // namespace
