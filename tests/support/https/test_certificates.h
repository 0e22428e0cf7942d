#pragma once
// Certificates for the internet client tests, made when the object is built
// (OpenSSL's X509 API, P-256 keys) in a fresh folder that goes with it, so
// nothing is committed and nothing expires in the repository.
//
//   ca            trusted test CA; its subject carries OU=test_ou
//   other-ca      a CA nobody trusts; no OU
//   server        CA-issued, for 127.0.0.1 and test_name
//   expired       as server, but its validity ended yesterday
//   wrong-name    CA-issued, for other_name only
//   untrusted     as server, issued by other-ca
//   client        client certificate issued by ca (issuer with the OU)
//   client-no-ou  client certificate issued by other-ca
//
// Each is <folder>/<name>.crt (PEM) with its key <name>.key (PEM, 0600).

#include <filesystem>
#include <string>
#include <string_view>

class TestCertificates {
public:
    static constexpr const char* test_name = "vault.test";
    static constexpr const char* other_name = "other.test";
    static constexpr const char* test_ou = "Recovery Clients";

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Empty when every certificate was made; else what failed.
    const std::string& error() const { return error_; }

    std::filesystem::path cert(std::string_view name) const;
    std::filesystem::path key(std::string_view name) const;

    // Copies certificate and key `name` into `folder` (made if missing) as
    // <as>.crt and <as>.key, the key 0600. False when a copy failed.
    bool install(std::string_view name, const std::filesystem::path& folder,
                 std::string_view as) const;

private:
    std::filesystem::path folder_;
    std::string error_;
};
