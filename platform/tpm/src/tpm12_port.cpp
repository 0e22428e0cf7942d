// The port's shared pieces: result numbering, self-wiping bytes, the TPM_KEY
// check, and the choice between libtspi and a FakeTpm in place.

#include "tpm/tpm12_port.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "port_internal.h"

namespace tpm {
namespace {

std::mutex fake_mutex;
std::shared_ptr<FakeTpm::State> fake_state;
const detail::Win32TpmRegistration win32_tpm_registration;

// Reads a u32 length at `at` and steps over it and what it counts; false
// when either runs past `size`. 64-bit sums, so no length wraps.
bool skip_sized(std::span<const std::uint8_t> b, std::uint64_t& at) {
    if (at + 4 > b.size()) return false;
    const std::uint64_t length = detail::read_be32(b, static_cast<std::size_t>(at));
    at += 4 + length;
    return at <= b.size();
}

}  // namespace

TpmResult port_result(std::uint32_t raw) {
    const std::uint32_t code = raw & 0xFFFF;
    if (raw != 0 && (code & 0x3000) != 0) return tss_result_base | code;
    return raw;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : data_(bytes.empty() ? nullptr : std::make_unique<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBytes::release() {
    if (data_) detail::wipe(data_.get(), size_, WipedKind::secret_data);
    data_.reset();
    size_ = 0;
}

bool is_key_structure(std::span<const std::uint8_t> b) {
    // version or tag (4), key usage (2), key flags (4), auth data usage (1),
    // then the algorithm's id (4), encryption and signature schemes (2 + 2).
    std::uint64_t at = 4 + 2 + 4 + 1 + 4 + 2 + 2;
    return skip_sized(b, at)             // algorithm parameters
           && skip_sized(b, at)          // PCR information
           && skip_sized(b, at)          // public key
           && skip_sized(b, at)          // encrypted private part
           && at == b.size();
}

std::unique_ptr<tpm12_port> open_tpm12_port() {
    if (auto fake = detail::fake_in_place()) return detail::make_fake_port(std::move(fake));
    return detail::make_tspi_port();
}

namespace detail {

void wipe(void* data, std::size_t size, WipedKind kind) {
    if (!data || size == 0) return;
    OPENSSL_cleanse(data, size);
    if (auto fake = fake_in_place()) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        record_wipe(*fake, kind, size, std::all_of(bytes, bytes + size, [](std::uint8_t c) { return c == 0; }));
    }
}

std::shared_ptr<FakeTpm::State> fake_in_place() {
    std::lock_guard lock(fake_mutex);
    return fake_state;
}

void put_fake_in_place(std::shared_ptr<FakeTpm::State> state) {
    std::lock_guard lock(fake_mutex);
    fake_state = std::move(state);
}

}  // namespace detail
}  // namespace tpm
