#pragma once
// Test fixture of the algorithm slot and enumerator tests: a temporary
// installation built from the fake algorithm modules, a host environment
// whose flags a test sets and which records the module files it is asked
// about (control request 2), and looks at the fakes a slot loaded. The
// process's generic module is forgotten before and after each fixture.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "env/algorithm_module_test_hooks.h"
#include "env/environment_test_installation.h"
#include "support/fakes/fake_exports.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"

class AlgorithmHost : public VXLX_environment {
public:
    explicit AlgorithmHost(HMODULE module) : VXLX_environment(module, nullptr, nullptr) {}

    DWORD get_flags() override { return flags; }
    DWORD control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) override {
        if (request == VXLX_CONTROL_VERIFY_MODULE && buffer && size == sizeof(VXLX_verify_request)) {
            std::lock_guard hold(lock_);
            asked_.emplace_back(static_cast<VXLX_verify_request*>(buffer)->path);
        }
        return VXLX_environment::control(request, buffer, size, out, out_size);
    }
    void verify_signatures() {
        DWORD on = 1;
        VXLX_environment::control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
    }
    // The module files the host was asked about, in order.
    std::vector<std::u16string> asked() {
        std::lock_guard hold(lock_);
        return asked_;
    }

    DWORD flags = VXLX_HOST_UI;

private:
    std::mutex lock_;
    std::vector<std::u16string> asked_;
};

// A reference on a module some slot loaded (none when it is not loaded),
// through which the fake's key count is read.
class HeldAlgorithm {
public:
    explicit HeldAlgorithm(const std::filesystem::path& path)
        : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~HeldAlgorithm() {
        if (handle_) ::dlclose(handle_);
    }
    HeldAlgorithm(const HeldAlgorithm&) = delete;
    HeldAlgorithm& operator=(const HeldAlgorithm&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    DWORD live_keys() const {
        auto count = reinterpret_cast<VXFAKE_live_keys_fn>(::dlsym(handle_, "VXFAKE_live_keys"));
        return count ? count() : 0xFFFFFFFF;
    }

private:
    void* handle_;
};

struct GenericModuleReset {
    GenericModuleReset() { forget_generic_algorithm_module(); }
    ~GenericModuleReset() { forget_generic_algorithm_module(); }
};

struct AlgorithmInstallation {
    AlgorithmInstallation& add(std::string_view fake, std::string_view as = {}) {
        installation.install.add(fake, as);
        return *this;
    }
    // The generic fake as this installation's VxAlgs\VXALG.DLL.
    AlgorithmInstallation& add_generic() { return add("generic/VxAlgs/VXALG.DLL", "VxAlgs/VXALG.DLL"); }
    AlgorithmInstallation& settings(std::string_view text) {
        installation.install.write_file("VxHost.INI", text);
        return *this;
    }
    std::filesystem::path path(std::string_view relative) const { return installation.path(relative); }
    std::u16string wide(std::string_view relative = {}) const { return installation.wide(relative); }
    bool is_loaded(std::string_view relative) const { return bool(HeldAlgorithm(path(relative))); }

    GenericModuleReset reset;  // first made, last gone: after every slot of the host
    EnvironmentInstallation installation;
    AlgorithmHost host{installation.module};
};

inline DWORD thrown_code(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}
