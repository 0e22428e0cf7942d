// The algorithm slot's keys and crypts: the one current key handle the slot
// owns, handles handed to callers, and the crypt entries with the mode
// normalised and the module's results thrown unchanged.

#include "env/algorithm_slot_impl.h"

#include <algorithm>

#include "vxlx/auth_data.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/errors.h"

namespace {

// A module may leave entries empty; calling one would crash the process.
template <class Entry>
Entry need(Entry entry) {
    if (!entry) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    return entry;
}

void throw_on(DWORD result) {
    if (result != 0) VXLX_throw(result);
}

// Any nonzero mode means encrypt, so 1 and 0x80 reach the module as the same value; 0 alone
// decrypts.
WORD mode_of(DWORD mode) { return mode != 0 ? VXALG_MODE_ENCRYPT : VXALG_MODE_DECRYPT; }

// Lengths the module takes as 16 bits. A longer key is cut by the module to
// its maximum anyway; a longer IV or buffer cannot be passed.
WORD short_length(DWORD length) {
    // 0xFFFF still passes, while 0x10000 must throw because the cast below would turn it into 0.
    if (length > 0xFFFF) VXLX_throw(ERROR_INVALID_PARAMETER);
    return static_cast<WORD>(length);
}

}  // namespace

// The new handle belongs to the caller: key_ is not touched, so the handle has to go to
// release_key or be handed to select_key.
DWORD VXLX_algorithm_slot_impl::create_key(DWORD length, const BYTE* key) {
    const VXALG_interface& table = loaded_table();
    DWORD handle = 0;
    // The clamp comes before the cast: a length of 0x10010 is passed as 0xFFFF, where the cast
    // alone would leave 0x0010.
    throw_on(need(table.set_key)(VXALG_KEY_FLAGS_ANY_LENGTH,
                                 static_cast<WORD>(std::min<DWORD>(length, 0xFFFF)), key,
                                 &handle));
    return handle;
}

DWORD VXLX_algorithm_slot_impl::create_key_from(VXLX_auth_data& key) {
    return create_key(key.get_length(), key.get_data());
}

// The slot takes over the handle. Selecting the current one again must return early, or the
// release would free the very handle being stored. If that release throws, the new handle is not
// adopted.
void VXLX_algorithm_slot_impl::select_key(DWORD handle) {
    if (handle == key_) return;
    if (key_ != 0) release_current_key();
    key_ = handle;
}

// The old key goes first, so when create_key throws the slot is left with no key, not with the
// previous one.
void VXLX_algorithm_slot_impl::set_key(DWORD length, const BYTE* key) {
    release_current_key();
    key_ = create_key(length, key);
}

void VXLX_algorithm_slot_impl::set_key_from(VXLX_auth_data& key) {
    set_key(key.get_length(), key.get_data());
}

// Detaching forgets the handle without releasing it, which makes the caller its owner. Otherwise
// the slot stays the owner and the handle ends with the next set_key, generate_key or release.
DWORD VXLX_algorithm_slot_impl::get_key_handle(bool detach) {
    const DWORD handle = key_;
    if (detach) key_ = 0;
    return handle;
}

void VXLX_algorithm_slot_impl::release_key(DWORD handle) {
    const VXALG_interface& table = loaded_table();
    if (handle == 0) return;
    const DWORD result = need(table.release_key)(handle);
    // Cleared before a failure is thrown, so that release_current_key does not pass the same
    // handle to the module again.
    if (handle == key_) key_ = 0;
    throw_on(result);
}

void VXLX_algorithm_slot_impl::release_current_key() {
    const VXALG_interface& table = loaded_table();
    if (key_ == 0) return;
    const DWORD handle = key_;
    key_ = 0;
    throw_on(need(table.release_key)(handle));
}

void VXLX_algorithm_slot_impl::crypt_with_iv32(DWORD mode, DWORD iv, DWORD length, void* buffer,
                                               DWORD handle) {
    // Low byte first, whatever the machine's byte order: 0x11223344 becomes 44 33 22 11.
    const BYTE bytes[4] = {BYTE(iv), BYTE(iv >> 8), BYTE(iv >> 16), BYTE(iv >> 24)};
    crypt(mode, sizeof bytes, bytes, length, buffer, handle);
}

void VXLX_algorithm_slot_impl::crypt(DWORD mode, DWORD iv_length, const BYTE* iv, DWORD length,
                                     void* buffer, DWORD handle) {
    const VXALG_interface& table = loaded_table();
    // Handle 0 stands for the slot's current key, here and in the two entries below.
    throw_on(need(table.crypt)(mode_of(mode), handle ? handle : key_, short_length(iv_length), iv,
                               length, buffer));
}

void VXLX_algorithm_slot_impl::crypt_bytes(DWORD mode, DWORD iv, DWORD length, void* buffer,
                                           DWORD handle) {
    const VXALG_interface& table = loaded_table();
    throw_on(need(table.crypt_bytes)(mode_of(mode), handle ? handle : key_, iv, length, buffer));
}

void VXLX_algorithm_slot_impl::crypt_blocks(DWORD mode, DWORD first_block, DWORD block_size,
                                            DWORD block_count, void* buffer, DWORD handle) {
    const VXALG_interface& table = loaded_table();
    throw_on(need(table.crypt_blocks)(mode_of(mode), handle ? handle : key_, first_block,
                                      block_size, block_count, buffer));
}

void VXLX_algorithm_slot_impl::generate_key_from(VXLX_auth_data& key) {
    generate_key(key.get_data(), key.get_length(), key.get_length());
}

void VXLX_algorithm_slot_impl::generate_key(BYTE* buffer, DWORD buffer_length,
                                            DWORD key_length) {
    const VXALG_interface& table = loaded_table();
    // Both lengths are checked before the current key is released, so an oversized length throws
    // and leaves that key in place.
    const WORD buffer_words = short_length(buffer_length);
    const WORD key_words = short_length(key_length);
    release_current_key();
    DWORD handle = 0;
    throw_on(need(table.generate_key)(VXALG_KEY_FLAGS_ANY_LENGTH, buffer, buffer_words, key_words,
                                      &handle));
    key_ = handle;
}
