#pragma once
// The cipher the recovery wizard's caller supplies for the challenge and
// response codes: an in-place transformation of any length keyed by a
// 128-byte key record (mode 0 undoes mode 1), a random source and a flags
// word. Which cipher and random source stand behind it is the caller's
// choice. Failures are thrown as 32-bit error codes (VXLX_error).

#include <cstdint>

class VXLX_auth_data;

class VXUI_recovery_cipher {
public:
    // The operations, declared in slot order.
    // Bit 0 goes into the challenge (flags bit 6).
    virtual std::uint32_t get_flags() = 0;                                    // 0
    // Mode 1 encrypts, 0 decrypts; `reserved` is always 0. Works in place
    // and keeps the length.
    virtual void crypt(std::uint32_t mode, std::uint32_t reserved, VXLX_auth_data& key,
                       std::uint8_t* data, std::uint32_t length) = 0;          // 1
    // Fills the `length` bytes at `buffer`.
    virtual void random(std::uint32_t length, std::uint8_t* buffer) = 0;      // 2

protected:
    ~VXUI_recovery_cipher() = default;
};
