// Copying module files to a target installation, for both managers: the
// piecewise copy and the error code of each failure.

#include "env/module_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "env/module_manager_test_host.h"
#include "env/reader_manager.h"
#include "vxlx/token_manager.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/files.h"

namespace {

// Runs the same copy checks against both managers. Each entry pairs a call of one manager's
// copy_module_file() with the three codes expected from it, and copy_code() turns the outcome into
// a number that can be compared. A second test goes through install_reader_modules() to see that a
// failing copy also stops the files after it.
struct Copier {
    const char* name;
    std::function<void(ModuleHost&, const WCHAR*, const WCHAR*)> copy;
    VXLX_copy_codes codes;
};

const Copier copiers[] = {
    {"token manager",
     [](ModuleHost& host, const WCHAR* from, const WCHAR* to) {
         VXLX_token_manager(&host).copy_module_file(from, to);
     },
     {VXLX_ERROR_TOKEN_COPY_OPEN, VXLX_ERROR_TOKEN_COPY_READ, VXLX_ERROR_TOKEN_COPY_WRITE}},
    {"reader manager",
     [](ModuleHost& host, const WCHAR* from, const WCHAR* to) {
         VXLX_reader_manager(&host).copy_module_file(from, to);
     },
     {VXLX_ERROR_READER_COPY_OPEN, VXLX_ERROR_READER_COPY_READ, VXLX_ERROR_READER_COPY_WRITE}},
};

// Returns 0 for a copy that did not throw. Exceptions of other types pass through and fail the
// test.
DWORD copy_code(const Copier& copier, ModuleHost& host, const std::u16string& from,
                const std::u16string& to) {
    try {
        copier.copy(host, from.c_str(), to.c_str());
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

TEST(ModuleFiles, CopyTakesWholeFilesAndNamesEachFailure) {
    for (const Copier& copier : copiers) {
        SCOPED_TRACE(copier.name);
        ModuleInstallation modules;
        // 32891 bytes make two full pieces and a rest of 123, so both the loop and its short last
        // step are used.
        std::string content(2 * 16384 + 123, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
        modules.installation.install.write_file("source.DLM", content);
        modules.installation.install.write_file("empty.DLM", "");
        modules.installation.install.write_file("locked.DLM", "old");
        const std::u16string locked = modules.wide("locked.DLM");
        // The read-only mark makes opening the file for writing fail, which is reported with the
        // write code.
        SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);

        EXPECT_EQ(copy_code(copier, modules.host, modules.wide("source.DLM"), modules.wide("copy.DLM")), 0u);
        EXPECT_EQ(read_all(modules.path("copy.DLM")), content);
        // copy.DLM still holds the 32891 bytes of the copy before, so a size of 0 shows that the
        // old content was dropped.
        EXPECT_EQ(copy_code(copier, modules.host, modules.wide("empty.DLM"), modules.wide("copy.DLM")), 0u);
        EXPECT_EQ(std::filesystem::file_size(modules.path("copy.DLM")), 0u);

        EXPECT_EQ(copy_code(copier, modules.host, modules.wide("missing.DLM"), modules.wide("x.DLM")),
                  copier.codes.open_source);
        EXPECT_EQ(copy_code(copier, modules.host, modules.wide("source.DLM"), locked),
                  copier.codes.write);
        // The refused open must not have emptied the destination.
        EXPECT_EQ(read_all(modules.path("locked.DLM")), "old");
        EXPECT_EQ(copy_code(copier, modules.host, modules.wide("source.DLM"),
                            modules.wide("no/folder/x.DLM")),
                  copier.codes.write);
        // Takes the mark off again before the installation goes away at the end of this pass.
        SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(ModuleFiles, FailedCopyEndsTheInstallation) {
    ModuleInstallation modules;
    modules.add("VxReaders/VxReaderPcSc.DLL", "VxReaders/A.DLM")
        .add("VxReaders/VxReaderPcSc.DLL", "VxReaders/B.DLM");
    // The target folder is made beforehand so that a read-only A.DLM can wait in it.
    std::filesystem::create_directories(modules.path("target/VxReaders"));
    modules.installation.install.write_file("target/VxReaders/A.DLM", "old");
    const std::u16string locked = modules.wide("target/VxReaders/A.DLM");
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY);
    VXLX_reader_manager manager(&modules.host);
    try {
        manager.install_reader_modules(modules.wide("target").c_str());
        ADD_FAILURE() << "no error";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), VXLX_ERROR_READER_COPY_WRITE);
    }
    // A.DLM sorts before B.DLM and fails first, so a B.DLM in the target would mean the loop had
    // gone on.
    EXPECT_FALSE(std::filesystem::exists(modules.path("target/VxReaders/B.DLM")));
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}
