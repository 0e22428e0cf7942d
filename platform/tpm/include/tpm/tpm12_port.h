#pragma once
// The TPM 1.2 operations the token module needs from a TCG software stack:
// connect, the presence facts, and a bind key under the storage root key
// with bind and unbind. The real port goes through libtspi to tcsd; tests
// put an in-process TPM in its place (tpm/tpm_test_hooks.h).
//
// Results: 0, or the stack's result as the token module numbers it. A
// result of a software-stack layer (low 16 bits 0x1000-0x3FFF) comes as
// 0xE0280000 | those 16 bits (0xE0283011: no stack to talk to); a TPM
// result (TPM_AUTHFAIL 1, TPM_DEACTIVATED 6, 0x803, ...) comes as it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tpm {

using TpmResult = std::uint32_t;

inline constexpr TpmResult tss_result_base = 0xE0280000;
inline constexpr TpmResult tss_bad_parameter = tss_result_base | 0x3003;
inline constexpr TpmResult tss_internal_error = tss_result_base | 0x3004;
inline constexpr TpmResult tss_comm_failure = tss_result_base | 0x3011;
inline constexpr TpmResult tss_no_connection = tss_result_base | 0x3102;
inline constexpr TpmResult tpm_authfail = 1;

// The stack's numbering of a raw TSS result (see above).
TpmResult port_result(std::uint32_t raw);

// Status flags `tpm12_port::status` reads.
inline constexpr std::uint32_t status_disabled = 3;
inline constexpr std::uint32_t status_deactivated = 4;

// The largest data a 2048-bit bind key takes (OAEP with SHA-1 around the
// 5-byte bound-data header).
inline constexpr std::size_t max_bind_data = 256 - 2 * 20 - 2 - 5;

// Bytes that are wiped when they are freed; not copyable, so no stray copy
// of a secret is left behind.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    void release();

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// One context on the machine's TPM 1.2 stack. Calls before a successful
// connect(), or after it failed, return tss_no_connection. Blobs are the
// bare TPM structures (a 559-byte TPM_KEY for the bind key, 256 bytes of
// bound data) and outlive the context that made them. Secrets passed in are
// taken byte for byte (an empty one stays empty) and every copy the port
// makes is wiped on every path. Not thread-safe: one context per thread.
class tpm12_port {
public:
    virtual ~tpm12_port() = default;

    // Connects to the local stack (no host name).
    virtual TpmResult connect() = 0;
    // The first two bytes of the TPM's capability 6 (TPM_CAP_VERSION).
    virtual TpmResult version(std::uint8_t& major, std::uint8_t& minor) = 0;
    // Whether status_disabled or status_deactivated is set.
    virtual TpmResult status(std::uint32_t flag, bool& set) = 0;
    // Whether the TPM has an owner.
    virtual TpmResult is_owned(bool& owned) = 0;

    // A new RSA 2048 bind key (flags 0x351: authorisation, not migratable)
    // under the storage root key, whose secret is the well-known one; its
    // usage secret is `usage_secret` in plain mode.
    virtual TpmResult create_bind_key(std::span<const std::uint8_t> usage_secret,
                                      std::vector<std::uint8_t>& key_blob) = 0;
    // `data` bound to the key (at most max_bind_data bytes).
    virtual TpmResult bind(std::span<const std::uint8_t> key_blob, std::span<const std::uint8_t> data,
                           std::vector<std::uint8_t>& bound) = 0;
    // The data bound to the key; the usage secret is flushed afterwards.
    virtual TpmResult unbind(std::span<const std::uint8_t> usage_secret,
                             std::span<const std::uint8_t> key_blob,
                             std::span<const std::uint8_t> bound, SecretBytes& data) = 0;
};

// A new, unconnected context: on libtspi, or on the FakeTpm a test has in
// place. Never null.
std::unique_ptr<tpm12_port> open_tpm12_port();

// Whether `blob` is one whole TPM_KEY or TPM_KEY12 structure: every length
// inside it in range and nothing after it. Checked before a blob from
// stored data reaches the stack, so the stack never reads past it.
bool is_key_structure(std::span<const std::uint8_t> blob);

}  // namespace tpm
