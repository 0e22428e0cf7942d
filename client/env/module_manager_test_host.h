#pragma once
// Test fixture of the token and reader manager tests: a temporary
// installation with a host environment whose flags, folder answers and
// module verification a test can set, plus checks on the fake modules the
// managers load (whether a copy is loaded, and the fakes' own counters).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env/environment_test_installation.h"
#include "vxlx/environment.h"

// The environment with switches; control request 2 paths are recorded.
class ModuleHost : public VXLX_environment {
public:
    explicit ModuleHost(HMODULE module) : VXLX_environment(module, nullptr, nullptr) {}

    DWORD get_flags() override { return flags; }
    DWORD control(DWORD request, void* buffer, DWORD size, void* out, DWORD* out_size) override {
        if (request == VXLX_CONTROL_GET_FOLDER && !answer_folders) return 0;
        if (request == VXLX_CONTROL_VERIFY_MODULE && buffer && size == sizeof(VXLX_verify_request))
            verified.emplace_back(static_cast<VXLX_verify_request*>(buffer)->path);
        return VXLX_environment::control(request, buffer, size, out, out_size);
    }
    void verify_signatures() {
        DWORD on = 1;
        VXLX_environment::control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
    }

    DWORD flags = VXLX_HOST_UI;
    bool answer_folders = true;
    std::vector<std::u16string> verified;
};

// A reference the test holds on a module the managers loaded (or null when
// it is not loaded), so the fake's counters can be read.
class HeldModule {
public:
    explicit HeldModule(const std::filesystem::path& path)
        : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~HeldModule() {
        if (handle_) ::dlclose(handle_);
    }
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    template <class Function>
    Function get(const char* name) const {
        return reinterpret_cast<Function>(::dlsym(handle_, name));
    }

private:
    void* handle_;
};

inline bool is_loaded(const std::filesystem::path& path) { return bool(HeldModule(path)); }

struct ModuleInstallation {
    ModuleInstallation& add(std::string_view fake, std::string_view as = {}) {
        installation.install.add(fake, as);
        return *this;
    }
    std::filesystem::path path(std::string_view relative) const {
        return installation.path(relative);
    }
    std::u16string wide(std::string_view relative = {}) const { return installation.wide(relative); }

    EnvironmentInstallation installation;
    ModuleHost host{installation.module};
};
