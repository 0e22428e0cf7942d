// The plug-in library as the host framework loads it: its exports, its
// answers before any object exists, and an unload after the application
// started that leaves no thread behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "com/class_factory.h"
#include "com/hresult.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

namespace fs = std::filesystem;

using CanUnloadNow = HRESULT (*)();
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

constexpr GUID CLSID_NotServed{0x0D1E5A17, 0x3C2B, 0x4A90, {0x8E, 1, 2, 3, 4, 5, 6, 7}};

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::u16string user_interface_library_path() {
    const std::string path = VX_USER_INTERFACE_LIBRARY_PATH;
    return std::u16string(path.begin(), path.end());
}

std::u16string plugin_path() {
    const std::string path = VX_CONSOLE_PLUGIN_PATH;
    return std::u16string(path.begin(), path.end());
}

TEST(ConsolePlugIn, AnswersWithoutObjectsAndUnloadsWithoutAThreadLeft) {
    TempMachine machine;
    // The user interface library stays loaded, as in a host that shows
    // dialogs of its own: the sanitizer's exit scan cannot walk the thread
    // storage of a library that was unloaded.
    ASSERT_NE(LoadLibraryW(user_interface_library_path().c_str()), nullptr);
    const std::size_t before = thread_count();
    const HMODULE plugin = LoadLibraryW(plugin_path().c_str());
    ASSERT_NE(plugin, nullptr) << GetLastError();
    const auto can_unload =
        reinterpret_cast<CanUnloadNow>(GetProcAddress(plugin, "DllCanUnloadNow"));
    const auto get_class_object =
        reinterpret_cast<GetClassObject>(GetProcAddress(plugin, "DllGetClassObject"));
    ASSERT_NE(can_unload, nullptr);
    ASSERT_NE(get_class_object, nullptr);
    // The library's own code stays inside it.
    EXPECT_EQ(GetProcAddress(plugin, "VXLX_console_app"), nullptr);

    EXPECT_EQ(can_unload(), S_OK);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(get_class_object(CLSID_NotServed, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(can_unload(), S_OK);

    EXPECT_TRUE(FreeLibrary(plugin));
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
