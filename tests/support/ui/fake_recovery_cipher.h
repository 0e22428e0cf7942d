#pragma once
// A recovery cipher for tests of the challenge and response codes: the toy
// in-place crypt of the fake algorithm modules keyed by the key record's
// first 32 bytes (so the challenge key and the response key, which differ
// in their first 10 bytes, crypt differently), a settable flags word and a
// seeded random source that repeats for the same seed.

#include <cstdint>
#include <random>

#include "vxui/recovery_cipher.h"

class FakeRecoveryCipher : public VXUI_recovery_cipher {
public:
    explicit FakeRecoveryCipher(std::uint32_t seed = 1, std::uint32_t flags = 0)
        : random_(seed), flags_(flags) {}
    virtual ~FakeRecoveryCipher() = default;

    void set_flags(std::uint32_t flags) { flags_ = flags; }

    std::uint32_t get_flags() override { return flags_; }
    void crypt(std::uint32_t mode, std::uint32_t reserved, VXLX_auth_data& key,
               std::uint8_t* data, std::uint32_t length) override;
    void random(std::uint32_t length, std::uint8_t* buffer) override;

private:
    std::mt19937 random_;
    std::uint32_t flags_;
};
