// An in-process TPM 1.2 behind the port. Its keys are TPM_KEY-shaped blobs
// whose private part is the key's own AES key and its usage secret's SHA-1,
// sealed with AES-256-GCM under a secret of the fake (so a changed byte
// anywhere fails to load); bound data is sealed under the key's AES key.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "port_internal.h"

namespace tpm {

// Plays a TPM 1.2 for tests, with real sealing but no RSA. A FakeTpm owns this state and puts it
// in place; each FakePort context shares it, so settings changed on the fake affect contexts
// already open. Every port call first passes enter(), which counts it and may answer an injected
// result, and key operations then check the storage root key. Key blobs carry all that is needed
// to load them, so a key made in one context works in another on the same fake. The mutex guards
// the settings and counters and is held only briefly, never across a whole key operation.
struct FakeTpm::State {
    mutable std::mutex mutex;
    bool owned = true, disabled = false, deactivated = false;
    std::vector<std::uint8_t> srk_secret = std::vector<std::uint8_t>(20, 0);
    // Indexed by the value of TpmCall, as is calls; 0 means no injected result.
    std::array<TpmResult, tpm_call_count> failures{};
    std::array<std::size_t, tpm_call_count> calls{};
    std::vector<WipedBuffer> wiped;
    std::size_t secrets_held = 0;
    // Filled before the fake is put in place and only read afterwards, so key operations use it
    // without the mutex.
    std::array<std::uint8_t, 32> storage_key{};  // seals the keys' private parts
};

namespace {

using State = FakeTpm::State;
using Bytes = std::vector<std::uint8_t>;

constexpr TpmResult tpm_bad_parameter = 3;
constexpr TpmResult tpm_deactivated = 6;
constexpr TpmResult tpm_disabled = 7;
constexpr TpmResult tpm_decrypt_error = 0x21;
constexpr TpmResult tcs_key_not_registered = tss_result_base | 0x2020;  // no owner, no SRK in the store

// TPM_KEY layout of a 2048-bit RSA bind key with no PCR information.
constexpr std::size_t key_blob_size = 559;
// The offsets follow from each other: 39 + 4 + 256 = 299 for the private part, and 299 + 4 + 256 =
// 559 for the whole blob.
constexpr std::size_t public_at = 39;   // public key length, then 256 bytes
constexpr std::size_t private_at = 299; // private part length, then 256 bytes
constexpr std::size_t nonce_size = 12, tag_size = 16;
// A 32-byte AES key, then the 20-byte SHA-1 of the usage secret: 52 bytes. With nonce and tag that
// takes 80 of the 256 private bytes, and the rest stay zero.
constexpr std::size_t sealed_secret_size = 32 + SHA_DIGEST_LENGTH;
// Laid out as nonce, one length byte, sealed data, tag, then zeros. The largest data, 209 bytes,
// ends at 12 + 1 + 209 + 16 = 238, so it fits.
constexpr std::size_t bound_size = 256;

// Most significant byte first: 256 is written as 00 00 01 00. The four bytes must already exist in
// the buffer.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// AES-256-GCM of `in` into `out` (same size) with `aad`; on opening, false
// when the tag does not match.
bool gcm(bool seal, const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
         const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    // The nonce length is not set because GCM's default of 12 bytes equals nonce_size. The update
    // with a null output feeds in the additional data, which must come before the text.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size)) == 1;
    // Opening needs the tag before the final step, which does the comparison; sealing can fetch it
    // only afterwards. When opening fails, `out` already holds unverified text, so callers must
    // discard it.
    if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_size, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The bytes a key blob's seal covers: all of it but the sealed part and tag.
Bytes key_aad(std::span<const std::uint8_t> blob) {
    Bytes aad(blob.begin(), blob.end());
    // Zeroes bytes 315 to 382, which are still zero when the key is sealed, so sealing and opening
    // compute the same data. The nonce before them stays covered. The blob must reach that far;
    // load_key checks its size first.
    std::fill_n(aad.begin() + private_at + 4 + nonce_size, sealed_secret_size + tag_size, 0);
    return aad;
}

// One context: only connected_ is its own, the rest is shared. Output parameters are written only
// when a call succeeds.
class FakePort final : public tpm12_port {
public:
    explicit FakePort(std::shared_ptr<State> state) : state_(std::move(state)) {}

    TpmResult connect() override {
        // Passes false because a context cannot be connected yet; otherwise enter() would refuse
        // the very call that connects it.
        if (const TpmResult r = enter(TpmCall::connect, false)) return r;
        connected_ = true;
        return 0;
    }

    TpmResult version(std::uint8_t& major, std::uint8_t& minor) override {
        if (const TpmResult r = enter(TpmCall::version)) return r;
        major = minor = 1;
        return 0;
    }

    TpmResult status(std::uint32_t flag, bool& set) override {
        if (const TpmResult r = enter(TpmCall::status)) return r;
        if (flag != status_disabled && flag != status_deactivated) return tss_bad_parameter;
        std::lock_guard lock(state_->mutex);
        set = flag == status_disabled ? state_->disabled : state_->deactivated;
        return 0;
    }

    TpmResult is_owned(bool& owned) override {
        if (const TpmResult r = enter(TpmCall::is_owned)) return r;
        std::lock_guard lock(state_->mutex);
        owned = state_->owned;
        return 0;
    }

    TpmResult create_bind_key(std::span<const std::uint8_t> usage_secret, Bytes& key_blob) override {
        if (const TpmResult r = enter(TpmCall::create_bind_key)) return r;
        // Taken before the storage root key check, so the secret is counted and wiped even if that
        // check fails. A call that enter() turns away never holds one.
        HeldSecret secret(*state_, usage_secret);
        if (const TpmResult r = srk_usable()) return r;
        Bytes blob(key_blob_size, 0);
        // These 31 bytes are followed by eight left at zero, the exponent and PCR information
        // sizes, which brings the blob to public_at.
        const std::uint8_t header[] = {1, 1, 0, 0, 0x00, 0x14, 0, 0, 0, 0, 1,  // bind, authorisation
                                       0, 0, 0, 1, 0, 3, 0, 1,                  // RSA, OAEP, no signature
                                       0, 0, 0, 12, 0, 0, 8, 0, 0, 0, 0, 2};    // 2048 bits, 2 primes
        std::copy(std::begin(header), std::end(header), blob.begin());
        put_be32(blob, public_at, 256);
        put_be32(blob, private_at, 256);
        std::uint8_t* nonce = &blob[private_at + 4];
        std::uint8_t* sealed = nonce + nonce_size;
        SecretBytes plain(Bytes(sealed_secret_size, 0));
        // The public key is just 256 random bytes, as no RSA is done with it. The first 32 bytes
        // of `plain` become the key's AES key.
        if (RAND_bytes(&blob[public_at + 4], 256) != 1 || RAND_bytes(nonce, nonce_size) != 1 ||
            RAND_bytes(plain.data(), 32) != 1)
            return tss_internal_error;
        SHA1(secret.bytes().data(), secret.bytes().size(), plain.data() + 32);
        // Computed only once the header, public part and nonce are in place, since the seal covers
        // them; a later change to them would make load_key fail.
        const Bytes aad = key_aad(blob);
        if (!gcm(true, state_->storage_key.data(), nonce, aad, plain.data(), plain.size(), sealed,
                 sealed + sealed_secret_size))
            return tss_internal_error;
        key_blob = std::move(blob);
        return 0;
    }

    TpmResult bind(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
                   Bytes& bound) override {
        if (const TpmResult r = enter(TpmCall::bind)) return r;
        SecretBytes key;
        // No usage secret is passed: binding needs only the key blob. A bad key is reported before
        // bad data.
        if (const TpmResult r = load_key(key_blob, key)) return r;
        if (data.empty()) return tss_bad_parameter;
        if (data.size() > max_bind_data) return tss_internal_error;  // as the stack answers
        Bytes out(bound_size, 0);
        // The size fits one byte because it is at most 209. It is also the additional data of the
        // seal, so changing it makes unbind fail.
        out[nonce_size] = static_cast<std::uint8_t>(data.size());
        if (RAND_bytes(out.data(), nonce_size) != 1) return tss_internal_error;
        std::uint8_t* sealed = &out[nonce_size + 1];
        if (!gcm(true, key.data(), out.data(), {&out[nonce_size], 1}, data.data(), data.size(), sealed,
                 sealed + data.size()))
            return tss_internal_error;
        bound = std::move(out);
        return 0;
    }

    TpmResult unbind(std::span<const std::uint8_t> usage_secret, std::span<const std::uint8_t> key_blob,
                     std::span<const std::uint8_t> bound, SecretBytes& data) override {
        if (const TpmResult r = enter(TpmCall::unbind)) return r;
        HeldSecret secret(*state_, usage_secret);
        SecretBytes key;
        if (const TpmResult r = load_key(key_blob, key, &secret)) return r;
        if (bound.size() != bound_size) return tpm_bad_parameter;
        const std::size_t size = bound[nonce_size];
        const std::size_t end = nonce_size + 1 + size + tag_size;
        // The size test must come first: it keeps `end` at 238 or less, whereas a length byte of
        // 255 would put it at 284, past the buffer. The tail is checked by hand because the tag
        // does not cover it.
        if (size == 0 || size > max_bind_data ||
            !std::all_of(bound.begin() + end, bound.end(), [](std::uint8_t c) { return c == 0; }))
            return tpm_decrypt_error;
        SecretBytes plain(Bytes(size, 0));
        std::array<std::uint8_t, tag_size> tag;
        std::copy_n(&bound[nonce_size + 1 + size], tag_size, tag.begin());
        if (!gcm(false, key.data(), bound.data(), bound.subspan(nonce_size, 1), &bound[nonce_size + 1], size,
                 plain.data(), tag.data()))
            return tpm_decrypt_error;
        // Handed over only after the tag matched, so the caller never sees unverified data.
        data = std::move(plain);
        return 0;
    }

private:
    // A usage secret as the TPM holds it for one call: counted while held,
    // flushed (wiped) when the call ends, whichever way.
    class HeldSecret {
    public:
        HeldSecret(State& state, std::span<const std::uint8_t> secret) : state_(state), copy_(secret) {
            std::lock_guard lock(state_.mutex);
            ++state_.secrets_held;
        }
        // The wipe is done before the lock is taken, because record_wipe() locks the same mutex,
        // which one thread cannot lock twice.
        ~HeldSecret() {
            if (!copy_.empty()) {
                detail::wipe(copy_.data(), copy_.size(), WipedKind::usage_secret);
                copy_ = SecretBytes();
            }
            std::lock_guard lock(state_.mutex);
            --state_.secrets_held;
        }
        std::span<const std::uint8_t> bytes() const { return copy_.bytes(); }

    private:
        State& state_;
        SecretBytes copy_;
    };

    // Counts the call and answers an injected result, then a closed context.
    TpmResult enter(TpmCall call, bool needs_connection = true) {
        const auto index = static_cast<std::size_t>(call);
        {
            std::lock_guard lock(state_->mutex);
            ++state_->calls[index];
            // An injected result wins over a missing connection, and the call is still counted.
            // The lock ends with this block, so callers such as status() can take it again.
            if (const TpmResult injected = state_->failures[index]) return injected;
        }
        return needs_connection && !connected_ ? tss_no_connection : 0;
    }

    // What stands between a key operation and the storage root key.
    TpmResult srk_usable() const {
        std::lock_guard lock(state_->mutex);
        // The order decides which result shows when several apply: a disabled TPM without an owner
        // answers tpm_disabled.
        if (state_->disabled) return tpm_disabled;
        if (state_->deactivated) return tpm_deactivated;
        if (!state_->owned) return tcs_key_not_registered;
        // The size test matters because all_of is true for an empty secret, which would otherwise
        // pass as the well-known one.
        const bool well_known = state_->srk_secret.size() == 20 &&
                                std::all_of(state_->srk_secret.begin(), state_->srk_secret.end(),
                                            [](std::uint8_t c) { return c == 0; });
        return well_known ? 0 : tpm_authfail;
    }

    // The key's AES key from its blob; with `secret`, the usage secret must
    // match the one the key was made with.
    TpmResult load_key(std::span<const std::uint8_t> blob, SecretBytes& key, const HeldSecret* secret = nullptr) {
        if (const TpmResult r = srk_usable()) return r;
        if (!is_key_structure(blob)) return tss_bad_parameter;
        // The exact size makes the fixed offsets below valid; is_key_structure alone also accepts
        // other key sizes and forms.
        if (blob.size() != key_blob_size || blob[0] != 1 || blob[1] != 1) return tpm_bad_parameter;
        SecretBytes plain(Bytes(sealed_secret_size, 0));
        const std::uint8_t* nonce = &blob[private_at + 4];
        std::array<std::uint8_t, tag_size> tag;
        std::copy_n(nonce + nonce_size + sealed_secret_size, tag_size, tag.begin());
        // Fails for a blob from another FakeTpm too, since each one draws its own storage key.
        if (!gcm(false, state_->storage_key.data(), nonce, key_aad(blob), nonce + nonce_size, sealed_secret_size,
                 plain.data(), tag.data()))
            return tpm_decrypt_error;
        // Only unbind passes a secret. An empty one is hashed like any other, so it matches only a
        // key made with an empty secret.
        if (secret) {
            std::uint8_t digest[SHA_DIGEST_LENGTH];
            SHA1(secret->bytes().data(), secret->bytes().size(), digest);
            if (std::memcmp(digest, plain.data() + 32, sizeof digest) != 0) return tpm_authfail;
        }
        // Takes the AES key alone; the digest behind it stays in `plain`.
        key = SecretBytes(plain.bytes().first(32));
        return 0;
    }

    std::shared_ptr<State> state_;
    bool connected_ = false;
};

}  // namespace

FakeTpm::FakeTpm() : state_(std::make_shared<State>()) {
    // The key is drawn before the fake is put in place, so no context can seal with an unfilled
    // one.
    if (RAND_bytes(state_->storage_key.data(), static_cast<int>(state_->storage_key.size())) != 1)
        std::abort();
    detail::put_fake_in_place(state_);
}

// Contexts already open keep the state alive through their shared_ptr and go on working on it.
FakeTpm::~FakeTpm() { detail::put_fake_in_place(nullptr); }

void FakeTpm::set_owned(bool owned) {
    std::lock_guard lock(state_->mutex);
    state_->owned = owned;
}

void FakeTpm::set_disabled(bool disabled) {
    std::lock_guard lock(state_->mutex);
    state_->disabled = disabled;
}

void FakeTpm::set_deactivated(bool deactivated) {
    std::lock_guard lock(state_->mutex);
    state_->deactivated = deactivated;
}

// Existing blobs are sealed under storage_key, not this secret, so they load again once it is set
// back to 20 zero bytes.
void FakeTpm::set_srk_secret(std::vector<std::uint8_t> secret) {
    std::lock_guard lock(state_->mutex);
    state_->srk_secret = std::move(secret);
}

// The result stays for every later call of that kind until it is replaced or cleared.
void FakeTpm::fail_at(TpmCall call, TpmResult result) {
    std::lock_guard lock(state_->mutex);
    state_->failures[static_cast<std::size_t>(call)] = result;
}

std::size_t FakeTpm::calls(TpmCall call) const {
    std::lock_guard lock(state_->mutex);
    return state_->calls[static_cast<std::size_t>(call)];
}

// Returns a copy, so the caller can walk through it while other threads record more wipes.
std::vector<WipedBuffer> FakeTpm::wiped() const {
    std::lock_guard lock(state_->mutex);
    return state_->wiped;
}

std::size_t FakeTpm::secrets_held() const {
    std::lock_guard lock(state_->mutex);
    return state_->secrets_held;
}

std::unique_ptr<tpm12_port> detail::make_fake_port(std::shared_ptr<State> state) {
    return std::make_unique<FakePort>(std::move(state));
}

// The caller must not hold state.mutex, which is taken here. Entries stay in the order they were
// recorded.
void detail::record_wipe(State& state, WipedKind kind, std::size_t size, bool zeroed) {
    std::lock_guard lock(state.mutex);
    state.wiped.push_back({kind, size, zeroed});
}

}  // namespace tpm
