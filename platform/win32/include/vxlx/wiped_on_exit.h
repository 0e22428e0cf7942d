#pragma once
// A scope's buffers wiped when it ends, however it ends: for buffers a caller
// reuses or hands on, where a cleansing allocator (vxlx/secure.h) alone would
// wipe too late or never (a kept vector's room, an array on the stack).

#include <tuple>

#include "vxlx/secure.h"

namespace vxlx {

// Wipes the bytes of the buffers it names (arrays, vectors, strings: anything
// with data() and size()). It holds the buffers, not their bytes as they
// were, so one refilled or grown within the scope is wiped as it is at the
// end; the blocks a vector left behind as it grew are its allocator's.
template <class... Buffers>
class WipedOnExit {
public:
    explicit WipedOnExit(Buffers&... buffers) noexcept : buffers_(buffers...) {}
    ~WipedOnExit() {
        std::apply([](auto&... b) { (secure_zero(b.data(), b.size() * sizeof(*b.data())), ...); },
                   buffers_);
    }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    std::tuple<Buffers&...> buffers_;
};

}  // namespace vxlx
