// VXLX_mutex_lock over the platform's named mutexes: held, released once,
// abandoned counts as held, a failed wait throws 0xDB000019.

#include "util/mutex_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_machine.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"

namespace {

// Whether another process could take the mutex right now.
bool free_for_others(HANDLE mutex) {
    // The mutex is recursive for its owner, so a wait made here would succeed even while it is
    // held; a separate process has to ask.
    const pid_t child = ::fork();
    // The exit status carries the answer, and _exit skips the destructors and exit handlers copied
    // from the parent. Only WAIT_OBJECT_0 counts as free, so an abandoned mutex would be reported
    // as taken.
    if (child == 0) ::_exit(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint32_t code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const VXLX_error& e) {
        return e.code();
    }
    // 0 means that nothing was thrown; exceptions other than VXLX_error pass through.
    return 0;
}

TEST(MutexLock, HoldsForTheScopeAndReleasesOnce) {
    TempMachine m;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\VaultrixDiskManagerMutex");
    ASSERT_NE(mutex, nullptr);
    {
        VXLX_mutex_lock lock(mutex);
        EXPECT_TRUE(lock.held());
        EXPECT_FALSE(free_for_others(mutex));
        {
            VXLX_mutex_lock inner(mutex);  // recursive within the thread
        }
        // The inner guard gave back only its own level of ownership, so the outer one still holds
        // the mutex.
        EXPECT_FALSE(free_for_others(mutex));
        lock.release();
        lock.release();
        EXPECT_FALSE(lock.held());
    }
    EXPECT_FALSE(ReleaseMutex(mutex));  // nothing left to release
    VXLX_mutex_lock none(nullptr);
    EXPECT_FALSE(none.held());
    CloseHandle(mutex);
}

TEST(MutexLock, AbandonedCountsAsHeldAndFailuresThrow) {
    TempMachine m;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\VaultrixDiskManagerCryptMutex");
    ASSERT_NE(mutex, nullptr);
    const pid_t child = ::fork();
    // The child ends while owning the mutex, which leaves it abandoned for the guard below.
    if (child == 0) ::_exit(WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1);
    ::waitpid(child, nullptr, 0);
    {
        VXLX_mutex_lock lock(mutex);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_TRUE(free_for_others(mutex));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The byte is sent only after the wait, so once the parent has read it, the holder owns
        // the mutex and keeps it until killed.
        WaitForSingleObject(mutex, INFINITE);
        (void)!::write(ready[1], "x", 1);
        ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Built without waiting, because the default wait has no time-out and this holder never
    // releases.
    VXLX_mutex_lock lock(mutex, false);
    EXPECT_EQ(code_of([&] { lock.wait(10); }), 0xDB000019u);
    EXPECT_FALSE(lock.held());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Here the wait fails on a bad handle rather than timing out, and the constructor itself
    // throws.
    EXPECT_EQ(code_of([] { VXLX_mutex_lock bad(reinterpret_cast<HANDLE>(0x999)); }), 0xDB000019u);
    CloseHandle(mutex);
}

}  // namespace
