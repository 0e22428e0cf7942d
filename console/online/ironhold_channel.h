#pragma once
// The request channel of the online recovery service: the wizard's thread
// queues request documents; a worker thread (ironhold_worker) posts each to
// the service with the web client it extends, loads the reply into the same
// message, queues it and posts WM_IRONHOLD_REPLY to the requesting window.
// A failed exchange drops its message and posts nothing: the waiting page's
// own timer reports it.
//
// The queues may be used from any thread; start, stop and destruction
// belong to the thread that owns the channel. stop returns within one poll
// of the worker, cancelling an exchange in progress.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "online/ironhold_queue.h"
#include "online/secure_connect.h"

// Posted (wParam 0, lParam 0) to the requesting window once its reply is
// in the reply queue.
inline constexpr UINT WM_IRONHOLD_REPLY = 32871;

class CIronholdChannel : public CVxLxSecureConnect {
public:
    // The worker's look at the request queue.
    static constexpr DWORD poll_ms = 10;
    // The one error text of its own: what the worker refuses to send.
    static constexpr char16_t credentials_need_tls[] = u"Credentials are not sent without TLS";

    CIronholdChannel() = default;
    // Stops the worker and destroys what both queues still hold.
    ~CIronholdChannel() override;

    // The session's side: requests in, replies out.
    bool queue_request(CIronholdMessagePtr message) { return requests_.push(std::move(message)); }
    CIronholdMessagePtr take_reply() { return replies_.pop(); }
    // The worker's side: requests out, replies in.
    CIronholdMessagePtr take_request() { return requests_.pop(); }
    bool queue_reply(CIronholdMessagePtr reply) { return replies_.push(std::move(reply)); }

    // Starts the worker unless it runs; false when no thread could be made.
    bool start();
    // Ends the worker and waits for it; an exchange in progress is cancelled.
    void stop();
    bool running() const { return running_; }

    // One exchange on the calling thread, as the worker makes it for each
    // request: true when the reply was queued and the window told.
    bool exchange(CIronholdMessagePtr message);

private:
    friend DWORD ironhold_worker(CIronholdChannel* channel);

    // Waits one poll; false once the run flag is cleared.
    bool pause();
    // Posts the request text over the open client; cancelled by stop.
    bool post_cancellable();

    CIronholdQueue replies_;
    CIronholdQueue requests_;
    std::atomic<bool> running_{false};
    std::atomic<bool> run_{true};
    std::thread worker_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    // The session handle of the exchange in progress, for stop to close.
    std::atomic<HINTERNET> in_flight_{nullptr};
};

// The worker thread's body: every poll_ms takes the oldest request and makes
// its exchange, until the channel's run flag is cleared. Exit code 0.
DWORD ironhold_worker(CIronholdChannel* channel);
