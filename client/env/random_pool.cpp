// OpenSSL's pool under the process-wide pool mutex.

#include "env/random_pool.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util/mutex_lock.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/sync.h"

namespace {

// Made once and never closed: it belongs to the process, not to any one
// environment.
HANDLE pool_mutex() {
    static const HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (!mutex) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    return mutex;
}

// OpenSSL counts in int; longer requests go in pieces.
constexpr std::size_t piece_size = INT_MAX / 2;

}  // namespace

void random_pool_draw(void* buffer, std::size_t length) {
    if (length == 0) return;
    if (!buffer) VXLX_throw(ERROR_INVALID_PARAMETER);
    VXLX_mutex_lock lock(pool_mutex());
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(piece_size, length - done);
        if (RAND_bytes(bytes + done, static_cast<int>(piece)) != 1) {
            OPENSSL_cleanse(buffer, length);
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
        done += piece;
    }
}

void random_pool_add(const void* data, std::size_t length) {
    if (length == 0 || !data) return;
    VXLX_mutex_lock lock(pool_mutex());
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(piece_size, length - done);
        RAND_add(bytes + done, static_cast<int>(piece), 0.0);
        done += piece;
    }
}
