#pragma once
// The PIN block: the 8-byte form in which a PIN goes to the Java Card in
// VERIFY and CHANGE REFERENCE DATA. Up to 8 characters: the narrow bytes
// padded with 0xFF; longer PINs are zero-padded to whole 8-byte blocks and
// condensed to the last block of a DES-CBC run under the PinBlockKey
// setting (card_settings.h).

#include <cstddef>

#include "core/card_settings.h"
#include "win32/types.h"

class VXTOK_host;

inline constexpr std::size_t VXLX_PIN_BLOCK_SIZE = 8;
// Longest PIN a block takes; longer ones are refused with 0xE0010011.
inline constexpr std::size_t VXLX_PIN_MAX_CHARACTERS = 255;
inline constexpr DWORD VXLX_PIN_E_TOO_LONG = 0xE0010011;

// 8 with the block in `out`, or 0 when `pin` or `out` is null. The text is
// made narrow through the host's to_narrow. More than 255 characters throw
// 0xE0010011; out of memory 0xE0000001. Every copy of the PIN is wiped.
DWORD make_pin_block(VXTOK_host* host, const WCHAR* pin, BYTE* out);
// As above, with the condensing value given.
DWORD make_pin_block(VXTOK_host* host, const WCHAR* pin, BYTE* out, const VXLX_pin_block_key& key);

// DES-CBC in place over `length` bytes (whole 8-byte blocks) under the key
// (IV, then key); `iv` is left holding the last ciphertext block.
// `encrypt` false decrypts.
void VXLX_des_cbc(bool encrypt, BYTE (&iv)[8], const BYTE (&key)[8], BYTE* buffer,
                  std::size_t length);
