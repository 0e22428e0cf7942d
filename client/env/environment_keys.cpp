// Key derivation, the random pool and the optional entropy module.

#include "vxlx/environment.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "env/random_pool.h"
#include "util/mutex_lock.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/module_signature.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

// Derives keys from passwords with PBKDF2-HMAC-SHA1 and hands out random bytes. The two
// derivations differ only in how they measure the password; both end in derive_into, which fills
// the key or throws. The pool calls hold the object's mutex while they draw or add. The entropy
// module works on the caller's buffer instead of the pool, and its failures come back as 0.
constexpr DWORD entropy_bytes = 32;

// The whole data area of the record, then its length. A derivation that
// fails leaves no half-made key behind.
void derive_into(const void* password, std::size_t password_length, const BYTE* salt,
                 DWORD salt_length, DWORD iterations, VXLX_auth_data* key) {
    if (!key) VXLX_throw(ERROR_INVALID_PARAMETER);
    // The cast below keeps 32 bits, so without this check a length of 0x100000008 would be taken
    // as 8.
    if (password_length > UINT32_MAX || (!salt && salt_length != 0))
        VXLX_throw(ERROR_INVALID_PARAMETER);
    const std::uint32_t capacity = key->get_capacity();
    if (!pbkdf2_hmac_sha1(password, static_cast<std::uint32_t>(password_length), salt,
                          salt_length, iterations, key->get_data(), capacity)) {
        key->clear();
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // Set only after success, so the length never covers bytes that were not derived.
    key->set_length(capacity);
}

// Ties the library to a scope, so each early return after loading unloads it again. Copying is off
// because two owners would free one handle twice.
class LoadedModule {
public:
    explicit LoadedModule(const std::u16string& path)
        : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
    ~LoadedModule() {
        if (module_) FreeLibrary(module_);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

}  // namespace

void VXLX_environment::derive_key(const WCHAR* password, const BYTE* salt, DWORD salt_length,
                                  DWORD iterations, VXLX_auth_data* key) {
    const std::size_t length = password ? std::char_traits<WCHAR>::length(password) : 0;
    // UTF-16 units are stored little-endian, so the text is its own byte form.
    derive_into(password, length * sizeof(WCHAR), salt, salt_length, iterations, key);
}

// Takes the bytes as they come, so the same text gives another key than in derive_key: "ab" is two
// bytes here and four there.
void VXLX_environment::derive_key_a(const char* password, const BYTE* salt, DWORD salt_length,
                                    DWORD iterations, VXLX_auth_data* key) {
    const std::size_t length = password ? std::strlen(password) : 0;
    derive_into(password, length, salt, salt_length, iterations, key);
}

void VXLX_environment::get_random(DWORD length, void* buffer) {
    VXLX_mutex_lock lock(mutex_);
    random_pool_draw(buffer, length);
}

void VXLX_environment::add_entropy(DWORD length, const void* data) {
    VXLX_mutex_lock lock(mutex_);
    random_pool_add(data, length);
}

DWORD VXLX_environment::add_external_entropy(void* buffer, DWORD length) {
    if (!buffer) return 0;
    try {
        const std::u16string path = module_dir_ + u"\\VxEntropy.dll";
        // Comes before loading, because loading already runs the library's entry code.
        if (verification_on_ && !verify_module(path.c_str())) return 0;
        const LoadedModule module(path);
        if (!module.get()) return 0;
        // The pointer is valid only while the module object above lives.
        const auto get_random = reinterpret_cast<VXENT_get_random_fn>(
            GetProcAddress(module.get(), "VXENT_get_random"));
        if (!get_random) return 0;
        BYTE extra[entropy_bytes] = {};
        if (!get_random(extra, entropy_bytes)) {
            OPENSSL_cleanse(extra, sizeof extra);
            return 0;
        }
        trace(VXLX_TRACE_LEVEL_MODULES, "Adding additional entropy\n");
        auto* bytes = static_cast<BYTE*>(buffer);
        // XOR keeps what the buffer already held in play. Of 40 bytes the first 32 change; of 10,
        // all 10.
        for (DWORD i = 0; i < std::min(length, entropy_bytes); ++i) bytes[i] ^= extra[i];
        OPENSSL_cleanse(extra, sizeof extra);
        return 1;
    } catch (...) {
        return 0;  // out of memory: the buffer stays as it was
    }
}
