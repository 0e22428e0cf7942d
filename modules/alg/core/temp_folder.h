/*
 * Holds one native path from construction to destruction: the file helpers work on it directly,
 * while windows() translates it for code that takes Windows paths.
 */
#pragma once
// For tests: a fresh real folder, removed with everything in it at the end
// of the scope, known by its Linux and its Windows path.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "win32/paths.h"

namespace vxalg::test {

class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("vxalg-" + std::to_string(seed()) + "-" + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // The error_code overload reports filesystem errors instead of throwing them, since an
        // exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The final backslash marks a folder to which a file name can be appended directly.
    std::u16string windows() const { return win32::windows_form_of(path_.string()) + u"\\"; }
    std::u16string windows(const std::string& name) const {
        return win32::windows_form_of((path_ / name).string());
    }

    // The stream closes on return, so the bytes are in the file before the test's next step opens
    // it.
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(path_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

private:
    std::filesystem::path path_;
};

}  // namespace vxalg::test
