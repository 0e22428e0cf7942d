#pragma once
// The cipher's power-up known-answer test: the published ECB, CBC and
// 8-bit CFB examples through the block functions and the two modes.

#include "core/aes_engine.h"

namespace vxalg {

// True when every example passes on that layer; stops at the first miss.
bool aes_self_test(const AesEngine& engine) noexcept;

// True when every layer this processor can run passes: the process's own
// layer, and the portable one it would fall back to.
bool aes_self_test() noexcept;

}  // namespace vxalg
