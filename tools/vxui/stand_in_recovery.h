#pragma once
// vxui's stand-in for the host that owns the recovery client. In the product
// the recovery wizard's caller brings the client from outside the system:
// its cipher, the ids of the machine, database and users, the key size and
// the user's attributes. The stand-in takes what the current machine holds
// (the machine id of its registry's MachineGuid; 0 where it holds none),
// knows one user (the name given, else the process's user on the machine)
// and encrypts the codes under an AES-256 key made for this run only, held
// in memory and wiped when the client goes: a person can walk the pages and
// have response lines checked, but no administrator can answer the
// challenge, so no recovery can complete.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vxui/recovery_client.h"

namespace vxui_tool {

// Mode 1 encrypts in place with AES-256 in CFB mode (any length, the length
// kept) under HMAC-SHA-256 of the key record keyed by the run's secret, mode
// 0 undoes it; random bytes from OpenSSL; flags 0. The IV is fixed: the
// transformation must be the same whenever the key record is, so two
// challenges of one run share a key stream (their records are not secret).
// OpenSSL failures are thrown as ERROR_GEN_FAILURE.
class StandInRecoveryCipher final : public VXUI_recovery_cipher {
public:
    StandInRecoveryCipher();
    ~StandInRecoveryCipher();
    StandInRecoveryCipher(const StandInRecoveryCipher&) = delete;
    StandInRecoveryCipher& operator=(const StandInRecoveryCipher&) = delete;

    std::uint32_t get_flags() override { return 0; }
    void crypt(std::uint32_t mode, std::uint32_t reserved, VXLX_auth_data& key, std::uint8_t* data,
               std::uint32_t length) override;
    void random(std::uint32_t length, std::uint8_t* buffer) override;

private:
    std::array<std::uint8_t, 32> secret_{};
};

class StandInRecoveryClient final : public VXUI_recovery_client {
public:
    // The id the stand-in gives its user: the first an activation hands out.
    static constexpr std::uint32_t user_id_given = 1;
    static constexpr std::uint32_t key_bits = 256;

    // Reads the current machine; `user` empty: the process's user there.
    explicit StandInRecoveryClient(std::u16string user = {});
    ~StandInRecoveryClient() = default;

    const std::u16string& user() const { return user_; }
    // The text the type page shows: where each value came from.
    const std::u16string& information() const { return information_; }

    VXUI_recovery_cipher& cipher() override { return cipher_; }
    void information_text(WCHAR* buffer, DWORD size) override;
    std::uint32_t database_id() override { return 0; }
    std::uint32_t user_id(const WCHAR* user_name) override;
    std::uint32_t machine_id() override { return machine_id_.value_or(0); }
    std::uint32_t key_size(std::uint32_t, std::uint32_t) override { return key_bits; }
    int user_attribute(std::uint32_t, std::uint32_t, WCHAR*, DWORD, WCHAR*, DWORD) override {
        return 0;
    }
    std::uint32_t completion_value() override { return 0; }

private:
    StandInRecoveryCipher cipher_;
    std::optional<std::uint32_t> machine_id_;
    std::u16string user_;
    std::u16string information_;
};

// Runs the recovery wizard of the user interface library `library` (a real
// path) for a stand-in client of the current machine. 0 when the wizard
// ended (a response taken is wiped: the stand-in recovers nothing with it),
// 1 when the library cannot be loaded or lacks the wizard, or the client
// cannot be made (no random bytes for its key).
int run_recovery(const std::filesystem::path& library, const std::u16string& user);

}  // namespace vxui_tool
