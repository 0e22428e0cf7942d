// Thread message queues: posts across threads, order, filters, WM_QUIT, and
// platform calls run by the receiving thread's dispatch.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ui/messages.h"
#include "win32/errors.h"
#include "win32/threads.h"

namespace {

// A thread with a queue that runs `body` once its id is known to the test.
class QueueThread {
public:
    template <class Body>
    explicit QueueThread(Body body) {
        std::promise<DWORD> id;
        auto known = id.get_future();
        thread_ = std::thread([body, &id] {
            // The queue must exist before the id is handed out, because a post to a thread without
            // one is refused.
            ui::ensure_thread_queue();
            id.set_value(GetCurrentThreadId());
            body();
        });
        // Waiting here keeps the local promise, which the thread holds by reference, in place
        // until the id has been set.
        id_ = known.get();
    }
    ~QueueThread() { join(); }
    void join() {
        // The check lets a test join early and the destructor join again. A std::thread destroyed
        // while still joinable would end the program.
        if (thread_.joinable()) thread_.join();
    }
    DWORD id() const { return id_; }

private:
    std::thread thread_;
    DWORD id_ = 0;
};

TEST(MessageQueue, GetDispatchLoopRunsCallsAndEndsWithTheExitCode) {
    std::vector<UINT> seen;
    std::atomic<int> calls{0};
    int exit_code = -1;
    QueueThread receiver([&] {
        MSG msg;
        // A result of 0 is WM_QUIT and -1 an error. Quit ends the loop before push_back, so it
        // isn't among the seen messages, but msg still holds its exit code.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            seen.push_back(msg.message);
            DispatchMessageW(&msg);
        }
        exit_code = static_cast<int>(msg.wParam);
    });
    struct Count : ui::ThreadCall {
        explicit Count(std::atomic<int>& n) : n_(n) {}
        void run() override { ++n_; }
        std::atomic<int>& n_;
    };
    // PostQuitMessage acts on the calling thread's queue, so the quit is sent as a call that the
    // receiver runs itself.
    struct Quit : ui::ThreadCall {
        void run() override { PostQuitMessage(7); }
    };
    for (UINT i = 0; i < 20; ++i) {
        ASSERT_TRUE(PostThreadMessageW(receiver.id(), WM_USER + i, i, 0));
        ASSERT_TRUE(ui::post_thread_call(receiver.id(), new Count(calls)));
    }
    ASSERT_TRUE(ui::post_thread_call(receiver.id(), new Quit));
    // After the join the test can read seen and exit_code, which aren't atomic, without a race.
    receiver.join();
    EXPECT_EQ(calls, 20);
    EXPECT_EQ(exit_code, 7);
    // 20 posts, 20 counting calls and the quitting call make 41. The posts alternate with the
    // calls, so post i sits at index 2 * i.
    ASSERT_EQ(seen.size(), 41u);
    for (UINT i = 0; i < 20; ++i) EXPECT_EQ(seen[2 * i], WM_USER + i);
}

TEST(MessageQueue, PeekFiltersAndLeavesOrTakes) {
    ui::ensure_thread_queue();
    const DWORD self = GetCurrentThreadId();
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_APP + 2, 2, 0));
    // The filter passes over WM_USER + 1 at the head of the queue. A peek without removal must
    // find the same message again on the next try.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_APP + 2);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
    PostQuitMessage(3);
    // Quit waits behind what was posted before it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    // Quit is delivered once: fetching it cleared the pending flag.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, BadArgumentsAndThreadsWithoutAQueue) {
    MSG msg{};
    SetLastError(0);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x10), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(DispatchMessageW(nullptr), 0);

    // A thread that never asked for a message, and one that ended: 1444.
    std::promise<DWORD> plain_id;
    // Keeps the plain thread alive during the post, so the refusal comes from its missing queue
    // and not from its having ended.
    std::promise<void> release;
    std::thread plain([&] {
        plain_id.set_value(GetCurrentThreadId());
        release.get_future().wait();
    });
    const DWORD plain_thread = plain_id.get_future().get();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(plain_thread, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    release.set_value();
    plain.join();

    DWORD ended = 0;
    { QueueThread gone([] {}); ended = gone.id(); }
    // This thread did have a queue, and the block above joined it, so the post is refused because
    // the thread is over.
    EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, ACallWhoseThreadEndsIsDestroyedUnrun) {
    std::atomic<int> ran{0}, destroyed{0};
    struct Tracked : ui::ThreadCall {
        Tracked(std::atomic<int>& r, std::atomic<int>& d) : r_(r), d_(d) {}
        ~Tracked() override { ++d_; }
        void run() override { ++r_; }
        std::atomic<int>& r_;
        std::atomic<int>& d_;
    };
    // Holds the thread back until the call is in its queue. The body never fetches messages, so
    // the call is still waiting when the thread ends.
    std::promise<void> posted;
    auto wait_posted = posted.get_future();
    {
        QueueThread idle([&] { wait_posted.wait(); });
        ASSERT_TRUE(ui::post_thread_call(idle.id(), new Tracked(ran, destroyed)));
        posted.set_value();
    }
    // Leaving the block joined the thread, so the counts are final: the call was deleted with the
    // queue's leftovers and never run.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(destroyed, 1);
    // Refused posts destroy the call at once.
    EXPECT_FALSE(ui::post_thread_call(0xFFFFFFF0u, new Tracked(ran, destroyed)));
    // The refused call was deleted inside post_thread_call, so the count has risen by the time it
    // returns.
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
