// The token proxy over the fake token module: lazy loading, the localised
// names of Token_%08x.xml, the password logon gate and the kept password.

#include "vxlx/token_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "env/module_manager_test_host.h"
#include "vxlx/token_manager.h"
#include "support/fakes/fake_exports.h"
#include "vxlx/error.h"

namespace {

// Exercises the token proxy over a real manager that has loaded the fake token module.
// ProxyFixture sets both up and also holds the module itself, so the tests can read its count of
// live tokens and change the capabilities it reports. The count shows when the proxy creates and
// deletes its token, while the texts show whether the module or the information file supplied
// them.
constexpr char fake[] = "VxTokens/VxTokenLx.DLL";
// The digits are the multi-factor type 0x01008004 as the proxy formats it; under another name the
// file would not be found.
constexpr char information_file[] = "VxTokens/Languages/Token_01008004.xml";
constexpr char16_t module_list_name[] = u"Fake multi-factor token";

// The fake token module loaded by a manager, and held by the test too.
struct ProxyFixture {
    DWORD live_tokens() const {
        return module.get<VXFAKE_live_tokens_fn>("VXFAKE_live_tokens")();
    }
    // Returns a value only so that it can initialise a member, which makes it run between building
    // the manager and opening the held module.
    bool load() {
        modules.add(fake);
        manager.load_token_modules();
        return true;
    }

    // The order of these members matters. The file must be installed and loaded before it is held,
    // and on destruction the hold goes first, then the manager, then the host it uses.
    ModuleInstallation modules;
    VXLX_token_manager manager{&modules.host};
    bool loaded = load();
    HeldModule module{modules.path(fake)};
};

// Puts an entry of another type first, so a lookup that merely took the first entry would return
// Other.
std::string information(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<VxTokenInformation>\n"
           "<Token type=\"01008005\"><PromptName>Other</PromptName></Token>\n" +
           entries + "</VxTokenInformation>\n";
}

}  // namespace

TEST(TokenProxy, TokenInformationFileReplacesThePresentNames) {
    // Longer than the name buffer: 127 characters and the terminator remain of the 200.
    const std::string long_name(200, 'n');
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        std::u16string prompt, list;
    };
    // An empty prompt is what the fake module itself supplies. The wrong-root and malformed rows
    // do contain an entry for the type, so its list name must not get through.
    const Case cases[] = {
        {"prompt only", information("<Token type=\"01008004\"><PromptName>Karte</PromptName></Token>\n"),
         u"Karte", module_list_name},
        {"both names", information("<Token type=\"01008004\"><PromptName>P</PromptName>"
                                   "<ListName>L</ListName></Token>\n"),
         u"P", u"L"},
        {"name cut to 127", information("<Token type=\"01008004\"><ListName>" + long_name +
                                        "</ListName></Token>\n"),
         u"", std::u16string(127, u'n')},
        {"no entry of the type", information(""), u"", module_list_name},
        {"wrong root", "<Other><Token type=\"01008004\"><ListName>L</ListName></Token></Other>",
         u"", module_list_name},
        {"malformed", "<VxTokenInformation><Token type=\"01008004\"><ListName>L</Token>", u"",
         module_list_name},
        {"no file", "", u"", module_list_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyFixture fixture;
        // Written after the modules are loaded but before the proxy is used, which is early enough
        // because the file is read at first use.
        if (!c.file.empty()) fixture.modules.installation.install.write_file(information_file, c.file);
        VXLX_token_proxy proxy(fixture.manager, VXTOK_TYPE_MULTI_FACTOR);
        EXPECT_EQ(fixture.live_tokens(), 0u);  // nothing made before first use
        EXPECT_EQ(std::u16string(proxy.get_list_name()), c.list);
        EXPECT_EQ(std::u16string(proxy.get_prompt_name()), c.prompt);
        // Two getters, one token: the second call reuses what the first one loaded.
        EXPECT_EQ(fixture.live_tokens(), 1u);
    }
}

TEST(TokenProxy, HostWithoutALanguageFolderKeepsTheModuleTexts) {
    ProxyFixture fixture;
    fixture.modules.installation.install.write_file(
        information_file,
        information("<Token type=\"01008004\"><ListName>L</ListName></Token>\n"));
    // The file is in place and would give L, so the module's name can only come from the host's
    // refusal to name the folder.
    fixture.modules.host.answer_folders = false;
    VXLX_token_proxy proxy(fixture.manager, VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(std::u16string(proxy.get_list_name()), module_list_name);
}

TEST(TokenProxy, PasswordLogonNeedsCapability0x80) {
    ProxyFixture fixture;
    const auto set_capabilities =
        fixture.module.get<VXFAKE_set_capabilities_fn>("VXFAKE_set_capabilities");
    set_capabilities(VXFAKE_DEFAULT_CAPABILITIES & ~VXTOK_CAP_LOGON_WITH_PASSWORD);
    VXLX_token_proxy proxy(fixture.manager, VXTOK_TYPE_MULTI_FACTOR);
    DWORD delay = 0;
    // The narrow form converts and then calls the wide one, so both must end in the same error.
    for (bool narrow : {false, true}) {
        SCOPED_TRACE(narrow);
        try {
            if (narrow) proxy.logon_with_password_a(nullptr, 1, "secret", nullptr, 0, &delay);
            else proxy.logon_with_password(nullptr, 1, u"secret", u"new", 0, &delay);
            // Reached only when the logon did not throw.
            ADD_FAILURE() << "no error";
        } catch (const VXLX_error& error) {
            EXPECT_EQ(error.code(), VXLX_ERROR_TOKEN_NO_PASSWORD_LOGON);
        }
        EXPECT_EQ(fixture.live_tokens(), 1u);  // the token was loaded first
    }
    // The token loaded earlier is still in use, so success here shows that its capabilities are
    // asked for anew at each logon.
    set_capabilities(VXFAKE_DEFAULT_CAPABILITIES);
    EXPECT_NO_THROW(proxy.logon_with_password_a(nullptr, 1, "secret", "new", 0, &delay));
}

TEST(TokenProxy, ReleaseDeletesTheTokenAndWipesTheKeptPassword) {
    ProxyFixture fixture;
    VXLX_token_proxy proxy(fixture.manager, VXTOK_TYPE_MULTI_FACTOR);
    // This is the address of the proxy's own buffer, so it can still be read after the release.
    const WCHAR* kept = proxy.get_default_password();
    EXPECT_EQ(std::u16string(kept), u"80619");
    proxy.release_token();
    EXPECT_EQ(fixture.live_tokens(), 0u);
    // Checks the whole buffer: clearing only the first character would leave 0619 behind it.
    EXPECT_TRUE(std::all_of(kept, kept + VXLX_TOKEN_PASSWORD_CHARS, [](WCHAR c) { return c == 0; }));

    EXPECT_EQ(proxy.get_capabilities(), VXFAKE_DEFAULT_CAPABILITIES);  // loads again
    // Type 0 gives the token back and loads no other.
    proxy.set_token_type(0);
    EXPECT_EQ(fixture.live_tokens(), 0u);
    try {
        // The error comes from the setter itself, because a type other than 0 is loaded at once.
        proxy.set_token_type(0x01008005);
        ADD_FAILURE() << "no error";
    } catch (const VXLX_error& error) {
        EXPECT_EQ(error.code(), VXLX_ERROR_TOKEN_NO_MODULE);
    }
}
