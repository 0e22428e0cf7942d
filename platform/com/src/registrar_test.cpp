// The registrar and the registration effects built on it: scripts both
// ways, refusals before any write, a failing registry call, type
// libraries, proxy/stub registration and component categories.

#include "com/registrar.h"

#include <gtest/gtest.h>

#include "com/com_test_hooks.h"
#include "com/guid_text.h"
#include "com/proxy_stub.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "com/type_library.h"
#include "support/registry_dump.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

// {5D0E8C10-2A3B-4C5D-8E9F-A0B1C2D3E4F5} and neighbours.
constexpr GUID test_guid(DWORD n) {
    // The ids differ in their first field alone: test_guid(3) begins with 5D0E8C13, which is what
    // the dumps below expect.
    return GUID{0x5D0E8C10 + n, 0x2A3B, 0x4C5D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
}
constexpr GUID libid = test_guid(0), iid_first = test_guid(1), iid_second = test_guid(2);
constexpr GUID proxy_stub_clsid = test_guid(3), clsid_categorised = test_guid(4), catid = test_guid(5);

// Returns an open handle that the caller has to close. A failure is recorded but does not stop the
// test.
HKEY create_key(std::u16string_view path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, std::u16string(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

// The size is in bytes and includes the terminator: u"theirs" has 6 characters, so (6 + 1) * 2 =
// 14.
void set_text(HKEY key, const char16_t* name, std::u16string_view text) {
    const std::u16string data(text);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * 2));
}

std::string dump(std::u16string_view path) { return registry_dump(HKEY_CLASSES_ROOT, path); }

// Covers each key mode, both value types, a doubled quote, a quoted key name and a key with no
// value.
constexpr char16_t script[] = uR"(
HKCR
{
    NoRemove VxTestRoot
    {
        ForceRemove Stale = s 'old'
        Plain = s 'value %NAME%'
        {
            val Count = d '0x10'
            val Text = s 'it''s'
            Inner
        }
        ForceRemove 'With Space' = s '%MODULE%'
        Delete Gone
    }
}
)";

TEST(Registrar, RegistersAndRemovesAScript) {
    TempMachine machine;
    // Seeds three keys with different fates: Stale is cleared by ForceRemove, Gone is removed by
    // Delete, and Foreign, which the script does not mention, has to survive both directions.
    RegCloseKey(create_key(u"VxTestRoot\\Stale\\Leftover"));
    RegCloseKey(create_key(u"VxTestRoot\\Gone\\Below"));
    RegCloseKey(create_key(u"VxTestRoot\\Foreign"));
    // Replacement values stay text, whatever they hold.
    const com::Replacement replacements[] = {{u"NAME", u"a 'quoted' } { value"},
                                             {u"module", u"C:\\Program Files\\Vx\\x.dll"}};
    // Leftover and Gone are absent, 0x10 is stored as a number, and the braces and quotes of the
    // NAME value have not become syntax.
    const std::string registered =
        ".\n"
        ".\\Foreign\n"
        ".\\Plain = \"value a 'quoted' } { value\"\n"
        ".\\Plain [Count] = dword 0x00000010\n"
        ".\\Plain [Text] = \"it's\"\n"
        ".\\Plain\\Inner\n"
        ".\\Stale = \"old\"\n"
        ".\\With Space = \"C:\\Program Files\\Vx\\x.dll\"\n";
    // The second run starts from a registered state and has to end in the same one.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(com::run_registry_script(script, replacements, true), S_OK);
        EXPECT_EQ(dump(u"VxTestRoot"), registered);
    }
    // A value someone else put in a key of the script keeps that key.
    HKEY plain = create_key(u"VxTestRoot\\Plain");
    set_text(plain, u"Other", u"theirs");
    RegCloseKey(plain);
    // Plain loses its default value, Count, Text and Inner but keeps Other, so it is not empty and
    // stays. VxTestRoot stays because it is NoRemove. The second run meets keys that are already
    // missing and still succeeds.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(com::run_registry_script(script, replacements, false), S_OK);
        EXPECT_EQ(dump(u"VxTestRoot"), ".\n.\\Foreign\n.\\Plain [Other] = \"theirs\"\n");
    }
}

// Several cases begin with a valid key, so a registrar that wrote while reading would leave
// VxTestBad behind.
TEST(Registrar, ScriptsThatDoNotParseWriteNothing) {
    TempMachine machine;
    struct Case { const char* name; const char16_t* text; };
    // The cases fail at different stages. The replacement and quote cases fail while tokens are
    // made, and the value under a root parses but is refused by the check before writing. In the
    // last case the closing brace is taken as the data of `s`, which leaves the root unclosed.
    const Case cases[] = {
        {"unbalanced", u"HKCR { VxTestBad { Inner }"},
        {"closing brace too many", u"HKCR { VxTestBad } }"},
        {"unknown root", u"HKCR { VxTestBad } HKXX { Other }"},
        {"unknown value type", u"HKCR { VxTestBad Other = q 'v' }"},
        {"number out of range", u"HKCR { VxTestBad { val N = d '0x100000000' } }"},
        {"number with a sign", u"HKCR { VxTestBad { val N = d '-1' } }"},
        {"unknown replacement", u"HKCR { VxTestBad = s '%NOPE%' }"},
        {"open replacement", u"HKCR { VxTestBad = s '%MODULE' }"},
        {"open quote", u"HKCR { VxTestBad = s 'never closed }"},
        {"value under a root", u"HKCR { VxTestBad val N = s 'v' }"},
        {"value without its data", u"HKCR { VxTestBad = s }"},
    };
    // MODULE is defined, so the open replacement case fails for its missing % and not for an
    // unknown name.
    const com::Replacement replacements[] = {{u"MODULE", u"x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(com::run_registry_script(c.text, replacements, true), DISP_E_EXCEPTION);
        EXPECT_EQ(dump(u"VxTestBad"), "");
    }
}

// Nothing is rolled back: what was done before the failing call stays, and what follows it is not
// attempted.
TEST(Registrar, AFailingRegistryCallStopsTheRun) {
    TempMachine machine;
    const char16_t text[] = u"HKCR { NoRemove VxTestRoot { A = s '1' B = s '2' } }";
    {
        // Calls: create VxTestRoot, create A, set A's value (fails).
        com::ScopedRegistryFailure failure(3, ERROR_FILE_NOT_FOUND);
        // ERROR_FILE_NOT_FOUND is forgiven when deleting, but a write has to report it; as an
        // HRESULT, error 2 is 0x80070002.
        EXPECT_EQ(com::run_registry_script(text, {}, true), hresult_of(0x80070002));
    }
    // A was created before its value failed, so it exists without one, and B was never reached.
    EXPECT_EQ(dump(u"VxTestRoot"), ".\n.\\A\n");
    {
        // The first call when unregistering opens VxTestRoot. Access denied is not a missing key,
        // so the run ends there and the dump below is unchanged.
        com::ScopedRegistryFailure failure(1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(com::run_registry_script(text, {}, false), E_ACCESSDENIED);
    }
    EXPECT_EQ(dump(u"VxTestRoot"), ".\n.\\A\n");
}

TEST(TypeLibrary, RegistersTheLibraryAndItsInterfacesAndRemovesThem) {
    TempMachine machine;
    const com::TypeLibInterface interfaces[] = {{&iid_first, u"IFirst"}, {&iid_second, u"ISecond"}};
    const com::TypeLibrary library{&libid, 1, 0, u"VxTest 1.0 Type Library", interfaces};
    const std::u16string lib_key = u"TypeLib\\" + com::guid_text(libid);
    RegCloseKey(create_key(lib_key + u"\\2.0"));  // another version, not ours

    // The library path also yields HELPDIR, which the dump shows to be the directory of the file.
    ASSERT_EQ(RegisterTypeLib(library, u"C:\\Program Files\\Vx\\VxTest.dll", nullptr), S_OK);
    EXPECT_EQ(dump(lib_key),
              ".\n"
              ".\\1.0 = \"VxTest 1.0 Type Library\"\n"
              ".\\1.0\\0\n"
              ".\\1.0\\0\\win64 = \"C:\\Program Files\\Vx\\VxTest.dll\"\n"
              ".\\1.0\\FLAGS = \"0\"\n"
              ".\\1.0\\HELPDIR = \"C:\\Program Files\\Vx\"\n"
              ".\\2.0\n");
    // The interface key points back to the library by id and version.
    EXPECT_EQ(dump(u"Interface\\" + com::guid_text(iid_second)),
              ". = \"ISecond\"\n"
              ".\\ProxyStubClsid = \"{00020424-0000-0000-C000-000000000046}\"\n"
              ".\\ProxyStubClsid32 = \"{00020424-0000-0000-C000-000000000046}\"\n"
              ".\\TypeLib = \"{5D0E8C10-2A3B-4C5D-8E9F-A0B1C2D3E4F5}\"\n"
              ".\\TypeLib [Version] = \"1.0\"\n");

    ASSERT_EQ(UnRegisterTypeLib(library), S_OK);
    // Just version 1.0 goes. The library key has to stay because 2.0 is still under it.
    EXPECT_EQ(dump(lib_key), ".\n.\\2.0\n");
    EXPECT_EQ(dump(u"Interface\\" + com::guid_text(iid_first)), "");
    EXPECT_EQ(dump(u"Interface\\" + com::guid_text(iid_second)), "");
    EXPECT_EQ(UnRegisterTypeLib(library), S_OK);  // nothing left to remove
}

TEST(ProxyStub, RegistersItsInterfacesAndClassAndAnswersForTheClass) {
    TempMachine machine;
    const com::ProxiedInterface interfaces[] = {{&iid_first, u"IFirst", 5}, {&iid_second, u"ISecond", 4}};
    // The file object is shared by the calls below, since the count of live factories is kept in
    // it.
    const com::ProxyFile file{interfaces};
    ASSERT_EQ(NdrDllRegisterProxy(nullptr, file, &proxy_stub_clsid), S_OK);
    // NumMethods is the count given above, stored as text, and the class id is that of the
    // proxy/stub.
    EXPECT_EQ(dump(u"Interface\\" + com::guid_text(iid_first)),
              ". = \"IFirst\"\n"
              ".\\NumMethods = \"5\"\n"
              ".\\ProxyStubClsid32 = \"{5D0E8C13-2A3B-4C5D-8E9F-A0B1C2D3E4F5}\"\n");
    const std::string clsid_dump = dump(u"CLSID\\" + com::guid_text(proxy_stub_clsid));
    EXPECT_NE(clsid_dump.find(". = \"PSFactoryBuffer\"\n"), std::string::npos) << clsid_dump;
    EXPECT_NE(clsid_dump.find(".\\InprocServer32 [ThreadingModel] = \"Both\"\n"), std::string::npos);
    EXPECT_NE(clsid_dump.find("com_activation_test\"\n"), std::string::npos);  // the program's path

    IUnknown* factory = nullptr;
    // An interface id passed as the class id does not match, so no factory is made.
    EXPECT_EQ(NdrDllGetClassObject(iid_first, IID_IUnknown, reinterpret_cast<void**>(&factory), file,
                                   &proxy_stub_clsid),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(NdrDllGetClassObject(proxy_stub_clsid, IID_IUnknown, reinterpret_cast<void**>(&factory), file,
                                   &proxy_stub_clsid),
              S_OK);
    // The factory held here keeps the file busy; releasing the one reference deletes it, and the
    // count returns to zero.
    EXPECT_EQ(NdrDllCanUnloadNow(file), S_FALSE);
    factory->Release();
    EXPECT_EQ(NdrDllCanUnloadNow(file), S_OK);

    // Unregistering builds the same script, so it has to be given the same file and class id.
    ASSERT_EQ(NdrDllUnregisterProxy(nullptr, file, &proxy_stub_clsid), S_OK);
    EXPECT_EQ(dump(u"Interface\\" + com::guid_text(iid_first)), "");
    EXPECT_EQ(dump(u"CLSID\\" + com::guid_text(proxy_stub_clsid)), "");
    EXPECT_NE(dump(u"CLSID"), "");  // the parents stay
}

// The smallest class that can fill the creator field of an object map entry; the test makes no
// instance of it.
class Plain : public com::ObjectRoot<com::Implements<IUnknown, IID_IUnknown>> {};

TEST(ServerModule, CategoriesComeAndGoWithTheirClass) {
    TempMachine machine;
    const com::ClassCategory categories[] = {{com::CategoryKind::implemented, &catid}};
    // Script is null here, so whatever is found under the class key comes from the categories.
    const com::ClassEntry with[] = {{&clsid_categorised, com::create_instance<Plain>, nullptr, false, categories}};
    // The category list is left out and is therefore empty.
    const com::ClassEntry without[] = {{&clsid_categorised, com::create_instance<Plain>}};
    const std::u16string key = u"CLSID\\" + com::guid_text(clsid_categorised);

    com::ServerModule empty;
    empty.init(without, nullptr);
    ASSERT_EQ(empty.register_server(), S_OK);
    EXPECT_EQ(dump(key), "");  // no script, no categories: nothing written

    com::ServerModule module;
    module.init(with, nullptr);
    ASSERT_EQ(module.register_server(), S_OK);
    // The class key is created on the way down to the category, without a default value.
    EXPECT_EQ(dump(key), ".\n.\\Implemented Categories\n.\\Implemented Categories\\" +
                             win32::utf16_to_utf8(com::guid_text(catid)) + "\n");
    ASSERT_EQ(module.unregister_server(), S_OK);
    // The kind key is a plain one and goes once its last category is gone. The class key is
    // NoRemove in the category script, so the check looks below it.
    EXPECT_EQ(dump(key + u"\\Implemented Categories"), "");
}

}  // namespace
