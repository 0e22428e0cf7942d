#pragma once
// The program's registration as a registry listing (tests/support
// registry_dump) and the golden listing it is compared with
// (testdata/registration_local_server.txt).

#include <fstream>
#include <sstream>
#include <string>

#include "support/registry_dump.h"
#include "win32/text.h"

namespace domain_test {

// HKCR as text, `module` (the registered program's Windows path) shown as
// %MODULE% and its folder as %FOLDER%.
inline std::string registered_classes(const std::u16string& module) {
    std::string text = registry_dump(HKEY_CLASSES_ROOT, u"");
    const std::string path = win32::utf16_to_utf8(module);
    const auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    };
    replace_all(path, "%MODULE%");
    replace_all(path.substr(0, path.rfind('\\')), "%FOLDER%");
    return text;
}

// The golden listing; a service registration adds the AppID's two values.
inline std::string golden_classes(bool service) {
    std::ifstream file(std::string(VX_DOMAIN_TESTDATA) + "/registration_local_server.txt");
    std::stringstream text;
    text << file.rdbuf();
    std::string dump = text.str();
    if (service) {
        const std::string appid = ".\\AppID\\{F107B96E-D0F8-4237-B926-CC379634AB60}";
        const std::string line = appid + " = \"Authenticator\"\n";
        dump.insert(dump.find(line) + line.size(), appid + " [LocalService] = \"VUZedozi\"\n" +
                                                       appid + " [ServiceParameters] = \"-Service\"\n");
    }
    return dump;
}

}  // namespace domain_test
