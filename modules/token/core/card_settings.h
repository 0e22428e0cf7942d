#pragma once
// The two settings of the Java Card token, beside the installation's default
// password under the product's HKLM key: the card's default PIN (REG_SZ
// DefaultCardPin, eight digits) and the value the PIN block is condensed
// with (REG_BINARY PinBlockKey, 16 bytes: the DES IV, then the DES key).
// An absent or malformed value gives the shipped one. Read through the
// platform's registry, so the module reads its host's machine. Neither is
// ever traced.

#include <array>
#include <cstddef>

#include "win32/types.h"

inline constexpr WCHAR VXLX_DEFAULT_CARD_PIN_VALUE[] = u"DefaultCardPin";
inline constexpr WCHAR VXLX_PIN_BLOCK_KEY_VALUE[] = u"PinBlockKey";
inline constexpr std::size_t VXLX_CARD_PIN_DIGITS = 8;
inline constexpr std::size_t VXLX_PIN_BLOCK_KEY_SIZE = 16;

using VXLX_pin_block_key = std::array<BYTE, VXLX_PIN_BLOCK_KEY_SIZE>;

// Exactly eight decimal digits and the terminator.
void read_default_card_pin(WCHAR (&out)[VXLX_CARD_PIN_DIGITS + 1]);
// IV (bytes 0-7), then the key (bytes 8-15). The caller wipes it.
void read_pin_block_key(VXLX_pin_block_key& out);
