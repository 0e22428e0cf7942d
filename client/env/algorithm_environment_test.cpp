// The environment's algorithm operations over the library's own slots and
// real module files: the default of an installation, one-shot crypts and
// new keys, over the fake module and over the product's module.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "env/algorithm_slot.h"
#include "env/algorithm_test_installation.h"
#include "vxlx/auth_data.h"

namespace {

// Round trips and a new key through the environment over whichever module
// file the installation holds as VxAlgs\VXALG12.DLL.
void check_algorithm_12(AlgorithmInstallation& installation) {
    VXLX_environment& environment = installation.host;
    // Callers must supply an installation whose default is 0x12, which holds when that is the sole
    // module.
    EXPECT_EQ(environment.get_default_algorithm(), 0x12u);
    EXPECT_EQ(environment.get_algorithm_key_size(0x12), 32u);

    VXLX_auth_data key;
    std::array<BYTE, 32> key_bytes{};
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = BYTE(0x40 + i);
    key.set_data(key_bytes.data(), 32);
    std::array<BYTE, 1024> plain{};
    // The pattern repeats every 256 bytes, and the untouched copy is what each round trip is
    // compared with.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = BYTE(i * 7);
    std::array<BYTE, 1024> data = plain;
    // 1 encrypts and 0 reverses it with the same number and key. The length of 100 is not a
    // multiple of 16, so partial blocks must work too, and comparing the whole array shows that
    // the bytes after it end up unchanged.
    environment.crypt_with_key(0x12, 1, 0x1234, &key, data.data(), 100);
    EXPECT_NE(data, plain);
    environment.crypt_with_key(0x12, 0, 0x1234, &key, data.data(), 100);
    EXPECT_EQ(data, plain);
    // 512 * 2 covers the full 1,024 bytes. The 70 must be the same in both directions for the data
    // to come back.
    environment.crypt_blocks_with_key(0x12, 1, 512, 2, 70, &key, data.data());
    EXPECT_NE(data, plain);
    environment.crypt_blocks_with_key(0x12, 0, 512, 2, 70, &key, data.data());
    EXPECT_EQ(data, plain);

    VXLX_auth_data made;
    environment.generate_key(0x12, &made);
    EXPECT_EQ(made.get_length(), 32u);
    // Generating a key must not leave a key handle open in the slot.
    EXPECT_EQ(environment.get_algorithm_slot(0x12)->get_key_handle(false), 0u);

    // 256 is the first value past the last id, 255.
    EXPECT_EQ(thrown_code([&] { environment.get_algorithm_key_size(256); }), 0xE0060001u);
    EXPECT_EQ(thrown_code([&] { environment.crypt_with_key(0x1000, 1, 0, &key, data.data(), 16); }),
              0xE0060001u);
}

}  // namespace

TEST(AlgorithmEnvironment, DefaultOfAnInstallationWithoutSetting) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG20.DLL");
    EXPECT_EQ(installation.host.get_default_algorithm(), 0x12u);

    AlgorithmInstallation chosen;
    chosen.add("VxAlgs/VXALG12.DLL").add("VxAlgs/VXALG20.DLL");
    // The 0x prefix is accepted here. Without the setting the same two modules give 0x12, the
    // lower id.
    chosen.settings("[Algorithm]\r\nDefault.ID=0x20\r\n");
    EXPECT_EQ(chosen.host.get_default_algorithm(), 0x20u);
}

TEST(AlgorithmEnvironment, CryptsAndKeysOverTheFakeModule) {
    AlgorithmInstallation installation;
    installation.add("VxAlgs/VXALG12.DLL");
    check_algorithm_12(installation);
    // Opened after the operations to ask the module itself how many keys are still alive.
    const HeldAlgorithm fake(installation.path("VxAlgs/VXALG12.DLL"));
    EXPECT_EQ(fake.live_keys(), 0u) << "one-shot crypts and new keys leave no key behind";
}

TEST(AlgorithmEnvironment, CryptsAndKeysOverTheProductModule) {
    const std::filesystem::path product =
        std::filesystem::path(VX_PRODUCT_INSTALL_DIR) / "VxAlgs" / "VXALG12.DLL";
    if (!std::filesystem::exists(product)) GTEST_SKIP() << "no product module at " << product;
    AlgorithmInstallation installation;
    // copy_file does not create missing folders, so VxAlgs has to exist first.
    std::filesystem::create_directories(installation.path("VxAlgs"));
    std::filesystem::copy_file(product, installation.path("VxAlgs/VXALG12.DLL"));
    check_algorithm_12(installation);
}
