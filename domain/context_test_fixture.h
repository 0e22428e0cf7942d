#pragma once
// The domain tests' fixture: a module of the domain service in a fresh
// installation folder (made the module instance) on a throw-away machine,
// with a client manager fake lent to the context. The test makes the context
// (instance); the fixture releases it and forgets the error event's source.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application_context.h"
#include "context_test_hooks.h"
#include "module_resources.h"
#include "support/fake_client_manager.h"
#include "support/fake_installation.h"
#include "support/held_log.h"
#include "support/temp_machine.h"
#include "ui_recording_double.h"
#include "win32/eventlog.h"
#include "win32/module.h"

namespace domain_test {

inline constexpr char module_name[] = "VxLxAuthenticatorService.dll";
inline constexpr char settings_name[] = "VxLxAuthenticatorService.INI";
inline constexpr char log_name[] = "VxLxAuthenticatorService.LOG";
inline constexpr char settings_traced[] = "[Debug]\nTrace=1\n[disk]\nboot.message=From the INI\n";
inline constexpr char16_t boot_message[] = u"Starting Drive Encryption||Please wait...||";

inline std::u16string windows_path(const std::filesystem::path& path) {
    std::string text = path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return std::u16string(text.begin(), text.end());  // temporary paths are ASCII
}

class ContextTest : public ::testing::Test {
protected:
    explicit ContextTest(const char* settings = settings_traced) {
        ui_double::reset();
        install_.add("VxAlgs/VXALG20.DLL", module_name);
        install_.write_file(settings_name, settings);
        module_ = LoadLibraryW(windows_path(install_.root() / module_name).c_str());
        EXPECT_NE(module_, nullptr);
        set_module_instance(module_);
    }
    ~ContextTest() override {
        release_application_context();
        domain_test_hooks::reset_error_event();
        if (module_) FreeLibrary(module_);
        ui_double::reset();
    }

    std::string log() const {
        std::ifstream file(install_.root() / log_name, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void clear_log() const { test_support::remove_held_log(install_.root() / log_name); }

    std::vector<win32::EventRecord> events() const {
        return win32::read_event_log(machine_.path("eventlog"), "Application");
    }

    TempMachine machine_;
    FakeInstallation install_;
    HMODULE module_ = nullptr;
    FakeClientManager fake_;
    domain_test_hooks::ScopedClientManager lend_{fake_};
};

class UntracedContextTest : public ContextTest {
protected:
    UntracedContextTest() : ContextTest("[disk]\nboot.message=From the INI\n") {}
};

}  // namespace domain_test
