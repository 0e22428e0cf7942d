#pragma once
// Test fixture for the environment tests: a temporary installation folder
// holding a host module (a copy of a fake module, loaded so that the
// environment finds its folder through the module handle), with helpers to
// write its settings and error-text files and to read its log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_installation.h"
#include "win32/module.h"

class EnvironmentInstallation {
public:
    // `settings` becomes VxHost.INI when given.
    explicit EnvironmentInstallation(std::string_view settings = {}) {
        install.add("VxAlgs/VXALG20.DLL", "VxHost.dll");
        if (!settings.empty()) install.write_file("VxHost.INI", settings);
        module = LoadLibraryW(wide("VxHost.dll").c_str());
        EXPECT_NE(module, nullptr) << "host module did not load";
    }
    ~EnvironmentInstallation() {
        if (module) FreeLibrary(module);
    }
    EnvironmentInstallation(const EnvironmentInstallation&) = delete;
    EnvironmentInstallation& operator=(const EnvironmentInstallation&) = delete;

    // The folder (or a file in it) as the environment names it.
    std::u16string wide(std::string_view relative = {}) const {
        std::string text = relative.empty() ? install.root().string()
                                            : (install.root() / relative).string();
        for (char& c : text) {
            if (c == '/') c = '\\';
        }
        return std::u16string(text.begin(), text.end());  // temporary paths are ASCII
    }

    std::filesystem::path path(std::string_view relative) const {
        return install.root() / relative;
    }

    std::string read(std::string_view relative) const {
        std::ifstream file(path(relative), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    FakeInstallation install;
    HMODULE module = nullptr;
};
