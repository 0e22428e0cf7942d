// Version information from a loaded module, files on disk and language
// files, and blocks that are cut or damaged.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "blob_writer.h"
#include "resource_source.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/resources.h"
#include "win32/text.h"
#include "win32/version.h"

namespace {

namespace fs = std::filesystem;

// Checks the version calls against real modules, compiled language files and blocks spoiled on
// purpose. Both tests fetch a block with version_block, which runs the size call and then the read
// call, and query it by path. The first test runs one table of expectations over three kinds of
// source; the second cuts or overwrites a good block, then builds small files that lack parts. An
// empty block means that the size call found nothing, so callers assert on it before querying.
std::vector<std::byte> version_block(const std::u16string& file) {
    // Starts at a value other than 0 to show that the call really writes the handle.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<std::byte> block(size);
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data())) << GetLastError();
    }
    return block;
}

// A failed query comes back as a marker text, so present and absent strings are checked with the
// same comparison.
std::u16string text_value(const void* block, std::u16string path) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block, path.c_str(), &value, &length)) return u"<missing>";
    // The length counts the terminator, which is left out of the result.
    return std::u16string(static_cast<const WCHAR*>(value), length - 1);
}

std::u16string module_path(HMODULE module) {
    WCHAR path[1024];
    const DWORD length = GetModuleFileNameW(module, path, 1024);
    return std::u16string(path, length);
}

TEST(Version, FixedPartTranslationAndStringsOfModulesAndFiles) {
    const HMODULE loaded = LoadLibraryW(win32::utf8_to_utf16(VXUI_RESOURCE_MODULE).c_str());
    ASSERT_NE(loaded, nullptr) << GetLastError();
    struct Case {
        const char* name;
        std::u16string file;
        DWORD file_ms, file_ls, product_ms;
        DWORD translation;
        std::u16string present, value, missing;
    };
    // Versions are packed as two 16-bit halves: 0x00050002 and 0x00000011 are 5.2.0.17. The
    // translation has the language in its low word and the code page in its high word, so
    // 0x04E40409 belongs to the key 040904E4. The program's file shows that strings are found by
    // the path asked for, even when the translation names another language.
    const Case cases[] = {
        {"loaded module", module_path(loaded), 0x00010002, 0x00030004, 0x00010002, 0x04E40409,
         u"\\StringFileInfo\\040904e4\\FileDescription", u"Resource test module",
         u"\\StringFileInfo\\040904e4\\CompanyName"},
        {"the program's file", module_path(nullptr), 0x00050002, 0x00000011, 0x00050002, 0x04B00409,
         u"\\StringFileInfo\\040704B0\\FileVersion", u"5.2.0.17 (de)",
         u"\\StringFileInfo\\041104B0\\FileVersion"},
        {"language file", win32::utf8_to_utf16(VXUI_LANGUAGE_FILE), 0x00050002, 0x00000011, 0, 0x04B00407,
         u"\\StringFileInfo\\040704B0\\FileVersion", u"5.2.0.17", u"\\StringFileInfo\\040904B0\\FileVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::byte> block = version_block(c.file);
        ASSERT_FALSE(block.empty());
        LPVOID value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
        ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, c.file_ms);
        EXPECT_EQ(fixed->dwFileVersionLS, c.file_ls);
        EXPECT_EQ(fixed->dwProductVersionMS, c.product_ms);
        ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
        ASSERT_GE(length, 4u);
        DWORD first;
        // Copied rather than read through a cast, so neither the alignment nor the type of the
        // bytes matters.
        std::memcpy(&first, value, sizeof first);
        EXPECT_EQ(first, c.translation);
        EXPECT_EQ(text_value(block.data(), c.present), c.value);
        EXPECT_EQ(text_value(block.data(), c.missing), u"<missing>");
    }
    EXPECT_TRUE(FreeLibrary(loaded));
    // Not loaded any more: read from the file all the same.
    EXPECT_EQ(text_value(version_block(win32::utf8_to_utf16(VXUI_RESOURCE_MODULE)).data(),
                         u"\\StringFileInfo\\040904E4\\FileDescription"),
              u"Resource test module");
}

TEST(Version, CutDamagedAndMissingBlocksAreRefused) {
    const std::u16string program = module_path(nullptr);
    const std::vector<std::byte> whole = version_block(program);
    // Makes sure that the write at offset 92 below stays inside the block.
    ASSERT_GT(whole.size(), 200u);

    // Cut after the fixed part: that part answers, what lay behind the cut does not.
    std::vector<std::byte> cut(whole.size() / 3);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(cut.size()), cut.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_TRUE(VerQueryValueW(cut.data(), u"\\", &value, &length));
    EXPECT_FALSE(VerQueryValueW(cut.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_FALSE(VerQueryValueW(cut.data(), u"\\StringFileInfo\\040704B0\\FileVersion", &value, &length));

    // A child that claims more than its parent holds.
    std::vector<std::byte> damaged = whole;
    const WORD huge = 0xFFF0;
    // The root's header takes 6 bytes and its key 32, padded from 38 to 40; with the 52 bytes of
    // the fixed part, the first child starts at 92.
    std::memcpy(damaged.data() + 92, &huge, sizeof huge);  // StringFileInfo's length
    EXPECT_FALSE(VerQueryValueW(damaged.data(), u"\\StringFileInfo\\040704B0\\FileVersion", &value, &length));

    // Files without a version block, or without a Translation pair.
    std::string pattern = (fs::temp_directory_path() / "vxui-version-XXXXXX").string();
    // mkdtemp writes the unique name into the pattern itself, so it needs a writable string.
    const fs::path folder = ::mkdtemp(pattern.data());
    // Turns resource source into a binary file in the folder. The stream is a temporary that
    // closes at the end of its statement, so the file is complete before its path is returned.
    const auto compile = [&](const char* name, const char* source) {
        const std::vector<std::byte> blob = vxrc::write_blob(vxrc::parse_source(source, folder / "x.vxrc"));
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
        return win32::utf8_to_utf16((folder / name).string());
    };
    const std::u16string none = compile("NONE.LNG", "string 1 \"x\"\n");
    // Both failures return size 0, and only the last error tells them apart: a file without a
    // version resource here, a file that does not exist further down. A null handle pointer is
    // accepted too.
    EXPECT_EQ(GetFileVersionInfoSizeW(none.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // Only the fixed part is given, so the root query must succeed while the translation query
    // fails.
    const std::u16string bare = compile("BARE.LNG", "version\nfileversion 1.0.0.0\nend\n");
    const std::vector<std::byte> bare_block = version_block(bare);
    ASSERT_FALSE(bare_block.empty());
    EXPECT_TRUE(VerQueryValueW(bare_block.data(), u"\\", &value, &length));
    EXPECT_FALSE(VerQueryValueW(bare_block.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(GetFileVersionInfoSizeW((folder / "absent.dll").u16string().c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::remove_all(folder);
}

}  // namespace
