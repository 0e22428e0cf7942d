// The PIN block and the DES-CBC transform it condenses long PINs with.

// The card's PIN block is defined over single DES; OpenSSL keeps that
// cipher only behind its deprecated low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/pin_block.h"

#include <openssl/des.h>

#include <cstring>
#include <new>

#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/secure.h"

void VXLX_des_cbc(bool encrypt, BYTE (&iv)[8], const BYTE (&key)[8], BYTE* buffer,
                  std::size_t length) {
    DES_cblock des_key;
    std::memcpy(des_key, key, sizeof des_key);
    DES_key_schedule schedule;
    // The unchecked variant takes any 8 bytes, so a configured key needs neither odd parity nor a
    // test against DES's weak keys.
    DES_set_key_unchecked(&des_key, &schedule);
    DES_cblock chain;
    std::memcpy(chain, iv, sizeof chain);
    DES_ncbc_encrypt(buffer, buffer, long(length), &schedule, &chain,
                     encrypt ? DES_ENCRYPT : DES_DECRYPT);
    // DES_ncbc_encrypt leaves the last ciphertext block in the chain, in both directions;
    // make_pin_block takes its result from here.
    std::memcpy(iv, chain, sizeof chain);
    vxlx::secure_zero(des_key, sizeof des_key);
    vxlx::secure_zero(&schedule, sizeof schedule);
    vxlx::secure_zero(chain, sizeof chain);
}

DWORD make_pin_block(VXTOK_host* host, const WCHAR* pin, BYTE* out) {
    VXLX_pin_block_key key;
    read_pin_block_key(key);
    try {
        const DWORD length = make_pin_block(host, pin, out, key);
        vxlx::secure_zero(key.data(), key.size());
        return length;
    } catch (...) {
        vxlx::secure_zero(key.data(), key.size());
        throw;
    }
}

DWORD make_pin_block(VXTOK_host* host, const WCHAR* pin, BYTE* out, const VXLX_pin_block_key& key) {
    if (pin == nullptr || out == nullptr) return 0;
    std::size_t n = 0;
    while (pin[n] != 0) {
        // Throws at the 256th character, before reading further and before `out` is touched.
        if (++n > VXLX_PIN_MAX_CHARACTERS) VXLX_throw(VXLX_PIN_E_TOO_LONG);
    }
    try {
        // Room for the terminator to_narrow writes, and for whole blocks.
        vxlx::SecureBytes text((n + 1 + 7) / 8 * 8, 0);
        host->to_narrow(pin, reinterpret_cast<char*>(text.data()), DWORD(n + 1));
        // An 8-character PIN fills the block without padding, and an empty one gives eight 0xFF
        // bytes.
        if (n <= VXLX_PIN_BLOCK_SIZE) {
            std::memset(out, 0xFF, VXLX_PIN_BLOCK_SIZE);
            std::memcpy(out, text.data(), n);
            return VXLX_PIN_BLOCK_SIZE;
        }
        // The terminator does not count here: 16 characters encrypt 16 bytes although the buffer
        // has 24, while 9 characters encrypt 16.
        const std::size_t padded = (n + 7) / 8 * 8;
        // Clears whatever the conversion left behind the text, since the padding goes into the
        // cipher and has to be zero.
        std::memset(text.data() + n, 0, text.size() - n);
        BYTE iv[8], des_key[8];
        // The setting's first 8 bytes are the IV, the next 8 the DES key.
        std::memcpy(iv, key.data(), sizeof iv);
        std::memcpy(des_key, key.data() + 8, sizeof des_key);
        VXLX_des_cbc(true, iv, des_key, text.data(), padded);
        std::memcpy(out, iv, VXLX_PIN_BLOCK_SIZE);
        vxlx::secure_zero(iv, sizeof iv);
        vxlx::secure_zero(des_key, sizeof des_key);
        return VXLX_PIN_BLOCK_SIZE;
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}
