#pragma once
// The module's key table: handles are an index + 1, the table starts with 8
// entries and grows by 8, freed entries are reused. One mutex guards the
// table, handle assignment and every reference count; transforms run
// outside it on a key kept alive by the reference their lookup took. A key
// is cleansed when its last reference goes.

#include <cstddef>
#include <memory>

#include "core/aes_key.h"
#include "win32/types.h"

namespace vxalg {

struct KeyDeleter {
    void operator()(VXALG_key* key) const noexcept;
};
using KeyPtr = std::unique_ptr<VXALG_key, KeyDeleter>;

// A zeroed key object with reference count 1; null when out of memory.
KeyPtr make_key() noexcept;

// Makes the table of 8 free entries (false when out of memory); until then,
// and after key_table_destroy, no key can be added or found.
bool key_table_create() noexcept;

// Cleanses and frees every key left and the table itself.
void key_table_destroy() noexcept;

// Puts the key in the first free entry, growing the table when none is
// free, and stores its handle. VXALG_E_NO_MEMORY (key freed) when the table
// cannot grow or does not exist.
DWORD key_table_add(KeyPtr key, DWORD& handle) noexcept;

// The table's current number of entries.
std::size_t key_table_size() noexcept;

// A counted reference to a live key, given back when the reference ends.
class KeyRef {
public:
    // Looks the handle up; empty when it names no key.
    explicit KeyRef(DWORD handle) noexcept;
    ~KeyRef();
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    explicit operator bool() const noexcept { return key_ != nullptr; }
    VXALG_key& key() const noexcept { return *key_; }

    // Marks the key released and gives up the reference its maker held; a
    // later call for a key already marked does nothing more.
    void release() noexcept;

private:
    DWORD handle_;
    VXALG_key* key_;
};

}  // namespace vxalg
