#pragma once
// Tests of the library: a module loaded by path from a temporary
// installation folder of its own, with the files a case needs beside it, so
// its folder, languages folder and error-text files are the test's.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/fake_installation.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/text.h"

namespace uilib_test {

using Files = std::map<std::string, std::string>;  // relative path -> bytes

inline std::u16string wide(const std::filesystem::path& path) {
    std::u16string text = win32::utf8_to_utf16(path.string());
    for (char16_t& c : text)
        if (c == u'/') c = u'\\';
    return text;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class InstalledModule {
public:
    // `name` is a copy of `source` (default: a fake module of the test
    // installation tree); the files are written before it loads.
    explicit InstalledModule(const Files& files = {}, const std::string& name = "VxHost.dll",
                             const std::filesystem::path& source = {}) {
        if (source.empty()) install.add("VxAlgs/VXALG20.DLL", name);
        else std::filesystem::copy_file(source, install.root() / name);
        for (const auto& [path, bytes] : files) install.write_file(path, bytes);
        module = LoadLibraryW(path(name).c_str());
        EXPECT_NE(module, nullptr) << GetLastError();
    }
    ~InstalledModule() {
        if (module) FreeLibrary(module);
    }
    InstalledModule(const InstalledModule&) = delete;
    InstalledModule& operator=(const InstalledModule&) = delete;

    // The folder, or a file in it, as the library names it.
    std::u16string path(std::string_view relative = {}) const {
        return wide(relative.empty() ? install.root() : install.root() / relative);
    }

    FakeInstallation install;
    HMODULE module = nullptr;
};

}  // namespace uilib_test
