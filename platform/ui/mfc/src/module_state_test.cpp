// Module state: every module that links the framework keeps its own instance
// and resource handles.

#include <gtest/gtest.h>

#include <string>

#include "mfc/module_state.h"
#include "win32/module.h"

namespace {

struct Probe {
    HMODULE module = nullptr;
    HINSTANCE (*instance)() = nullptr;
    HINSTANCE (*resources)() = nullptr;
    void (*set_resources)(HINSTANCE) = nullptr;

    explicit Probe(const char* path) {
        const std::string narrow(path);
        module = LoadLibraryW(std::u16string(narrow.begin(), narrow.end()).c_str());
        if (!module) return;
        instance = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(module, "vxmfc_probe_instance"));
        resources = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(module, "vxmfc_probe_resources"));
        set_resources = reinterpret_cast<void (*)(HINSTANCE)>(
            GetProcAddress(module, "vxmfc_probe_set_resources"));
    }
    ~Probe() {
        if (module) FreeLibrary(module);
    }
    bool loaded() const { return module && instance && resources && set_resources; }
};

TEST(ModuleState, EachModuleKeepsItsOwnInstanceAndResourceHandles) {
    Probe a(VXMFC_PROBE_A), b(VXMFC_PROBE_B);
    ASSERT_TRUE(a.loaded());
    ASSERT_TRUE(b.loaded());
    const HINSTANCE program = AfxGetInstanceHandle();
    EXPECT_EQ(program, GetModuleHandleW(nullptr));
    EXPECT_EQ(a.instance(), a.module);
    EXPECT_EQ(b.instance(), b.module);
    EXPECT_EQ(a.resources(), a.module);  // the instance until set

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

}  // namespace
