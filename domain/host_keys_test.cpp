// The host framework's keys in the view the caller names, and their removal.

#include <gtest/gtest.h>

#include <string>

#include "com/guid_text.h"
#include "context_test_fixture.h"
#include "host_keys.h"
#include "support/registry_dump.h"
#include "win32/text.h"

namespace {

using namespace domain_test;

// Checks the host keys by comparing whole registry dumps with expected text. One test writes,
// deletes and deletes again in each view while watching that the other view stays empty; the other
// starts from an existing product key with an old caption. Both build the expected text from the
// fixture's module path, and since the dump covers everything below the Orbisent key, a stray key
// or value fails them too.
constexpr CLSID first = {0x04062A03, 0xBE4B, 0x48EE, {0x85, 0x5C, 0x38, 0xAE, 0xBA, 0x81, 0x70, 0xE9}};
constexpr CLSID second = {0xF33BC1FE, 0x3903, 0x4338, {0x92, 0x8F, 0x61, 0x6A, 0x54, 0x48, 0x44, 0xFA}};
constexpr char16_t orbisent[] = u"Software\\Orbisent";

// Turns the module path and the two class ids into the dump that a complete write must give.
class HostKeysTest : public ContextTest {
protected:
    std::string module_path() {
        WCHAR path[MAX_PATH + 1] = {};
        GetModuleFileNameW(module_, path, MAX_PATH + 1);
        return win32::utf16_to_utf8(path);
    }
    // The dump's lines below the root key ".".
    static std::string below_root(const std::string& lines) {
        // Puts the root line first and ".\" before each line, so "OBGW\n" becomes ".\OBGW\n".
        // Every line passed in must end in a newline: without one, find gives npos, `end` wraps to
        // 0 and the loop does not finish.
        std::string text = ".\n";
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at) + 1;
            text += ".\\" + lines.substr(at, end - at);
            at = end;
        }
        return text;
    }
    // A key with a value appears only as its value line, a key without one as its bare name. The
    // class lines stand in the order of their ids, whatever order the classes were written in.
    std::string expected() {
        const std::string path = module_path();
        return below_root("Dependency\n"
               "Dependency\\Quorvane KRD [ProductCaption] = \"Drive Encryption for LX Guardwell\"\n"
               "OBGW\n"
               "OBGW\\Plugins\n"
               "OBGW\\Plugins\\System\n"
               "OBGW\\Plugins\\System\\AuthenticationDomains\n"
               "OBGW\\Plugins\\System\\AuthenticationDomains\\KRD\n"
               "OBGW\\Plugins\\System\\AuthenticationDomains\\KRD\\{04062A03-BE4B-48EE-855C-38AEBA8170E9} = \"" +
               path + "\"\n"
               "OBGW\\Plugins\\System\\AuthenticationDomains\\KRD\\{F33BC1FE-3903-4338-928F-616A544844FA} = \"" +
               path + "\"\n");
    }
};

TEST_F(HostKeysTest, WritesInTheNamedViewOnlyAndRemovesAgain) {
    const CLSID classes[] = {first, second};
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        const REGSAM other = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
        ASSERT_EQ(VXLX_write_host_keys(view, module_, classes), S_OK);
        EXPECT_EQ(registry_dump(HKEY_LOCAL_MACHINE, orbisent, view), expected());
        // An empty dump means that the Orbisent key does not exist in the other view.
        EXPECT_EQ(registry_dump(HKEY_LOCAL_MACHINE, orbisent, other), "");
        VXLX_delete_host_keys(view);
        // Only KRD and the product key go; the keys above them, which the write created on its
        // way, remain.
        EXPECT_EQ(registry_dump(HKEY_LOCAL_MACHINE, orbisent, view),
                  below_root("Dependency\nOBGW\nOBGW\\Plugins\nOBGW\\Plugins\\System\n"
                             "OBGW\\Plugins\\System\\AuthenticationDomains\n"));
        VXLX_delete_host_keys(view);  // nothing left to delete: silent
        HKEY root = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_ALL_ACCESS | view, &root), 0);
        // Removes those remaining parents too. The second pass expects the 32-bit view, written in
        // the first, to be wholly empty.
        SHDeleteKeyW(root, u"Orbisent");
        RegCloseKey(root);
    }
}

TEST_F(HostKeysTest, ExistingKeysAreOpenedAndTheCaptionOverwritten) {
    HKEY product = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orbisent\\Dependency\\Quorvane KRD", 0,
                              nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &product, nullptr),
              0);
    // Longer than the new caption, so a write that left the old tail behind would show in the
    // dump.
    const std::u16string old_caption = u"Old caption, longer than the new one";
    ASSERT_EQ(RegSetValueExW(product, u"ProductCaption", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(old_caption.c_str()),
                             static_cast<DWORD>((old_caption.size() + 1) * 2)),
              0);
    RegCloseKey(product);
    // The reverse of the other test's order; the expected dump is the same.
    const CLSID classes[] = {second, first};
    ASSERT_EQ(VXLX_write_host_keys(KEY_WOW64_32KEY, module_, classes), S_OK);
    EXPECT_EQ(registry_dump(HKEY_LOCAL_MACHINE, orbisent, KEY_WOW64_32KEY), expected());
}

}  // namespace
