#pragma once
// For tests only: an in-process TPM 1.2 in place of libtspi and tcsd.
// While a FakeTpm lives, open_tpm12_port() (and so the Win32_Tpm provider)
// opens contexts on it. One at a time per process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tpm/tpm12_port.h"

namespace tpm {

// The port's calls, for injection and counting.
enum class TpmCall { connect, version, status, is_owned, create_bind_key, bind, unbind };
inline constexpr std::size_t tpm_call_count = 7;

// What a wipe the fake saw was for.
enum class WipedKind {
    usage_secret,  // a copy of a usage secret the TPM held for a call
    secret_data,   // SecretBytes, unbound data included, freed
};

struct WipedBuffer {
    WipedKind kind;
    std::size_t size;
    bool zeroed;  // every byte was zero after the wipe
};

class FakeTpm {
public:
    // Enabled, activated and owned, with the well-known storage root key secret.
    FakeTpm();
    ~FakeTpm();
    FakeTpm(const FakeTpm&) = delete;
    FakeTpm& operator=(const FakeTpm&) = delete;

    void set_owned(bool owned);
    void set_disabled(bool disabled);
    void set_deactivated(bool deactivated);
    // The storage root key's secret (SHA-1 form); any other than 20 zero
    // bytes makes the key operations fail with TPM_AUTHFAIL.
    void set_srk_secret(std::vector<std::uint8_t> secret);
    // From now on `call` returns `result` (0 clears it) before doing anything.
    void fail_at(TpmCall call, TpmResult result);

    std::size_t calls(TpmCall call) const;
    std::vector<WipedBuffer> wiped() const;
    // Usage secrets set on the fake and not yet flushed.
    std::size_t secrets_held() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tpm
