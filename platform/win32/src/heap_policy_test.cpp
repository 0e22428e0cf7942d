// The heap policy of service processes: the value the manager passes keeps
// the manager's own setting and gives it back whole, and the C library takes
// every setting of the policy (it ignores one it does not know, unsaid).

#include "win32/heap_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

TEST(HeapPolicy, TheManagersOwnSettingComesBackWhole) {
    const std::string policy = win32::service_heap_settings;
    struct Case {
        const char* name;
        const char* inherited;
        std::string passed;
    };
    const Case cases[] = {
        {"none", nullptr, policy},
        {"an empty one", "", policy},
        {"one of its own, which wins", "glibc.malloc.tcache_count=7", policy + ":glibc.malloc.tcache_count=7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string passed = win32::with_service_heap_policy(c.inherited);
        EXPECT_EQ(passed, c.passed);
        const auto back = win32::without_service_heap_policy(passed);
        if (!c.inherited || !*c.inherited) EXPECT_FALSE(back.has_value()) << *back;
        else EXPECT_EQ(back.value_or("(gone)"), c.inherited);
    }
    // Values the manager did not make stay as they are.
    for (const std::string& other : {std::string("glibc.malloc.check=0"), policy + "0", "x:" + policy}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(win32::without_service_heap_policy(other).value_or("(gone)"), other);
    }
    EXPECT_FALSE(win32::without_service_heap_policy(policy + ":").has_value());
}

// The dynamic loader this test runs under, from its mappings.
std::string dynamic_loader() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path != std::string::npos && line.find("/ld-linux", path) != std::string::npos)
            return line.substr(path);
    }
    return "";
}

TEST(HeapPolicy, TheCLibraryTakesEverySetting) {
    const std::string loader = dynamic_loader();
    ASSERT_FALSE(loader.empty());
    const std::string command = std::string("env ") + win32::heap_settings_variable + "='" +
                                win32::service_heap_settings + "' " + loader + " --list-tunables";
    const std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_NE(out, nullptr);
    std::string listed;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;) listed.append(buffer, n);
    // Each name=value of the policy, as the loader lists what it took.
    std::istringstream settings(win32::service_heap_settings);
    int seen = 0;
    for (std::string setting; std::getline(settings, setting, ':'); ++seen) {
        SCOPED_TRACE(setting);
        const auto equals = setting.find('=');
        ASSERT_NE(equals, std::string::npos);
        std::ostringstream line;
        line << "\n" << setting.substr(0, equals) << ": 0x" << std::hex
             << std::stoull(setting.substr(equals + 1)) << " ";
        EXPECT_NE(("\n" + listed).find(line.str()), std::string::npos) << listed;
    }
    EXPECT_GE(seen, 2);
}

}  // namespace
