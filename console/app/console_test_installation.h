#pragma once
// The console tests' installation: a throw-away machine and a temporary
// installation folder holding a module named VxLxKrd.dll (a copy of a fake
// module, loaded so that the host and the application find the folder
// through its handle), with helpers for its settings, log and language
// files. The recording double of the user interface library starts empty.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "console_app.h"
#include "support/fake_client_manager.h"
#include "support/fake_installation.h"
#include "support/held_log.h"
#include "support/temp_machine.h"
#include "ui_recording_double.h"
#include "win32/module.h"

namespace console_test {

inline constexpr char module_name[] = "VxLxKrd.dll";
inline constexpr char settings_name[] = "VxLxKrd.INI";
inline constexpr char log_name[] = "VxLxKrd.LOG";
inline constexpr char settings_traced[] = "[Debug]\nTrace=1\n[disk]\nboot.message=From the INI\n";

// The templates of the prompt dialogs.
inline constexpr WORD IDD_ERROR = 3910;
inline constexpr WORD IDD_PASSWORD = 3911;
inline constexpr WORD IDD_USER_NAME_PASSWORD = 3905;
inline constexpr WORD IDD_NEW_PASSWORD = 3907;
inline constexpr WORD IDD_TOKEN_INSERT = 3908;
inline constexpr WORD IDD_TIMEOUT = 3909;

inline std::u16string windows_path(const std::filesystem::path& path) {
    std::string text = path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return std::u16string(text.begin(), text.end());  // temporary paths are ASCII
}

class ConsoleInstallation {
public:
    explicit ConsoleInstallation(const char* settings = settings_traced) {
        ui_double::reset();
        install.add("VxAlgs/VXALG20.DLL", module_name);
        if (settings) install.write_file(settings_name, settings);
        module = LoadLibraryW(windows_path(install.root() / module_name).c_str());
        EXPECT_NE(module, nullptr);
    }
    ~ConsoleInstallation() {
        if (module) FreeLibrary(module);
        ui_double::reset();
    }
    ConsoleInstallation(const ConsoleInstallation&) = delete;
    ConsoleInstallation& operator=(const ConsoleInstallation&) = delete;

    std::filesystem::path path(std::string_view relative) const { return install.root() / relative; }
    std::u16string wide(std::string_view relative) const { return windows_path(path(relative)); }

    std::string read(std::string_view relative) const {
        std::ifstream file(path(relative), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string log() const { return read(log_name); }
    void clear_log() const { test_support::remove_held_log(path(log_name)); }
    bool log_exists() const { return std::filesystem::exists(path(log_name)); }

    TempMachine machine;
    FakeInstallation install;
    HMODULE module = nullptr;
};

// The application over the installation's module and a fake client manager
// (which records the interfaces it was bound to).
class TestApp : public CVxLxKrdApp {
public:
    explicit TestApp(HMODULE module) : module_(module) {}

    HINSTANCE module_instance() const override { return module_; }

    FakeClientManager* fake = nullptr;  // the manager made, while it lives
    VXLX_host* bound_host = nullptr;
    VXRDR_host* bound_reader_host = nullptr;
    int managers_made = 0;

protected:
    std::unique_ptr<vxlx::ClientManagerOps> make_client_manager(VXLX_host& host,
                                                                VXRDR_host& reader_host) override {
        ++managers_made;
        bound_host = &host;
        bound_reader_host = &reader_host;
        auto made = std::make_unique<FakeClientManager>();
        fake = made.get();
        return made;
    }

private:
    HMODULE module_;
};

}  // namespace console_test
