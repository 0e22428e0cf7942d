// The password factor over the client library's environment and the
// product's algorithm module: a container sealed with an independently
// derived key opens, so the factor's derivation and crypt match the suite.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "core/key_container_test_blobs.h"
#include "core/password_factor.h"
#include "core/token_data.h"
#include "env/environment_test_installation.h"
#include "support/fake_user.h"
#include "vxlx/auth_data.h"
#include "vxlx/environment.h"

namespace {

using namespace token_test;

// Derives a key twice, with OpenSSL and through the host, and requires both to agree. It then
// seals a payload with OpenSSL's key, wraps it with the salt in a token record and lets the factor
// open that record from the password alone. The algorithm module is copied into the installation
// before the environment is constructed over it.
TEST(PasswordFactorCipher, ContainerSealedByTheSuiteOpens) {
    const std::filesystem::path product =
        std::filesystem::path(VX_PRODUCT_INSTALL_DIR) / "VxAlgs" / "VXALG12.DLL";
    ASSERT_TRUE(std::filesystem::exists(product)) << product;
    EnvironmentInstallation installation;
    std::filesystem::create_directories(installation.path("VxAlgs"));
    std::filesystem::copy_file(product, installation.path("VxAlgs/VXALG12.DLL"));
    VXLX_environment environment(installation.module, nullptr, nullptr);
    VXTOK_host& host = environment;
    ASSERT_EQ(host.get_default_algorithm(), 0x12u);

    // U+00DF makes the encoding matter: it is DF 00 in UTF-16LE but C3 9F in UTF-8.
    const std::u16string password = u"Pa\u00dfwort 7";
    const Bytes salt = key_bytes(20, 0x31);
    // The key as any PBKDF2-HMAC-SHA-1 over the password's UTF-16LE bytes gives it.
    Bytes utf16;
    for (char16_t unit : password) put_u16(utf16, unit);
    Bytes expected(128);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(utf16.data()), int(utf16.size()), salt.data(),
                                     int(salt.size()), 1000, int(expected.size()), expected.data()),
              1);
    VXLX_auth_data derived;
    host.derive_key(password.c_str(), salt.data(), DWORD(salt.size()), 1000, &derived);
    // derive_key is given no output length, so comparing whole vectors checks the count of 128
    // bytes too.
    ASSERT_EQ(Bytes(derived.get_data(), derived.get_data() + derived.get_length()), expected);

    VXLX_auth_data sealing;
    sealing.set_data(expected.data(), DWORD(expected.size()));
    const Bytes token_key = key_bytes(44, 0x61);
    const Bytes plain = payload({{0, Bytes(40, 0x0F)}, {1, token_key}, {2, Bytes(300, 0x3C)}});
    Bytes encrypted = plain;
    host.crypt_with_default_algorithm(1, 0, &sealing, encrypted.data(), DWORD(encrypted.size()));
    // If the crypt left the data unchanged, the container would hold plain text and the
    // comparisons below could pass without any decryption.
    ASSERT_NE(encrypted, plain);

    FakeUser user(3);
    VXLX_token_data record;
    record.set_part1(protected_blob(salt, encrypted));
    VXLX_password_factor factor(host, 0x01008004);
    VXLX_auth_data key;
    ASSERT_EQ(factor.logon(&user, password.c_str(), record, key), 0u);
    // Entry 1 has 44 bytes; the logon hands out what follows the first 12, so 32 bytes of key.
    EXPECT_EQ(Bytes(key.get_data(), key.get_data() + key.get_length()),
              Bytes(token_key.begin() + 12, token_key.end()));
    EXPECT_EQ(Bytes(record.part2().begin(), record.part2().end()), plain);
    // The record already holds the opened part 2 here, so an earlier logon must not let a wrong
    // password through.
    EXPECT_EQ(factor.logon(&user, u"Passwort 7", record, key), 0xE0010004u);
}

}  // namespace
