#pragma once
// Test-only: a step run in the moment after a server looked at its instance
// and found nothing waiting, so a test can send a client's message exactly
// then. Only tests include this header.

#include <functional>

namespace win32 {

// While the guard lives, the first PeekNamedPipe on a server's instance that
// finds no message waiting runs `step` before it returns (on the peeking
// thread), once. Guards do not nest.
class ScopedAfterEmptyPeek {
public:
    explicit ScopedAfterEmptyPeek(std::function<void()> step);
    ~ScopedAfterEmptyPeek();
    ScopedAfterEmptyPeek(const ScopedAfterEmptyPeek&) = delete;
    ScopedAfterEmptyPeek& operator=(const ScopedAfterEmptyPeek&) = delete;
};

}  // namespace win32
