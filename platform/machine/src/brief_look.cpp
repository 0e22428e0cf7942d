// One looker a process, on machines of four processors or more.

#include "machine/brief_look.h"

#include <atomic>
#include <thread>

namespace machine {
namespace {

// Lets one thread at a time poll a condition for about brief_look, yielding between tries. False
// may mean the time ran out or that no try was made at all, so a caller needs another way to wait.
constexpr unsigned fewest_processors = 4;
std::atomic<bool> looking{false};

}  // namespace

bool look_briefly(const std::function<bool()>& ready) {
    static const bool worth_it = std::thread::hardware_concurrency() >= fewest_processors;
    if (!worth_it || looking.exchange(true, std::memory_order_acquire)) return false;
    const auto until = std::chrono::steady_clock::now() + brief_look;
    bool held = ready();
    while (!held && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        held = ready();
    }
    looking.store(false, std::memory_order_release);
    return held;
}

}  // namespace machine
