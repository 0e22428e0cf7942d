#pragma once
// For tests only: what the binding's reader has done in this process.

#include <cstddef>

namespace vx_binding::test {

// Documents read so far: each unmarshal and each received document read for
// the trace.
std::size_t documents_read() noexcept;

}  // namespace vx_binding::test
