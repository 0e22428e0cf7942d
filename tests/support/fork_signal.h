#pragma once
// A word between a test and a child it forked earlier, at a quiet moment
// (before the test's threads started), or back: one byte through a pipe.
// A receiver waits a bounded time, so a word that never comes fails the
// test instead of hanging it.

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace test_support {

class ForkSignal {
public:
    ForkSignal() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ForkSignal() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    ForkSignal(const ForkSignal&) = delete;
    ForkSignal& operator=(const ForkSignal&) = delete;

    // Each word sent lets one receive() through.
    void send() { (void)!::write(fds_[1], "x", 1); }
    // True once a word came; false when none did within `limit`.
    bool receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        pollfd ready{fds_[0], POLLIN, 0};
        char byte = 0;
        return ::poll(&ready, 1, int(limit.count())) == 1 && ::read(fds_[0], &byte, 1) == 1;
    }
    // True when a word waits to be received.
    bool sent_already() {
        pollfd ready{fds_[0], POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace test_support
