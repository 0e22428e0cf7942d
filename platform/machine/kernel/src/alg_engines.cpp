// The engines behind algorithm backends: the deterministic test cipher, the
// identity engine, and a loaded algorithm module.

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <map>
#include <mutex>

#include "machine/alg_backend.h"

namespace machine {
namespace {

// Supplies the engines that a backend can wrap. BuiltinEngine serves both the test cipher and the
// identity engine: a key is shaped to 32 bytes and stored in a KeyTable, and each crypt call looks
// up its handle, checks its arguments and ends in run(), where the identity engine stops without
// touching the data. ModuleEngine instead forwards each call to a table of functions filled in by
// a shared library, which it keeps loaded for as long as it lives.
constexpr WORD key_bytes = 32;

using Key = std::array<BYTE, key_bytes>;

// Clears the key when the last holder lets go. OPENSSL_cleanse is used because a compiler may drop
// a plain memset on an object about to die.
struct WipedKey {
    Key bytes{};
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Handles count up from 1 and are never reused, so a released handle stays
// unknown. A crypt call holds its key, so releasing does not pull it away.
class KeyTable {
public:
    DWORD add(const Key& key) {
        auto entry = std::make_shared<WipedKey>();
        entry->bytes = key;
        std::lock_guard lock(mutex_);
        keys_[next_] = std::move(entry);
        return next_++;
    }
    // Hands out shared ownership, so the key stays whole for the caller even if the handle is
    // erased or replaced before the caller is done.
    std::shared_ptr<WipedKey> find(DWORD handle) const {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(handle);
        return it == keys_.end() ? nullptr : it->second;
    }
    bool replace(DWORD handle, const Key& key) {
        auto entry = std::make_shared<WipedKey>();
        entry->bytes = key;
        std::lock_guard lock(mutex_);
        auto it = keys_.find(handle);
        if (it == keys_.end()) return false;
        // Swaps the pointer instead of overwriting the bytes, so a crypt call already running
        // finishes with the old key and never sees a mix of the two.
        it->second = std::move(entry);
        return true;
    }
    bool erase(DWORD handle) {
        std::lock_guard lock(mutex_);
        return keys_.erase(handle) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<DWORD, std::shared_ptr<WipedKey>> keys_;
    DWORD next_ = 1;
};

// Flags 0 cut or zero-pad; flags 2 refuse lengths outside 1..32.
DWORD shape_key(DWORD flags, WORD length, const BYTE* key, Key& out) {
    if (flags != VXALG_KEY_FLAGS_ANY_LENGTH && flags != VXALG_KEY_FLAGS_STRICT) return VXALG_E_BAD_FLAGS;
    if (flags == VXALG_KEY_FLAGS_STRICT && length > key_bytes) return VXALG_E_KEY_TOO_LONG;
    if (flags == VXALG_KEY_FLAGS_STRICT && length == 0) return VXALG_E_KEY_TOO_SHORT;
    // A null key is accepted only with length 0, and so only under flags 0.
    if (length && !key) return VXALG_E_BAD_FLAGS;
    out.fill(0);
    // Under flags 0 a 40-byte key keeps its first 32 bytes, and a 5-byte key is followed by 27
    // zeros.
    if (length) std::memcpy(out.data(), key, std::min<WORD>(length, key_bytes));
    return VXALG_OK;
}

// Repeats the value, low byte first, four times: 0x01020304 gives 04 03 02 01 in each group of
// four bytes.
void iv_of(DWORD value, BYTE iv[16]) {
    for (int i = 0; i < 16; ++i) iv[i] = BYTE(value >> (8 * (i % 4)));
}

// Transforms data in place. With padding off the output is as long as the input, so a CBC caller
// must pass whole 16-byte blocks; nothing is then left buffered and no final step is needed. A
// failure partway leaves the earlier chunks already changed.
bool aes(const EVP_CIPHER* cipher, bool encrypt, const Key& key, const BYTE iv[16], BYTE* data,
         std::size_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int out = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    for (std::size_t done = 0; ok && done < length;) {
        // EVP_CipherUpdate takes an int length, so large buffers go in pieces of 1 MiB. The
        // context carries the chaining from piece to piece, and the size is a multiple of 16, so
        // the result equals that of a single call.
        const int chunk = int(std::min<std::size_t>(length - done, 1 << 20));
        ok = EVP_CipherUpdate(ctx, data + done, &out, data + done, chunk) == 1;
        done += std::size_t(chunk);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

class BuiltinEngine : public AlgEngine {
public:
    BuiltinEngine(DWORD id, bool transform) : id_(id), transform_(transform) {}

    void get_info(VXALG_info* info) override {
        if (!info) return;
        std::memset(info, 0, sizeof *info);
        info->algorithm_id = id_;
        std::strcpy(info->name, transform_ ? "Test cipher" : "Identity");
        info->block_size = 16;
        info->min_key_bytes = 1;
        info->max_key_bytes = key_bytes;
    }
    DWORD set_key(DWORD flags, WORD length, const BYTE* key, DWORD* handle) override {
        Key shaped{};
        DWORD status = shape_key(flags, length, key, shaped);
        // Checked before add(), so no key is stored under a handle that nobody was told.
        if (status == VXALG_OK && !handle) status = VXALG_E_BAD_FLAGS;
        if (status == VXALG_OK) *handle = keys_.add(shaped);
        // The shaped copy lives on the stack and is wiped on success and failure alike; the table
        // holds its own copy.
        OPENSSL_cleanse(shaped.data(), shaped.size());
        return status;
    }
    DWORD update_key(DWORD handle, WORD length, const BYTE* key) override {
        Key shaped{};
        // An update carries no flags, so it follows the any-length rules even for a key first set
        // under the strict ones.
        DWORD status = shape_key(VXALG_KEY_FLAGS_ANY_LENGTH, length, key, shaped);
        if (status == VXALG_OK && !keys_.replace(handle, shaped)) status = VXALG_E_BAD_HANDLE;
        OPENSSL_cleanse(shaped.data(), shaped.size());
        return status;
    }
    DWORD release_key(DWORD handle) override {
        return keys_.erase(handle) ? VXALG_OK : VXALG_E_BAD_HANDLE;
    }
    DWORD crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                void* buffer) override {
        auto key = keys_.find(handle);
        if (!key) return VXALG_E_BAD_HANDLE;
        // CBC without padding needs whole blocks. The identity engine makes the same checks, since
        // they come before run().
        if (length % 16 != 0 || (length && !buffer) || (iv_length && !iv)) return VXALG_E_BAD_FLAGS;
        BYTE full[16] = {};
        // A short IV is followed by zeros and a long one is cut: 8 bytes fill the first half of
        // the block.
        if (iv_length) std::memcpy(full, iv, std::min<WORD>(iv_length, 16));
        return run(EVP_aes_256_cbc(), mode, key->bytes, full, buffer, length);
    }
    DWORD crypt_bytes(WORD mode, DWORD handle, DWORD value, DWORD length, void* buffer) override {
        auto key = keys_.find(handle);
        if (!key) return VXALG_E_BAD_HANDLE;
        if (length && !buffer) return VXALG_E_BAD_FLAGS;
        BYTE iv[16];
        iv_of(value, iv);
        auto* data = static_cast<BYTE*>(buffer);
        // Three passes, the buffer reversed between them; decryption walks
        // the same passes backwards.
        for (int pass = 0; pass < 3; ++pass) {
            // CFB8 carries a change only towards later bytes, so reversing lets the end of the
            // buffer affect its start. The two reversals cancel out, which restores the byte order
            // and leaves the identity engine's data unchanged. Since the sequence reads the same
            // in both directions, one loop serves encryption and decryption.
            if (pass) std::reverse(data, data + length);
            if (run(EVP_aes_256_cfb8(), mode, key->bytes, iv, buffer, length) != VXALG_OK)
                return VXALG_E_NO_MEMORY;
        }
        return VXALG_OK;
    }
    DWORD crypt_blocks(WORD mode, DWORD handle, DWORD first, DWORD block_size, DWORD count,
                       void* buffer) override {
        auto key = keys_.find(handle);
        if (!key) return VXALG_E_BAD_HANDLE;
        // An empty run succeeds whatever the block size and buffer, but only for a known handle.
        if (count == 0) return VXALG_OK;
        if (block_size == 0 || block_size % 16 != 0 || !buffer) return VXALG_E_BAD_FLAGS;
        auto* data = static_cast<BYTE*>(buffer);
        for (DWORD k = 0; k < count; ++k) {
            BYTE iv[16];
            // Each block is chained on its own from its number: first 10 and count 3 use 10, 11
            // and 12, so block 11 can later be processed alone with first 11.
            iv_of(first + k, iv);
            // The offset is widened before multiplying, as k times block_size can exceed 32 bits.
            if (run(EVP_aes_256_cbc(), mode, key->bytes, iv, data + std::size_t(k) * block_size,
                    block_size) != VXALG_OK)
                return VXALG_E_NO_MEMORY;
        }
        return VXALG_OK;
    }
    // Deterministic: the buffer's own bytes become the key.
    DWORD generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                       DWORD* handle) override {
        // A null buffer gets the same status as one too short for the key, even when key_length is
        // 0.
        if (buffer_length < key_length || !buffer) return VXALG_E_KEY_TOO_LONG;
        return set_key(VXALG_KEY_FLAGS_ANY_LENGTH, key_length, buffer, handle);
    }
    const void* get_boot_image(DWORD* size) override {
        if (size) *size = 0;
        return nullptr;
    }
    std::optional<std::vector<BYTE>> key_of(DWORD handle) const override {
        auto key = keys_.find(handle);
        if (!key) return std::nullopt;
        // The shaped key, always 32 bytes, not the length the caller set.
        return std::vector<BYTE>(key->bytes.begin(), key->bytes.end());
    }

private:
    DWORD run(const EVP_CIPHER* cipher, WORD mode, const Key& key, const BYTE iv[16], void* buffer,
              std::size_t length) {
        // The identity engine ends here, after its caller's checks; an empty buffer, which may be
        // null, never reaches OpenSSL.
        if (!transform_ || length == 0) return VXALG_OK;
        // Any mode other than VXALG_MODE_ENCRYPT decrypts.
        const bool encrypt = mode == VXALG_MODE_ENCRYPT;
        return aes(cipher, encrypt, key, iv, static_cast<BYTE*>(buffer), length) ? VXALG_OK
                                                                                 : VXALG_E_NO_MEMORY;
    }

    DWORD id_;
    bool transform_;
    KeyTable keys_;
};

// Entries a module left null are answered here with an error status, or with no image for
// get_boot_image. get_info is called unchecked because load_module_engine refuses a module without
// it. The object owns the library handle: the table points into the library, so nothing may use it
// after the destructor's dlclose.
class ModuleEngine : public AlgEngine {
public:
    ModuleEngine(void* module, const VXALG_interface& table) : module_(module), t_(table) {}
    ~ModuleEngine() override { ::dlclose(module_); }

    void get_info(VXALG_info* info) override { t_.get_info(info); }
    DWORD set_key(DWORD flags, WORD length, const BYTE* key, DWORD* handle) override {
        return t_.set_key ? t_.set_key(flags, length, key, handle) : VXALG_E_BAD_FLAGS;
    }
    DWORD update_key(DWORD handle, WORD length, const BYTE* key) override {
        return t_.update_key ? t_.update_key(handle, length, key) : VXALG_E_BAD_FLAGS;
    }
    DWORD release_key(DWORD handle) override {
        return t_.release_key ? t_.release_key(handle) : VXALG_E_BAD_HANDLE;
    }
    DWORD crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                void* buffer) override {
        return t_.crypt ? t_.crypt(mode, handle, iv_length, iv, length, buffer) : VXALG_E_BAD_FLAGS;
    }
    DWORD crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer) override {
        return t_.crypt_bytes ? t_.crypt_bytes(mode, handle, iv, length, buffer) : VXALG_E_BAD_FLAGS;
    }
    DWORD crypt_blocks(WORD mode, DWORD handle, DWORD first, DWORD block_size, DWORD count,
                       void* buffer) override {
        return t_.crypt_blocks ? t_.crypt_blocks(mode, handle, first, block_size, count, buffer)
                               : VXALG_E_BAD_FLAGS;
    }
    DWORD generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                       DWORD* handle) override {
        return t_.generate_key ? t_.generate_key(flags, buffer, buffer_length, key_length, handle)
                               : VXALG_E_BAD_FLAGS;
    }
    const void* get_boot_image(DWORD* size) override {
        return t_.get_boot_image ? t_.get_boot_image(size) : nullptr;
    }

private:
    void* module_;
    VXALG_interface t_;
};

}  // namespace

std::unique_ptr<AlgEngine> make_test_engine(DWORD algorithm_id) {
    return std::make_unique<BuiltinEngine>(algorithm_id, true);
}

std::unique_ptr<AlgEngine> make_identity_engine(DWORD algorithm_id) {
    return std::make_unique<BuiltinEngine>(algorithm_id, false);
}

std::unique_ptr<AlgEngine> load_module_engine(const char* path) {
    // RTLD_NOW makes a module with unresolved functions fail here rather than at a later call;
    // RTLD_LOCAL keeps its symbols from being used to resolve those of other libraries.
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    auto bind = reinterpret_cast<VXALG_get_interface_fn>(::dlsym(module, "VXALG_get_interface"));
    // Zeroed first, so an entry the module does not fill stays null, which is what ModuleEngine
    // tests for.
    VXALG_interface table{};
    if (bind) bind(&table);
    if (!bind || !table.get_info) {
        ::dlclose(module);
        // AlgBackend::open reports this null as STATUS_OBJECT_NAME_NOT_FOUND, whether the file
        // would not load or lacked the interface.
        return nullptr;
    }
    // From here the engine owns the library handle and closes it; the table is copied, so the
    // local one may go.
    return std::make_unique<ModuleEngine>(module, table);
}

}  // namespace machine
