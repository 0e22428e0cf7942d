// The token manager over the fake token modules: which modules the table
// keeps, installation, and tokens that outlive an unload.

#include "vxlx/token_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "env/module_manager_test_host.h"
#include "support/fakes/fake_exports.h"
#include "vxlx/error.h"
#include "support/file_bytes.h"

namespace {

// Runs the token manager against fake token modules placed in a test installation. Each test puts
// files there with add, sets up the host, and only then builds the manager over it and loads. What
// the manager did is read from outside: is_loaded tells which module files are held, and the
// exported counter of the fake tells how many tokens live. Both fakes report the same type but
// different list names, so the list name of a created token shows which module won.
constexpr char first_fake[] = "VxTokens/VxTokenLx.DLL";
constexpr char second_fake[] = "VxTokens/VxTokenLx2.DLL";

// A call that returns normally reads as 0. An exception other than VXLX_error is not caught and
// fails the test.
DWORD thrown_code(auto&& call) {
    try {
        call();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return 0;
}

// The name is copied before the token is deleted, and no token is left behind, so a later
// is_loaded check is not skewed by a module that a token still holds.
std::u16string list_name_of(VXLX_token_manager& manager) {
    VXTOK_token* token = manager.create_token(VXTOK_TYPE_MULTI_FACTOR);
    std::u16string name = token->get_list_name();
    manager.delete_token(token);
    return name;
}

// Cuts the file back to its ELF image (section headers come last), which
// drops the signature appended after it.
void strip_signature(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    unsigned char header[64] = {};
    stream.read(reinterpret_cast<char*>(header), sizeof header);
    // In a 64-bit ELF header the section table's offset is at 0x28, its entry size at 0x3A and its
    // entry count at 0x3C. Copying the bytes avoids unaligned reads.
    std::uint64_t section_offset = 0;
    std::memcpy(&section_offset, header + 0x28, 8);
    std::uint16_t entry_size = 0, entries = 0;
    std::memcpy(&entry_size, header + 0x3A, 2);
    std::memcpy(&entries, header + 0x3C, 2);
    // Closed first, so the file is not open here when it is resized.
    stream.close();
    // Widened before multiplying. With a table at 12288 and 30 entries of 64 bytes, the image ends
    // at 12288 + 1920 = 14208.
    const std::uint64_t image = section_offset + std::uint64_t(entry_size) * entries;
    // Without bytes after the image there is no signature to cut, and the test fails. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_LT(image, std::filesystem::file_size(file));
    std::filesystem::resize_file(file, image);
}

}  // namespace

// The second fake sorts first here, so the table must keep it, free the
// other module of its type, and skip files that are no usable module.
TEST(TokenManager, FirstModuleOfATypeInSortedOrderWins) {
    ModuleInstallation modules;
    // Compared byte by byte, VxTokenLx.DLL would come before a_second.dll, because V precedes a.
    // The expected winner therefore also requires an order that ignores case, and a lower-case
    // extension must be accepted.
    modules.add(first_fake)
        .add(second_fake, "VxTokens/a_second.dll")
        .add("VxAlgs/VXALG20.DLL", "VxTokens/b_no_exports.DLL");
    modules.installation.install.write_file("VxTokens/c_not_a_module.DLL", "text");
    VXLX_token_manager manager(&modules.host);
    manager.load_token_modules();

    // The winner takes slot 0. Type 0 for slot 1 marks the end of the table: rejected files leave
    // no gap and no entry.
    EXPECT_EQ(manager.get_token_module_type(0), VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(manager.get_token_module_type(1), 0u);
    EXPECT_EQ(list_name_of(manager), u"Second fake token");
    EXPECT_TRUE(is_loaded(modules.path("VxTokens/a_second.dll")));
    EXPECT_FALSE(is_loaded(modules.path(first_fake)));
    EXPECT_FALSE(is_loaded(modules.path("VxTokens/b_no_exports.DLL")));
    EXPECT_EQ(modules.host.verified.size(), 4u);  // every file was asked about

    // A type that no loaded module serves gives an error rather than a null token.
    EXPECT_EQ(thrown_code([&] { manager.create_token(0x01008005); }), VXLX_ERROR_TOKEN_NO_MODULE);
    // The module goes at once here, because list_name_of has already deleted its only token.
    manager.unload_token_modules();
    EXPECT_FALSE(is_loaded(modules.path("VxTokens/a_second.dll")));
    EXPECT_EQ(thrown_code([&] { manager.create_token(VXTOK_TYPE_MULTI_FACTOR); }),
              VXLX_ERROR_TOKEN_NO_MODULE);
}

TEST(TokenManager, VerifiedHostRefusesTamperedAndUnsignedModules) {
    struct Case {
        const char* name;
        // Damages the installed copy, so it must run after add and before the modules are loaded.
        void (*spoil)(const std::filesystem::path&);
        bool verify;
        bool loads;
    };
    // The last row cuts the same signature but turns verification off, and the module loads. That
    // shows the cut file is still a working module, so the second row fails on the signature
    // alone.
    const Case cases[] = {
        {"tampered", flip_middle_byte, true, false},
        {"unsigned", strip_signature, true, false},
        {"unsigned, verification off", strip_signature, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleInstallation modules;
        // The spoilt file sorts first and would win the type if it were accepted. The intact
        // second fake is there to take over when it is refused.
        modules.add(first_fake, "VxTokens/a_spoilt.DLL").add(second_fake);
        c.spoil(modules.path("VxTokens/a_spoilt.DLL"));
        if (c.verify) modules.host.verify_signatures();
        VXLX_token_manager manager(&modules.host);
        manager.load_token_modules();
        EXPECT_EQ(is_loaded(modules.path("VxTokens/a_spoilt.DLL")), c.loads);
        // A refused module must not end the search: the second fake then supplies the token.
        EXPECT_EQ(list_name_of(manager),
                  c.loads ? u"Fake multi-factor token" : u"Second fake token");
    }
}

TEST(TokenManager, PrebootHostLoadsDlmAndInstallsNothing) {
    ModuleInstallation modules;
    // The DLL and the DLM are different fakes, so the list name shows which extension was chosen.
    modules.add(second_fake).add(first_fake, "VxTokens/VxTokenLx.DLM");
    modules.host.flags = VXLX_HOST_PREBOOT;
    VXLX_token_manager manager(&modules.host);
    manager.load_token_modules();
    EXPECT_EQ(list_name_of(manager), u"Fake multi-factor token");
    EXPECT_FALSE(is_loaded(modules.path(second_fake)));

    // The target folder is not created beforehand, so its absence afterwards shows that the call
    // did nothing at all.
    manager.install_token_modules(modules.wide("target").c_str());
    EXPECT_FALSE(std::filesystem::exists(modules.path("target")));
}

TEST(TokenManager, InstallCopiesOnlyDlmFiles) {
    ModuleInstallation modules;
    // The same module under both extensions: only the extension can decide which one is copied.
    modules.add(first_fake).add(first_fake, "VxTokens/VxTokenLx.DLM");
    std::filesystem::create_directories(modules.path("target"));
    VXLX_token_manager manager(&modules.host);
    // No load comes first, so installing must not depend on the module table. The VxTokens folder
    // below the target is also left for the manager to create; the listing below throws if it is
    // absent.
    manager.install_token_modules(modules.wide("target").c_str());

    std::vector<std::string> copied;
    for (const auto& file : std::filesystem::directory_iterator(modules.path("target/VxTokens")))
        copied.push_back(file.path().filename().string());
    EXPECT_EQ(copied, std::vector<std::string>{"VxTokenLx.DLM"});
    EXPECT_EQ(std::filesystem::file_size(modules.path("target/VxTokens/VxTokenLx.DLM")),
              std::filesystem::file_size(modules.path("VxTokens/VxTokenLx.DLM")));
}

// A token outlives the table's unload: its module stays until the token is
// deleted through the module that made it, then goes.
TEST(TokenManager, TokenKeepsItsModuleAcrossAnUnload) {
    ModuleInstallation modules;
    modules.add(first_fake);
    VXLX_token_manager manager(&modules.host);
    manager.load_token_modules();
    VXTOK_token* token = manager.create_token(VXTOK_TYPE_MULTI_FACTOR);
    manager.unload_token_modules();
    // The table is empty at once, although the module itself is still needed by the token.
    EXPECT_EQ(manager.get_token_module_type(0), 0u);
    {
        // The test's own hold keeps the module in memory after delete_token gives up the
        // manager's, so the counter can still be called. The block must end before the last check,
        // or the module would still count as loaded.
        const HeldModule module(modules.path(first_fake));
        ASSERT_TRUE(module);
        const auto live = module.get<VXFAKE_live_tokens_fn>("VXFAKE_live_tokens");
        EXPECT_EQ(live(), 1u);
        manager.delete_token(token);
        EXPECT_EQ(live(), 0u);
    }
    EXPECT_FALSE(is_loaded(modules.path(first_fake)));
}

TEST(TokenManager, LeavesATokenItDidNotMakeAlone) {
    ModuleInstallation modules;
    modules.add(first_fake);
    VXLX_token_manager manager(&modules.host);
    manager.load_token_modules();
    const HeldModule module(modules.path(first_fake));
    ASSERT_TRUE(module);
    const auto live = module.get<VXFAKE_live_tokens_fn>("VXFAKE_live_tokens");
    // Made directly through the module's export, so the manager has no record of it even though
    // the module is in its table.
    VXTOK_token* foreign = module.get<VXTOK_new_fn>("VXTOK_new")(&modules.host);
    VXTOK_token* own = manager.create_token(VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(live(), 2u);

    manager.delete_token(foreign);
    manager.delete_token(nullptr);
    EXPECT_EQ(live(), 2u);
    manager.delete_token(own);
    // The pointer is stale by now, so the manager has to recognise it by address, without reading
    // through it.
    manager.delete_token(own);  // already gone: no second delete
    // Two tokens less the manager's own one leaves the foreign token, which is then deleted
    // through the export that matches its creation.
    EXPECT_EQ(live(), 1u);
    module.get<VXTOK_delete_fn>("VXTOK_delete")(foreign);
}

TEST(TokenManager, LoadsOneModuleOnlyAtTheEndOfTheTable) {
    ModuleInstallation modules;
    modules.add(first_fake);
    VXLX_token_manager manager(&modules.host);
    const std::u16string path = modules.wide(first_fake);
    // The index must equal the number of slots in use. The table is empty, so 1 is refused and 0
    // is accepted.
    EXPECT_FALSE(manager.load_token_module(path.c_str(), 1));
    EXPECT_TRUE(manager.load_token_module(path.c_str(), 0));
    EXPECT_EQ(manager.get_token_module_type(0), VXTOK_TYPE_MULTI_FACTOR);
    // Index 1 is now the right end of the table, so this refusal comes from the duplicate type and
    // not from the position.
    EXPECT_FALSE(manager.load_token_module(path.c_str(), 1));  // same type again
    EXPECT_FALSE(manager.load_token_module(nullptr, 1));
}
