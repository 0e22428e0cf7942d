// One table for every handle of the process. Handles count up from 0x100 in
// steps of 4 and are never handed out twice, so a stale handle can only fail,
// never reach an object opened later.

#include "win32/handles.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "win32/errors.h"

namespace win32 {
namespace {

struct Table {
    // Shared by lookups, which every call on a handle makes: the threads of
    // a busy process do not queue for each other there.
    std::shared_mutex mutex;
    std::uintptr_t next = 0x100;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
};

Table* the_table = nullptr;

void hold_for_fork() { the_table->mutex.lock(); }
void release_after_fork() { the_table->mutex.unlock(); }
// The child's one thread is not the thread that took the lock, which a
// read-write lock remembers: the child starts a fresh one.
void renew_after_fork() {
    the_table->mutex.~shared_mutex();
    new (&the_table->mutex) std::shared_mutex;
}

Table& table() {
    static Table* t = [] {
        the_table = new Table;  // outlives static destructors that still close handles
        // A child forked while another thread held the table would wait for
        // it forever at its first handle; the fork waits for the table instead.
        ::pthread_atfork(hold_for_fork, release_after_fork, renew_after_fork);
        return the_table;
    }();
    return *t;
}

}  // namespace

BOOL HandleObject::device_io_control(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                     LPOVERLAPPED) {
    return fail(ERROR_INVALID_FUNCTION);
}

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const std::uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> lookup_handle(HANDLE handle) {
    Table& t = table();
    std::shared_lock lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> remove_handle(HANDLE handle) {
    Table& t = table();
    std::shared_ptr<HandleObject> object;
    std::lock_guard lock(t.mutex);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

}  // namespace win32

BOOL CloseHandle(HANDLE handle) {
    // Released outside the table lock: a destructor may close further handles.
    std::shared_ptr<win32::HandleObject> object = win32::remove_handle(handle);
    if (!object) return win32::fail(ERROR_INVALID_HANDLE);
    object.reset();
    return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                     LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped) {
    const auto object = win32::lookup_handle(device);
    if (!object) return win32::fail(ERROR_INVALID_HANDLE);
    return object->device_io_control(control_code, in_buffer, in_size, out_buffer, out_size,
                                     bytes_returned, overlapped);
}
