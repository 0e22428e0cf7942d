// The HINTERNET table of the process.

#include "internet_handles.h"

#include <cstdint>
#include <map>

#include "win32/errors.h"

namespace http {
namespace {

// Keeps the open handles in one map behind one mutex, each entry owning its object and listing the
// handles opened from it. Inserting hangs a new handle under its parent, lookups return a shared
// reference that outlives a later close, and closing takes out the whole subtree and marks its
// objects closed, which a running send sees as cancellation. The time-outs inside the objects are
// read and written under the same mutex.
struct Entry {
    std::shared_ptr<InternetObject> object;
    std::vector<HINTERNET> children;
};

struct Table {
    std::mutex mutex;
    std::map<HINTERNET, Entry> open;
    std::uintptr_t next = 0xCC0000;
};

Table& table() {
    static Table* t = new Table;  // handles may be closed from static destructors
    return *t;
}

// Takes `handle` and its descendants out of the table; the caller holds the lock.
void remove_locked(Table& t, HINTERNET handle,
                   std::vector<std::shared_ptr<InternetObject>>& removed) {
    const auto it = t.open.find(handle);
    if (it == t.open.end()) return;
    // The entry is moved out before the erase destroys its node, because the child list is still
    // walked afterwards.
    Entry entry = std::move(it->second);
    t.open.erase(it);
    entry.object->closed = true;
    removed.push_back(std::move(entry.object));
    for (HINTERNET child : entry.children) remove_locked(t, child, removed);
}

}  // namespace

HINTERNET insert_internet(std::shared_ptr<InternetObject> object, HINTERNET parent) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Entry* p = nullptr;
    if (parent) {
        const auto it = t.open.find(parent);
        if (it == t.open.end()) {  // closed meanwhile on another thread
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        p = &it->second;
        object->timeouts = p->object->timeouts;
    }
    // The first handle is 0xCC0004 and the counter only grows, so a stale value does not find a
    // newer object.
    const auto handle = reinterpret_cast<HINTERNET>(t.next += 4);
    if (p) p->children.push_back(handle);
    t.open[handle] = Entry{std::move(object), {}};
    return handle;
}

std::shared_ptr<InternetObject> find_internet_any(HINTERNET handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(handle);
    if (it == t.open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.object;
}

std::shared_ptr<InternetObject> find_internet(HINTERNET handle, HandleKind kind) {
    std::shared_ptr<InternetObject> object = find_internet_any(handle);
    if (object && object->kind() != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return object;
}

bool update_timeouts(HINTERNET handle, DWORD option, const DWORD* value, DWORD* out) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(handle);
    if (it == t.open.end()) return win32::fail(ERROR_INVALID_HANDLE);
    Timeouts& timeouts = it->second.object->timeouts;
    // An option other than connect or send lands on the receive time-out, so callers check the
    // option first.
    DWORD* field = option == INTERNET_OPTION_CONNECT_TIMEOUT ? &timeouts.connect_ms
                   : option == INTERNET_OPTION_SEND_TIMEOUT  ? &timeouts.send_ms
                                                             : &timeouts.receive_ms;
    // Written before it is read, so a call that passes both pointers gets the new value back.
    if (value) *field = *value;
    if (out) *out = *field;
    return true;
}

Timeouts timeouts_of(const InternetObject& object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return object.timeouts;
}

bool close_internet(HINTERNET handle) {
    // Declared before the lock, hence destroyed after it: the last reference to an object may go
    // here without holding up other threads.
    std::vector<std::shared_ptr<InternetObject>> removed;  // released outside the lock
    Table& t = table();
    std::lock_guard lock(t.mutex);
    remove_locked(t, handle, removed);
    if (removed.empty()) return false;
    // The parent stays open and must forget this child.
    for (auto& [h, entry] : t.open) std::erase(entry.children, handle);
    return true;
}

}  // namespace http
