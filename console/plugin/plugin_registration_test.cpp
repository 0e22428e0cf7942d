// The plug-in's registration on a throw-away machine: the host keys of the
// three classes with their terminated REG_EXPAND_SZ path, the server
// module's type library, refusals before anything is written, removal that
// keeps what other plug-ins hold, and the plug-in registered and loaded the
// host's way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "com/com_test_hooks.h"
#include "console_test_installation.h"
#include "fake_obgw_host.h"
#include "object_map.h"
#include "plugin_classes.h"
#include "plugin_registrar.h"
#include "plugin_registration.h"
#include "support/registry_dump.h"
#include "tray_plugin.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"

namespace {

constexpr char16_t type_library_key[] = u"TypeLib\\{20D1B43A-5496-4E3D-9309-9EABA50D9CE8}";

struct HostKey {
    const char* name;
    const char16_t* path;
};

// The keys the host framework looks for, written out in full.
const HostKey host_keys[] = {
    {"console", u"SOFTWARE\\Orbisent\\OBGW\\Plugins\\AdminConsole\\{414620BB-D08B-4E8E-969E-5F052201DECB}"},
    {"user console", u"SOFTWARE\\Orbisent\\OBGW\\Plugins\\UserConsole\\{414620BB-D08B-4E8E-969E-5F052201DECB}"},
    {"setup wizard", u"SOFTWARE\\Orbisent\\OBGW\\Plugins\\UIElements\\AuthDomains\\{285E446A-D046-4DC7-B460-1B96A88D33A2}"},
    {"tray", u"SOFTWARE\\Orbisent\\OBGW\\Plugins\\TrayIcon\\{D8991ECD-AFBE-44DE-8C4A-483591A9578B}"},
};

// Another vendor's plug-in sharing the console category.
constexpr GUID CLSID_OtherPlugin{0x6A11C0DE, 0x1234, 0x4321, {0x80, 1, 2, 3, 4, 5, 6, 7}};

bool key_exists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The default value exactly as stored: its type and its bytes as UTF-16.
struct StoredValue {
    DWORD type = 0;
    std::u16string data;  // with whatever terminator was stored
};

StoredValue stored_default(const std::u16string& path) {
    StoredValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    RegQueryValueExW(key, nullptr, nullptr, &value.type, nullptr, &size);
    value.data.resize(size / sizeof(WCHAR));
    RegQueryValueExW(key, nullptr, nullptr, &value.type,
                     reinterpret_cast<BYTE*>(value.data.data()), &size);
    RegCloseKey(key);
    return value;
}

std::u16string module_file(HMODULE module) {
    WCHAR path[1024] = {};
    const DWORD length = GetModuleFileNameW(module, path, 1024);
    return std::u16string(path, length);
}

void set_text(const std::u16string& path, const char16_t* name, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

class PluginRegistration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app_.InitInstance()); }
    void TearDown() override { app_.ExitInstance(); }

    HRESULT register_plugin() { return VXLX_register_plugin(VXLX_console_module()); }
    HRESULT unregister_plugin() { return VXLX_unregister_plugin(VXLX_console_module()); }
    std::string plugins() const { return registry_dump(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY); }
    bool has_type_library() const { return key_exists(HKEY_CLASSES_ROOT, type_library_key); }
    std::u16string path() const { return module_file(installation_.module); }
    std::u16string plugins_path(const char16_t* relative) const {
        return std::u16string(OBGW_PLUGINS_KEY) + u"\\" + relative;
    }

    console_test::ConsoleInstallation installation_;
    console_test::TestApp app_{installation_.module};
};

TEST_F(PluginRegistration, WritesTheFourHostKeysWithTheTerminatedPathAndTheTypeLibrary) {
    ASSERT_EQ(register_plugin(), S_OK);
    // Registering again over the keys it wrote changes nothing.
    const std::string first = plugins();
    ASSERT_EQ(register_plugin(), S_OK);
    EXPECT_EQ(plugins(), first);

    const std::u16string terminated = path() + u'\0';
    for (const HostKey& key : host_keys) {
        SCOPED_TRACE(key.name);
        const StoredValue value = stored_default(key.path);
        EXPECT_EQ(value.type, REG_EXPAND_SZ);
        EXPECT_EQ(value.data, terminated);
    }
    EXPECT_TRUE(has_type_library());
    const std::string log = installation_.log();
    EXPECT_NE(log.find("+ DllRegisterServer"), std::string::npos) << log;
    EXPECT_NE(log.find("_Module.RegisterServer: 00000000"), std::string::npos) << log;
}

TEST_F(PluginRegistration, APlainUserIsRefusedBeforeAnyKeyIsWritten) {
    const win32::ScopedProcessIdentity plain({1000, 1000, {1000}, 0});
    EXPECT_EQ(register_plugin(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY));
    EXPECT_FALSE(has_type_library());
}

// The host would be handed a cut path naming another file: nothing is written.
TEST(PluginRegistrationPath, AModulePathOverTheLimitIsRefusedBeforeAnyKey) {
    FakeInstallation install;
    install.add("VxAlgs/VXALG20.DLL", "VxLxKrd.dll");
    // Seen from Windows, the installation folder has a name long enough to
    // take the module's path past 260 characters.
    const std::string folder = "C:\\" + std::string(120, 'd') + "\\" + std::string(130, 'e');
    TempMachine machine("[folders]\n" + folder + " = " + install.root().string() + "\n");
    const HMODULE module =
        LoadLibraryW(console_test::windows_path(install.root() / "VxLxKrd.dll").c_str());
    ASSERT_NE(module, nullptr);
    ASSERT_GT(module_file(module).size(), MAX_PATH);
    com::ServerModule server;
    server.init(VXLX_console_object_map(), module, &VXLX_console_type_library());
    EXPECT_EQ(VXLX_register_plugin(server), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, type_library_key));
    server.term();
    FreeLibrary(module);
}

// The server module's result is the answer; the tray key is written anyway.
TEST_F(PluginRegistration, TheServerModulesFailureIsReturnedAndTheTrayKeyStillWritten) {
    {
        const com::ScopedRegistryFailure failure(1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(register_plugin(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(stored_default(host_keys[3].path).type, REG_EXPAND_SZ);
}

TEST_F(PluginRegistration, RemovalKeepsWhatOtherPlugInsHold) {
    ASSERT_EQ(register_plugin(), S_OK);
    ASSERT_TRUE(
        obgw_fake::register_plugin(u"AdminConsole", CLSID_OtherPlugin, u"C:\\Other\\other.dll"));
    set_text(plugins_path(u"UserConsole"), u"Vendor", u"kept");
    // A value named like a category is no category.
    set_text(OBGW_PLUGINS_KEY, u"TrayIcon", u"a value");

    EXPECT_EQ(unregister_plugin(), S_OK);
    EXPECT_EQ(plugins(),
              ". [TrayIcon] = \"a value\"\n"
              ".\\AdminConsole\n"
              ".\\AdminConsole\\{6A11C0DE-1234-4321-8001-020304050607} = \"C:\\Other\\other.dll\"\n"
              ".\\UserConsole [Vendor] = \"kept\"\n");
    EXPECT_FALSE(has_type_library());
}

TEST_F(PluginRegistration, RemovalOfTheLastClassesLeavesOnlyThePluginsKey) {
    ASSERT_EQ(register_plugin(), S_OK);
    EXPECT_EQ(unregister_plugin(), S_OK);
    EXPECT_EQ(plugins(), ".\n");
}

// A missing key ends the removal there: what follows is left as it was.
TEST_F(PluginRegistration, RemovalOfAClassNotRegisteredStopsWithFileNotFound) {
    EXPECT_EQ(unregister_plugin(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no Plugins key

    ASSERT_EQ(register_plugin(), S_OK);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, host_keys[2].path), ERROR_SUCCESS);
    EXPECT_EQ(unregister_plugin(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    for (const HostKey& key : {host_keys[0], host_keys[1], host_keys[3]}) {
        SCOPED_TRACE(key.name);
        EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, key.path));
    }
    EXPECT_TRUE(has_type_library());
}

// The tray's own removal never changes the answer.
TEST_F(PluginRegistration, RemovalAnswersTheServerModulesResultWhateverTheTrayKey) {
    ASSERT_EQ(register_plugin(), S_OK);
    ASSERT_EQ(unregister_tray_plugin(), S_OK);
    EXPECT_EQ(unregister_tray_plugin(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(unregister_plugin(), S_OK);

    ASSERT_EQ(register_plugin(), S_OK);
    {
        const com::ScopedRegistryFailure failure(1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(unregister_plugin(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, host_keys[3].path));
}

// ---- The plug-in itself, registered and loaded by the host's rules

TEST(PluginRegistrationLoader, TheHostLoadsTheTrayFromTheKeyTheRegistrationWrote) {
    TempMachine machine;
    // The user interface library stays loaded (see the module test).
    const std::string ui = VX_USER_INTERFACE_LIBRARY_PATH;
    ASSERT_NE(LoadLibraryW(std::u16string(ui.begin(), ui.end()).c_str()), nullptr);
    const std::string path = VX_CONSOLE_PLUGIN_PATH;
    const HMODULE plugin = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    ASSERT_NE(plugin, nullptr);
    using Entry = HRESULT (*)();
    const auto do_register = reinterpret_cast<Entry>(GetProcAddress(plugin, "DllRegisterServer"));
    const auto do_unregister = reinterpret_cast<Entry>(GetProcAddress(plugin, "DllUnregisterServer"));
    ASSERT_NE(do_register, nullptr);
    ASSERT_NE(do_unregister, nullptr);
    ASSERT_EQ(do_register(), S_OK);
    {
        obgw_fake::Loader loader;
        com::ComPtr<IOBGWTrayPlugin> tray;
        ASSERT_EQ(loader.create(u"TrayIcon", CLSID_VxLxKrdIOBGWTrayInterface, IID_IOBGWTrayPlugin,
                                tray.put_void()),
                  S_OK);
        obgw_fake::PageSite host;  // any interface of the host will do
        EXPECT_EQ(tray->Init(&host), S_OK);
        tray.reset();
    }
    EXPECT_EQ(do_unregister(), S_OK);
    EXPECT_EQ(registry_dump(HKEY_LOCAL_MACHINE, OBGW_PLUGINS_KEY), ".\n");
    EXPECT_TRUE(FreeLibrary(plugin));
}

}  // namespace
