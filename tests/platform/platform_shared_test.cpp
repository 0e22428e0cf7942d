// One user-mode platform per process: what a loaded module does through the
// platform (handles, last error, clock, COM classes) is the host's, and an
// installation tree copied to another folder still loads its modules, which
// fail with ERROR_MOD_NOT_FOUND when a platform library they need is gone.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "com/activation.h"
#include "com/builtin_class.h"
#include "com/object.h"
#include "support/temp_machine.h"
#include "vxlx/alg.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

std::u16string wide(const fs::path& path) { return win32::utf8_to_utf16(path.string()); }

// The probe module's exports (platform_probe_module.cpp).
struct Probe {
    HMODULE module = nullptr;
    HANDLE (*open)(const char16_t*) = nullptr;
    void (*set_last_error)(DWORD) = nullptr;
    void (*system_time)(FILETIME*) = nullptr;
    HRESULT (*create)(const CLSID*, const IID*, void**) = nullptr;

    explicit Probe(const fs::path& file) {
        module = LoadLibraryW(wide(file).c_str());
        if (!module) return;
        open = reinterpret_cast<decltype(open)>(GetProcAddress(module, "VXPROBE_open"));
        set_last_error = reinterpret_cast<decltype(set_last_error)>(
            GetProcAddress(module, "VXPROBE_set_last_error"));
        system_time =
            reinterpret_cast<decltype(system_time)>(GetProcAddress(module, "VXPROBE_system_time"));
        create = reinterpret_cast<decltype(create)>(GetProcAddress(module, "VXPROBE_create"));
    }
    ~Probe() {
        if (module) FreeLibrary(module);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool complete() const { return module && open && set_last_error && system_time && create; }
};

const fs::path build_probe = fs::path(VX_TEST_INSTALL_DIR) / "platform/VXPROBE.DLL";

class PlatformShared : public ::testing::Test {
protected:
    TempMachine m_;
};

TEST_F(PlatformShared, HandleOpenedInTheModuleIsTheHosts) {
    Probe probe(build_probe);
    ASSERT_TRUE(probe.complete()) << GetLastError();
    std::ofstream(m_.path("data.bin"), std::ios::binary) << "shared handle";

    const HANDLE file = probe.open(wide(m_.path("data.bin")).c_str());
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    char buffer[32] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(buffer, read), "shared handle");
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));  // one table: the host's close ended the module's handle
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PlatformShared, LastErrorAndClockAreTheHosts) {
    Probe probe(build_probe);
    ASSERT_TRUE(probe.complete()) << GetLastError();
    SetLastError(ERROR_SUCCESS);
    probe.set_last_error(1234);
    EXPECT_EQ(GetLastError(), 1234u);

    win32::FakeClock clock(0x01D9'0000'1234'5678ull);
    win32::ScopedClock scoped(clock);
    FILETIME now{};
    probe.system_time(&now);
    EXPECT_EQ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime,
              0x01D9'0000'1234'5678ull);
}

// A class the host registers; the module creates it through CoCreateInstance.
constexpr CLSID CLSID_HostThing{0x6D1C2E51, 0x3B7A, 0x4E0F, {0x9A, 0x21, 0x5C, 0x7E, 0x10, 0x44, 0xB2, 0x0D}};
std::atomic<int> things_made{0};

class HostThing : public com::Object<IUnknown, IID_IUnknown> {};

HRESULT make_host_thing(REFIID iid, void** object) {
    auto* thing = new HostThing;
    const HRESULT result = thing->QueryInterface(iid, object);
    thing->Release();
    if (SUCCEEDED(result)) ++things_made;
    return result;
}

const com::BuiltinClass host_thing(CLSID_HostThing, make_host_thing);

TEST_F(PlatformShared, ModuleCreatesAClassTheHostRegistered) {
    Probe probe(build_probe);
    ASSERT_TRUE(probe.complete()) << GetLastError();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    const int before = things_made;
    void* object = nullptr;
    EXPECT_EQ(probe.create(&CLSID_HostThing, &IID_IUnknown, &object), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(things_made, before + 1);
    static_cast<IUnknown*>(object)->Release();
    CoUninitialize();
}

// The installation trees copied into the machine's folder, as a machine's
// installation is: the product's and the test modules'.
class CopiedTrees : public PlatformShared {
protected:
    void SetUp() override {
        for (const auto& [from, to] : {std::pair{fs::path(VX_INSTALL_DIR), install_},
                                       std::pair{fs::path(VX_TEST_INSTALL_DIR), test_install_}}) {
            fs::create_directories(to);
            fs::copy(from, to, fs::copy_options::recursive);
        }
    }

    // Every module file of a tree, outside its platform library folder.
    static std::vector<fs::path> modules_of(const fs::path& tree) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file() || entry.path().parent_path() == tree / "lib") continue;
            std::string extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(), ::toupper);
            if (extension == ".DLL" || extension == ".DLM") found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    const fs::path install_ = m_.path("copy/install");
    const fs::path test_install_ = m_.path("copy/test-install");
};

TEST_F(CopiedTrees, AesModuleAndFakesLoad) {
    for (const fs::path& file : {install_ / "VxAlgs/VXALG12.DLL", install_ / "VxAlgs/VXALG12.DLM"}) {
        SCOPED_TRACE(file.string());
        const HMODULE module = LoadLibraryW(wide(file).c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        EXPECT_NE(GetProcAddress(module, "VXALG_get_interface"), nullptr);
        EXPECT_TRUE(FreeLibrary(module));
    }
    const auto fakes = modules_of(test_install_);
    EXPECT_GE(fakes.size(), 10u);
    for (const fs::path& file : fakes) {
        SCOPED_TRACE(file.string());
        const HMODULE module = LoadLibraryW(wide(file).c_str());
        EXPECT_NE(module, nullptr) << GetLastError();
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
}

TEST_F(CopiedTrees, MissingPlatformLibraryIsModNotFound) {
    // A library the process already has is shared by name, wherever a module
    // would look for it; vx_wmi is one this program does not link.
    if (void* loaded = ::dlopen("libvx_wmi.so", RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(loaded);
        GTEST_SKIP() << "vx_wmi is already in this process";
    }
    const fs::path probe_file = test_install_ / "platform/VXPROBE.DLL";
    const fs::path wmi = test_install_ / "lib/libvx_wmi.so";
    const fs::path kept = m_.path("libvx_wmi.so");
    fs::rename(wmi, kept);
    SetLastError(ERROR_SUCCESS);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LoadLibraryW(wide(probe_file).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("libvx_wmi.so"), std::string::npos);

    // Put back, the tree's own copy is found beside the module's folder.
    fs::rename(kept, wmi);
    Probe probe(probe_file);
    ASSERT_TRUE(probe.complete()) << GetLastError();
    probe.set_last_error(1234);
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
