// Key derivation, random bytes and the optional entropy module.

#include "vxlx/environment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "env/environment_test_installation.h"
#include "support/fakes/fake_exports.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/module_signature.h"

namespace {

// Runs derivation, random bytes and the entropy module on environments built over temporary
// installation folders. Keys are compared with known hex values or with a direct call of
// pbkdf2_hmac_sha1. Random bytes can only be checked for being different. For the entropy module,
// the tests put a file named VxEntropy.dll into the folder and compare the caller's buffer before
// and after.
std::string hex(const BYTE* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // The high half comes first and zeros are kept, so 0x0c gives "0c".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

// The published PBKDF2-HMAC-SHA1 vectors give the first 20 of the 128 bytes.
TEST(EnvironmentKeys, NarrowDerivationMatchesRfc6070) {
    // Declared before the environment and so destroyed after it: the module handle stays loaded
    // for as long as the environment exists.
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    struct Case {
        DWORD iterations;
        const char* expected;
    };
    for (const Case& c : {Case{1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
                          Case{2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
                          Case{4096, "4b007901b765489abead49d926f721d065a429c1"}}) {
        VXLX_auth_data key;
        environment.derive_key_a("password", reinterpret_cast<const BYTE*>("salt"), 4,
                                 c.iterations, &key);
        // Twenty bytes are one SHA-1 block. PBKDF2 makes its output block by block, so asking for
        // 128 bytes does not change the first 20.
        EXPECT_EQ(hex(key.get_data(), 20), c.expected) << c.iterations;
        EXPECT_EQ(key.get_length(), 128u);
    }
}

TEST(EnvironmentKeys, WideDerivationUsesTheUtf16Bytes) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    // Has one character beyond ASCII and one beyond 0xFF, so a derivation that dropped the high
    // bytes would give another key.
    const std::u16string password = u"p\u00e4ss\u0141";
    const BYTE salt[] = {1, 2, 3, 4, 5, 6, 7, 8};
    VXLX_auth_data key;
    environment.derive_key(password.c_str(), salt, sizeof salt, 10, &key);

    BYTE utf16le[12] = {};
    for (std::size_t i = 0; i < password.size(); ++i) {
        // Low byte first: U+0141 is stored as 0x41, 0x01.
        utf16le[2 * i] = BYTE(password[i] & 0xFF);
        utf16le[2 * i + 1] = BYTE(password[i] >> 8);
    }
    std::array<BYTE, 128> expected{};
    // An assertion, because without a reference key the comparison below would mean nothing.
    ASSERT_TRUE(pbkdf2_hmac_sha1(utf16le, sizeof utf16le, salt, sizeof salt, 10, expected.data(),
                                 128));
    EXPECT_EQ(0, std::memcmp(key.get_data(), expected.data(), 128));
    EXPECT_EQ(key.get_length(), 128u);

    EXPECT_THROW(environment.derive_key(u"x", salt, 8, 1, nullptr), VXLX_error);
}

TEST(EnvironmentKeys, RandomBytesFillTheBuffer) {
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    std::array<BYTE, 64> first{}, second{};
    environment.get_random(64, first.data());
    // Goes through the base interface, as a library holding only a VXLX_host would.
    static_cast<VXLX_host&>(environment).add_entropy(5, "12345");
    static_cast<VXLX_host&>(environment).get_random(64, second.data());
    // Two honest draws of 64 bytes are equal with a chance of 1 in 2^512, so this does not fail by
    // accident.
    EXPECT_NE(first, second);
    EXPECT_NE(first, (std::array<BYTE, 64>{}));
    // Drawing nothing needs no buffer; four bytes into a null one must throw.
    environment.get_random(0, nullptr);
    try {
        environment.get_random(4, nullptr);
        ADD_FAILURE() << "a null buffer was accepted";
    } catch (const VXLX_error& error) {
        // 87 is ERROR_INVALID_PARAMETER.
        EXPECT_EQ(error.code(), 87u);
    }
}

// Two environments share the process's pool: one going leaves it to the other.
TEST(EnvironmentKeys, PoolOutlivesAnEnvironment) {
    EnvironmentInstallation installation;
    VXLX_environment keeper(installation.module, nullptr, nullptr);
    {
        VXLX_environment passing(installation.module, nullptr, nullptr);
        BYTE bytes[8];
        passing.get_random(8, bytes);
    }
    BYTE bytes[8] = {};
    // Runs after the other environment is destroyed. There is nothing to compare: a throw or a
    // crash is what would fail the test.
    keeper.get_random(8, bytes);
    keeper.add_entropy(8, bytes);
}

TEST(EnvironmentKeys, ExternalEntropyIsMixedIn) {
    // Trace is switched on so that the log line checked at the end gets written.
    EnvironmentInstallation installation("[Debug]\r\nTrace=1\r\n");
    installation.install.add("VxEntropy.dll");
    VXLX_environment environment(installation.module, nullptr, nullptr);
    struct Case {
        DWORD length;
        DWORD mixed;
    };
    // The first case is longer than the module's 32 bytes, so bytes 32 to 39 must stay; the second
    // is shorter, so only its 10 bytes may change.
    for (const Case& c : {Case{40, 32}, Case{10, 10}}) {
        std::array<BYTE, 40> buffer{};
        // A start value other than zero tells mixing from overwriting, since XOR with zero would
        // look the same as a copy.
        buffer.fill(0x0F);
        EXPECT_EQ(environment.add_external_entropy(buffer.data(), c.length), 1u);
        for (DWORD i = 0; i < buffer.size(); ++i) {
            const BYTE expected = i < c.mixed ? BYTE(0x0F ^ VXFAKE_entropy_byte(i)) : BYTE(0x0F);
            EXPECT_EQ(buffer[i], expected) << "length " << c.length << " byte " << i;
        }
    }
    EXPECT_NE(installation.read("VxHost.LOG").find("Adding additional entropy\n"),
              std::string::npos);
}

// Without a working module the buffer stays as it was. A copy whose
// signature was damaged still loads, so only verification keeps it out.
TEST(EnvironmentKeys, ExternalEntropyWithoutAWorkingModule) {
    struct Case {
        const char* name;
        const char* fake;  // null: no module
        bool damaged_signature;
        DWORD verification;
        DWORD result;
    };
    // The last two cases use the same damaged file and differ only in the verification switch, so
    // the switch alone decides between 1 and 0.
    for (const Case& c : {Case{"missing", nullptr, false, 0, 0},
                          Case{"answers 0", "variants/VxEntropy.dll", false, 0, 0},
                          Case{"no export", "VxAlgs/VXALG20.DLL", false, 0, 0},
                          Case{"damaged, verification off", "VxEntropy.dll", true, 0, 1},
                          Case{"damaged, verification on", "VxEntropy.dll", true, 1, 0}}) {
        EnvironmentInstallation installation;
        // Whatever the fake is, it is copied in under the one name the environment looks for.
        if (c.fake) installation.install.add(c.fake, "VxEntropy.dll");
        if (c.damaged_signature) {
            // The stream closes at the end of this block, so the changed byte is on disk before
            // the module is loaded.
            std::fstream file(installation.path("VxEntropy.dll"),
                              std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(-50, std::ios::end);  // inside the signature
            // XOR with a nonzero value is sure to change the byte, whatever it was.
            const char byte = static_cast<char>(file.get() ^ 0x5A);
            // Reading moved the position on by one, so it is set back to overwrite the same byte.
            file.seekp(-50, std::ios::end);
            file.put(byte);
        }
        VXLX_environment environment(installation.module, nullptr, nullptr);
        DWORD on = c.verification;
        // Set in each case, so the result does not hang on the setting an environment starts with.
        environment.control(VXLX_CONTROL_SET_VERIFICATION, &on, 4, nullptr, nullptr);
        std::array<BYTE, 32> buffer{};
        EXPECT_EQ(environment.add_external_entropy(buffer.data(), 32), c.result) << c.name;
        const bool untouched = buffer == std::array<BYTE, 32>{};
        // Checks both directions: a result of 0 must leave the zeros, and a result of 1 must have
        // changed at least one byte.
        EXPECT_EQ(untouched, c.result == 0) << c.name;
    }
}
