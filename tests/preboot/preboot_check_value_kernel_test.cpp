// The stand-in's key check value against the driver's: both crypt with the
// same algorithm module (the driver through its algorithm-driver stand-in,
// the stand-in through the environment's slot), so a key that unlocks the
// disk passes the stand-in's check exactly when the driver would record
// the same value.

#include <gtest/gtest.h>

#include <vector>

#include "bootkey.h"
#include "preboot_logon.h"
#include "support/driver_fixture.h"
#include "support/fake_installation.h"
#include "vxlx/environment.h"
#include "win32/paths.h"

namespace {

class preboot_check_value : public DriverFixture {
protected:
    std::string cipher_spec() const override {
        return "module:" + (FakeInstallation::fakes_dir() / "VxAlgs/VXALG12.DLL").string();
    }
    FakeInstallation installation_;
};

TEST_F(preboot_check_value, equals_the_drivers_for_every_key_length) {
    installation_.add("VxAlgs/VXALG12.DLL");
    VXLX_environment env(win32::windows_form_of(installation_.root().string()), nullptr, nullptr);
    ULONG index = 0;
    ASSERT_EQ(vxdrv_find_algorithm(0x12, &index), 0u);
    for (const ULONG length : {0u, 1u, 7u, 8u, 32u, 128u}) {
        std::vector<UCHAR> key(length);
        for (ULONG i = 0; i < length; ++i) key[i] = UCHAR(0x3D + 11 * i);
        ULONG handle = 0;
        ULONG64 driver = 0;
        if (length != 0) {
            ASSERT_EQ(vxdrv_alg_set_key(index, key.data(), USHORT(length), &handle), 0u);
        }
        ASSERT_EQ(vxdrv_key_check_value(index, handle, key.data(), length, &driver), 0u);
        if (handle != 0) vxdrv_alg_release_key(index, handle);
        VXLX_auth_data auth;
        auth.set_data(key.data(), length);
        EXPECT_EQ(preboot_logon::key_check_value(env, 0x12, auth), driver) << "length " << length;
        EXPECT_EQ(driver == 0, length == 0) << "length " << length;
    }
}

}  // namespace
