// Provider contexts over getrandom(2): a context is a number in a set of
// open ones, and generating reads the kernel's random source until the
// buffer is full.

#include "win32/crypt_provider.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_set>

#include "win32/errors.h"

namespace {

// Hands out numbered contexts and fills buffers from the kernel's random source. One mutex guards
// the set of open numbers and the counter; a number must be acquired before generating and stops
// working once released. The contexts carry no state of their own, so the requested container,
// provider name, type and flags have no effect.
struct Contexts {
    std::mutex mutex;
    std::unordered_set<HCRYPTPROV> open;
    HCRYPTPROV next = 1;
};

Contexts& contexts() {
    static Contexts instance;
    return instance;
}

// The lock covers only the lookup, so a long read from getrandom does not hold up other callers.
bool is_open(HCRYPTPROV provider) {
    Contexts& c = contexts();
    std::lock_guard lock(c.mutex);
    return c.open.count(provider) != 0;
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR provider_name,
                          DWORD provider_type, DWORD flags) {
    if (provider == nullptr) return win32::fail(ERROR_INVALID_PARAMETER);
    Contexts& c = contexts();
    std::lock_guard lock(c.mutex);
    try {
        // Inserted before the counter moves, so a failed allocation leaves both the set and the
        // next number unchanged.
        c.open.insert(c.next);
    } catch (const std::bad_alloc&) {
        return win32::fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *provider = c.next++;
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    if (!is_open(provider)) return win32::fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && length != 0) return win32::fail(ERROR_INVALID_PARAMETER);
    DWORD filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop
    // continues from `filled` until the whole request is met.
    while (filled < length) {
        const ssize_t got = ::getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return win32::fail_errno();
        }
        filled += static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    Contexts& c = contexts();
    std::lock_guard lock(c.mutex);
    if (c.open.erase(provider) == 0) return win32::fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

namespace win32 {

const CryptProviderTable& crypt_provider_table() {
    static const CryptProviderTable table = {CryptAcquireContextA, CryptGenRandom,
                                             CryptReleaseContext};
    return table;
}

}  // namespace win32
