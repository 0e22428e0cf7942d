#pragma once
// The shared record behind a mutex or an event, and one handle's hold on it.
// A named record is a file in run/objects/ that every process with a handle
// to it maps and holds a shared flock on (the handles of one process share
// one mapping); the last holder to go (a dead process included) finds no
// other holder and removes the file, and a record nobody holds is stale and
// replaced on the next create. Unnamed records live in anonymous shared
// memory of the process.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "security_internal.h"
#include "win32/errors.h"

namespace win32 {

enum class ObjectKind : std::uint32_t { mutex = 1, event = 2 };

struct EventState {
    std::atomic<std::uint32_t> signaled;
    std::atomic<std::uint32_t> sequence;  // futex word, bumped by set and pulse
    std::uint32_t manual;
    std::uint32_t reserved;
    std::atomic<std::uint64_t> pulse;  // pulse generation << 1 | one auto-reset release left
};

// The file's layout; native (it never leaves the machine) but versioned and
// size-checked before it is mapped.
struct ObjectRecord {
    char magic[8];
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t size;
    std::uint32_t name_length;
    char16_t name[256];
    std::uint32_t dacl_restricts;
    std::uint32_t dacl_size;
    std::uint8_t dacl[2048];
    alignas(64) pthread_mutex_t mutex;
    alignas(64) EventState event;
};
static_assert(offsetof(ObjectRecord, mutex) % 64 == 0);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr char object_magic[8] = {'V', 'X', 'O', 'B', 'J', 'E', 'C', 'T'};
inline constexpr std::uint32_t object_version = 1;
inline constexpr std::size_t max_object_name = 255;

struct ObjectRequest {
    ObjectKind kind = ObjectKind::event;
    std::u16string_view name;  // empty: unnamed
    bool create = false;       // false: open an existing one only
    ACCESS_MASK desired = 0;
    const void* descriptor = nullptr;  // a create's descriptor, or null
    const GenericMapping* mapping = nullptr;
    // Fills a new record's state (the rest is done by the opener).
    void (*initialise)(ObjectRecord&, const ObjectRequest&) = nullptr;
    bool manual = false, initial = false;
};

class SharedObject {
public:
    struct Opened {
        std::shared_ptr<SharedObject> object;  // null on failure
        DWORD error = ERROR_SUCCESS;
        bool existed = false;
        ACCESS_MASK granted = 0;
    };

    // Creates or opens per the request; errors: 2 (open, none), 5 (the
    // descriptor refuses), 6 (the other kind, or a damaged record), 87 (name).
    static Opened open(const ObjectRequest& request);
    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    ObjectRecord& record() { return *record_; }
    // False for a mapping this process may only read (file modes).
    bool writable() const { return writable_; }
    // A named record's file and where it lies (-1 and empty when unnamed).
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    friend struct ObjectFactory;
    SharedObject(ObjectRecord* record, int fd, bool writable, std::string path)
        : record_(record), fd_(fd), writable_(writable), path_(std::move(path)) {}

    ObjectRecord* record_;
    int fd_;  // -1 for an unnamed record
    std::uint64_t mapped_in_ = 0;  // the fork generation the record was mapped in
    bool writable_;
    std::string path_;
};

}  // namespace win32
