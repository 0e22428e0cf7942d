// The key table and the reference counts of its keys.

#include "core/key_table.h"
#include "core/no_destructor.h"

#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "vxlx/alg.h"

namespace vxalg {
namespace {

constexpr std::size_t kGrowth = 8;

struct Table {
    std::mutex mutex;
    bool exists = false;
    std::vector<KeyPtr> entries;
};

Table& table() {
    static NoDestructor<Table> instance;
    return instance.get();
}

// Under the mutex: drops one reference and frees the key with the last one.
// A key the table no longer holds went with the table at shut-down.
void give_back_locked(Table& t, DWORD handle, const VXALG_key* key) {
    if (handle > t.entries.size() || t.entries[handle - 1].get() != key) return;
    KeyPtr& entry = t.entries[handle - 1];
    if (--entry->refcount == 0) entry.reset();
}

// Under the mutex: a table 8 entries larger, old entries moved behind.
bool grow_locked(Table& t) {
    try {
        std::vector<KeyPtr> larger;
        larger.reserve(t.entries.size() + kGrowth);
        for (KeyPtr& key : t.entries) larger.push_back(std::move(key));
        larger.resize(t.entries.size() + kGrowth);
        t.entries.swap(larger);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void KeyDeleter::operator()(VXALG_key* key) const noexcept {
    OPENSSL_cleanse(key, sizeof *key);
    delete key;
}

KeyPtr make_key() noexcept {
    KeyPtr key(new (std::nothrow) VXALG_key{});
    if (key) key->refcount = 1;
    return key;
}

bool key_table_create() noexcept {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.entries.clear();
    t.exists = grow_locked(t);
    return t.exists;
}

void key_table_destroy() noexcept {
    Table& t = table();
    std::vector<KeyPtr> gone;
    {
        std::lock_guard lock(t.mutex);
        gone.swap(t.entries);
        t.exists = false;
    }
}

DWORD key_table_add(KeyPtr key, DWORD& handle) noexcept {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (!t.exists) return VXALG_E_NO_MEMORY;
    std::size_t index = 0;
    while (index < t.entries.size() && t.entries[index]) ++index;
    if (index == t.entries.size() && !grow_locked(t)) return VXALG_E_NO_MEMORY;
    t.entries[index] = std::move(key);
    handle = static_cast<DWORD>(index + 1);
    return VXALG_OK;
}

std::size_t key_table_size() noexcept {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.entries.size();
}

KeyRef::KeyRef(DWORD handle) noexcept : handle_(handle), key_(nullptr) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (handle == 0 || handle > t.entries.size() || !t.entries[handle - 1]) return;
    key_ = t.entries[handle - 1].get();
    ++key_->refcount;
}

KeyRef::~KeyRef() {
    if (key_ == nullptr) return;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    give_back_locked(t, handle_, key_);
}

void KeyRef::release() noexcept {
    if (key_ == nullptr) return;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (handle_ > t.entries.size() || t.entries[handle_ - 1].get() != key_) return;
    if (key_->released) return;
    key_->released = 1;
    // This reference still holds the key, so the count stays above 0 here.
    --key_->refcount;
}

}  // namespace vxalg
