// The environment's algorithm operations: one slot per id, the default
// algorithm, one-shot crypts with a key record and new random keys.

#include "vxlx/environment.h"

#include <new>

#include "env/algorithm_slot.h"
#include "util/mutex_lock.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "win32/errors.h"

namespace {

VXLX_auth_data& record_of(VXLX_auth_data* key) {
    if (!key) VXLX_throw(ERROR_INVALID_PARAMETER);
    return *key;
}

// Runs `work` with the slot's current key and releases that key afterwards,
// also when the work fails (the failure is the one reported).
template <class Work>
void with_current_key(VXLX_algorithm_slot& slot, Work&& work) {
    try {
        work();
    } catch (...) {
        try {
            slot.release_current_key();
        } catch (...) {
        }
        throw;
    }
    slot.release_current_key();
}

}  // namespace

VXLX_algorithm_slot* VXLX_environment::get_algorithm_slot(DWORD algorithm_id) {
    VXLX_mutex_lock lock(mutex_);
    if (algorithm_id >= VXLX_ALGORITHM_COUNT) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    std::unique_ptr<VXLX_algorithm_slot>& slot = slots_[algorithm_id];
    if (!slot) {
        try {
            slot = make_algorithm_slot(static_cast<VXLX_host*>(this), algorithm_id);
        } catch (const std::bad_alloc&) {
            VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
        }
        if (!slot) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    }
    return slot.get();
}

// A slot that says it is the default wins over an earlier one that is only
// available; nothing is kept when no slot qualifies.
DWORD VXLX_environment::get_default_algorithm() {
    VXLX_mutex_lock lock(mutex_);
    if (default_index_ >= 0) return static_cast<DWORD>(default_index_);
    INT found = -1;
    for (DWORD id = 0; id < VXLX_ALGORITHM_COUNT; ++id) {
        VXLX_algorithm_slot* slot = get_algorithm_slot(id);
        if (slot->is_default()) {
            found = static_cast<INT>(id);
            break;
        }
        if (found < 0 && slot->is_available()) found = static_cast<INT>(id);
    }
    if (found < 0) VXLX_throw(VXLX_ERROR_NO_ALGORITHM);
    default_index_ = found;
    return static_cast<DWORD>(found);
}

DWORD VXLX_environment::get_algorithm_key_size(DWORD algorithm_id) {
    return get_algorithm_slot(algorithm_id)->get_max_key_size();
}

void VXLX_environment::algorithm_crypt_bytes(DWORD algorithm_id, DWORD mode, DWORD iv,
                                             DWORD key_handle, void* buffer, DWORD length) {
    get_algorithm_slot(algorithm_id)->crypt_bytes(mode, iv, length, buffer, key_handle);
}

void VXLX_environment::crypt_with_key(DWORD algorithm_id, DWORD mode, DWORD iv,
                                      VXLX_auth_data* key, void* buffer, DWORD length) {
    VXLX_auth_data& record = record_of(key);
    VXLX_algorithm_slot& slot = *get_algorithm_slot(algorithm_id);
    const std::lock_guard sequence(slot_locks_[algorithm_id]);
    slot.set_key_from(record);
    with_current_key(slot, [&] { slot.crypt_bytes(mode, iv, length, buffer, 0); });
}

void VXLX_environment::crypt_with_default_algorithm(DWORD mode, DWORD iv, VXLX_auth_data* key,
                                                    void* buffer, DWORD length) {
    crypt_with_key(get_default_algorithm(), mode, iv, key, buffer, length);
}

void VXLX_environment::crypt_blocks_with_key(DWORD algorithm_id, DWORD mode, DWORD block_size,
                                             DWORD block_count, DWORD first_block,
                                             VXLX_auth_data* key, void* buffer) {
    VXLX_auth_data& record = record_of(key);
    VXLX_algorithm_slot& slot = *get_algorithm_slot(algorithm_id);
    const std::lock_guard sequence(slot_locks_[algorithm_id]);
    slot.set_key_from(record);
    with_current_key(slot, [&] {
        slot.crypt_blocks(mode, first_block, block_size, block_count, buffer, 0);
    });
}

DWORD VXLX_environment::create_algorithm_key(DWORD algorithm_id, VXLX_auth_data* key) {
    VXLX_auth_data& record = record_of(key);
    return get_algorithm_slot(algorithm_id)->create_key_from(record);
}

void VXLX_environment::release_algorithm_key(DWORD algorithm_id, DWORD key_handle) {
    get_algorithm_slot(algorithm_id)->release_key(key_handle);
}

// Random bytes, mixed with the entropy module's when there is one, become
// the slot's key; the record keeps the bytes with the algorithm's key size
// as length.
void VXLX_environment::generate_key(DWORD algorithm_id, VXLX_auth_data* key) {
    VXLX_auth_data& record = record_of(key);
    VXLX_algorithm_slot& slot = *get_algorithm_slot(algorithm_id);
    const DWORD capacity = record.get_capacity();
    get_random(capacity, record.get_data());
    add_external_entropy(record.get_data(), capacity);
    const std::lock_guard sequence(slot_locks_[algorithm_id]);
    slot.generate_key(record.get_data(), capacity, capacity);
    with_current_key(slot, [&] { record.set_length(slot.get_max_key_size()); });
}
