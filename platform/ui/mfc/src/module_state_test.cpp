// Module state: every module that links the framework keeps its own instance
// and resource handles.

#include <gtest/gtest.h>

#include <memory>

#include <dlfcn.h>

#include <future>
#include <string>
#include <thread>

#include "mfc/module_state.h"
#include "ui/message_box.h"
#include "win32/module.h"

namespace {

struct Probe {
    HMODULE module = nullptr;
    HINSTANCE (*instance)() = nullptr;
    HINSTANCE (*resources)() = nullptr;
    void (*set_resources)(HINSTANCE) = nullptr;
    LPCWSTR (*start)() = nullptr;

    explicit Probe(const char* path) {
        const std::string narrow(path);
        module = LoadLibraryW(std::u16string(narrow.begin(), narrow.end()).c_str());
        if (!module) return;
        instance = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(module, "vxmfc_probe_instance"));
        resources = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(module, "vxmfc_probe_resources"));
        set_resources = reinterpret_cast<void (*)(HINSTANCE)>(
            GetProcAddress(module, "vxmfc_probe_set_resources"));
        start = reinterpret_cast<LPCWSTR (*)()>(GetProcAddress(module, "vxmfc_probe_start"));
    }
    ~Probe() {
        if (module) FreeLibrary(module);
    }
    bool loaded() const { return module && instance && resources && set_resources && start; }
};

TEST(ModuleState, EachModuleKeepsItsOwnInstanceResourceHandlesAndTitle) {
    Probe a(VXMFC_PROBE_A), b(VXMFC_PROBE_B);
    ASSERT_TRUE(a.loaded());
    ASSERT_TRUE(b.loaded());
    const HINSTANCE program = AfxGetInstanceHandle();
    EXPECT_EQ(program, GetModuleHandleW(nullptr));
    EXPECT_EQ(a.instance(), a.module);
    EXPECT_EQ(b.instance(), b.module);
    EXPECT_EQ(a.resources(), a.module);  // the instance until set
    EXPECT_EQ(std::u16string(a.start()), u"Probe A");  // string 0xE000 of its own resources
    EXPECT_EQ(std::u16string(b.start()), u"Probe B");

    // A language file of module A (any other module's handle stands for one).
    a.set_resources(b.module);
    EXPECT_EQ(a.resources(), b.module);
    EXPECT_EQ(b.resources(), b.module);
    EXPECT_EQ(AfxGetResourceHandle(), program);

    b.set_resources(program);
    EXPECT_EQ(b.resources(), program);
    EXPECT_EQ(a.resources(), b.module);
    EXPECT_EQ(AfxGetResourceHandle(), program);
}

// Whether the module's file is mapped in the process.
bool mapped(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(ModuleState, AModuleStaysLoadedWhileAThreadsMessageFilterMayCallIt) {
    auto a = std::make_unique<Probe>(VXMFC_PROBE_A);
    ASSERT_TRUE(a->loaded());
    const auto subclass =
        reinterpret_cast<BOOL (*)(HWND)>(GetProcAddress(a->module, "vxmfc_probe_subclass"));
    ASSERT_NE(subclass, nullptr);
    std::promise<void> hooked, freed;
    int answer = -1;
    std::thread ui([&] {
        const HWND window = CreateWindowExW(0, u"Static", u"w", WS_POPUP, 0, 0, 10, 10, nullptr,
                                            nullptr, nullptr, nullptr);
        const BOOL subclassed = subclass(window);
        DestroyWindow(window);
        hooked.set_value();
        freed.get_future().wait();
        // The box's loop asks the thread's filter, which runs the module's code.
        answer = subclassed ? MessageBoxW(nullptr, u"after the free", u"probe", MB_OKCANCEL) : 0;
    });
    hooked.get_future().wait();
    a.reset();  // FreeLibrary while the thread's filter holds the module's code
    EXPECT_TRUE(mapped(VXMFC_PROBE_A));
    freed.set_value();
    ui.join();
    EXPECT_EQ(answer, IDCANCEL);  // unattended
    // Nothing holds it now: the next unload is the last.
    Probe(VXMFC_PROBE_A);
    EXPECT_FALSE(mapped(VXMFC_PROBE_A));
}

}  // namespace
