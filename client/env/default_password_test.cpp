// The default password: the installation's setting when it is five digits,
// else the shipped text.

#include "env/default_password.h"

#include <gtest/gtest.h>

#include <string>

#include "env/environment_test_installation.h"
#include "support/temp_machine.h"
#include "vxlx/environment.h"
#include "win32/registry.h"

namespace {

// Writing HKLM takes an administrator; tests run as root.
void store(DWORD type, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_DEFAULT_PASSWORD_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0)
        << "the machine's registry refused the write";
    RegSetValueExW(key, VXLX_DEFAULT_PASSWORD_VALUE, 0, type,
                   reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

}  // namespace

TEST(DefaultPassword, SettingOrShippedText) {
    struct Case {
        const char* name;
        DWORD type;  // REG_NONE: no value stored
        std::u16string value;
        std::u16string expected;
    };
    const Case cases[] = {
        {"absent", REG_NONE, u"", u"80619"},
        {"set", REG_SZ, u"24680", u"24680"},
        {"not digits", REG_SZ, u"12ab5", u"80619"},
        {"six digits", REG_SZ, u"123456", u"80619"},
        {"four digits", REG_SZ, u"1234", u"80619"},
        {"wrong type", REG_EXPAND_SZ, u"13579", u"80619"},
    };
    for (const Case& c : cases) {
        TempMachine machine;
        if (c.type != REG_NONE) store(c.type, c.value);
        WCHAR password[VXLX_DEFAULT_PASSWORD_DIGITS + 1] = {};
        read_default_password(password);
        EXPECT_EQ(std::u16string(password), c.expected) << c.name;
    }
}

// Every host of a machine answers the same text through both interfaces.
TEST(DefaultPassword, EnvironmentAnswersTheSetting) {
    TempMachine machine;
    store(REG_SZ, u"97531");
    EnvironmentInstallation installation;
    VXLX_environment environment(installation.module, nullptr, nullptr);
    EXPECT_EQ(std::u16string(static_cast<VXTOK_host&>(environment).get_default_password()),
              u"97531");
    EXPECT_EQ(std::u16string(static_cast<VXLX_host&>(environment).get_default_password()),
              u"97531");
}
