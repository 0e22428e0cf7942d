#pragma once
// Looking for something due any moment before the caller sleeps for it (an
// answer over a socket, a kernel object's signal): on a virtual machine a
// sleep and the wake after it cost more than most such waits take.

#include <chrono>
#include <functional>

namespace machine {

inline constexpr auto brief_look = std::chrono::microseconds(50);

// Tries `ready` until it holds or `brief_look` has passed; true when it
// held. Between tries the looker gives way: the thread it waits for, just
// woken, may be queued on the looker's own processor. One thread of a
// process looks at a time, and none on a machine of fewer than four
// processors: those get false at once (a looker takes a processor from the
// thread it waits for).
bool look_briefly(const std::function<bool()>& ready);

}  // namespace machine
