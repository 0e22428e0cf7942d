// The in-process library as a host loads it: the real module from the
// build's installation tree, copied with its libraries' folder into a
// throw-away machine and loaded with LoadLibraryW.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/bstr.h"
#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "com/variant.h"
#include "host/domain_interfaces.h"
#include "inproc_classes.h"
#include "support/child_as_user.h"
#include "support/module_objects.h"
#include "support/registry_dump.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// Drives the built module through its exports, as a host would, and judges it by its return
// values, its log file and the registry. The fixture lays out a separate machine folder for each
// test but loads nothing; a test calls load() when its preparations are done, creates objects
// through the module, and releases them before unload(). The log is read after unloading, when the
// context has been released. The last test instead leaves loading to a separate host program, run
// against the same folder.
struct ClassCase {
    const CLSID* clsid;
    const IID* iid;
};
// Pairs each class with the one host interface it answers. Tests compare the iid pointers, not the
// GUIDs, to tell a class's own row from the others.
const ClassCase classes[] = {
    {&CLSID_VxLxActivator, &IID_IGWDomainActivator},
    {&CLSID_VxLxPolicyManager, &IID_IGWDomainPolicyManager},
    {&CLSID_VxLxAuthentication, &IID_IGWAuthentication},
    {&CLSID_VxLxTokenConfigManager, &IID_IGWTokenConfigManager},
};

// The activator's slot after Set, as a host that knows it calls it.
IVxLxActivatorEx* extended(IGWDomainActivator* activator) {
    // An unchecked downcast: right only for an activator made by this library, whose object
    // implements IVxLxActivatorEx. QueryInterface offers no separate IID for the extra method.
    return static_cast<IVxLxActivatorEx*>(activator);
}

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using NoArguments = HRESULT (*)();

class InprocShell : public ::testing::Test {
protected:
    InprocShell() {
        fs::create_directories(folder());
        fs::copy_file(VX_INPROC_SHELL_PATH, folder() / "VxLxAuthenticator.dll");
        // The library folder is linked beside the copied module, so the copy finds its libraries
        // as the original does.
        fs::create_directory_symlink(fs::path(VX_INPROC_SHELL_PATH).parent_path() / "lib",
                                     folder() / "lib");
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before any load.
        std::ofstream(folder() / "VxLxAuthenticator.INI") << "[Debug]\nTrace=1\n";
    }
    ~InprocShell() override {
        // Runs before machine_ is destroyed, so the module is let go while its folder still
        // exists. After unload() the handle is null and nothing is freed twice.
        if (module_) FreeLibrary(module_);
        // Some tests switch the default view; without this the next test in the process would
        // inherit it.
        win32::set_default_registry_view(win32::RegistryView::native);
    }

    fs::path folder() const { return machine_.path("app"); }
    std::u16string module_path() const { return machine_.wide("app/VxLxAuthenticator.dll"); }

    void load() {
        module_ = LoadLibraryW(module_path().c_str());
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void unload() {
        ASSERT_TRUE(FreeLibrary(module_));
        module_ = nullptr;
    }
    template <class Function>
    Function entry(const char* name) {
        // The cast is unchecked: Function must match the export's real signature, and the pointer
        // is good only until unload().
        return reinterpret_cast<Function>(GetProcAddress(module_, name));
    }
    // A null outer asks for a plain object, any other for an aggregated one.
    HRESULT create(REFCLSID clsid, REFIID iid, void** object, IUnknown* outer = nullptr) {
        return create_through_module(module_, clsid, iid, object, outer);
    }
    std::string log() const {
        // A missing log gives an empty string, so a count on it is 0.
        std::ifstream file(folder() / "VxLxAuthenticator.LOG", std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t found = 0;
        // Moves on by one character, so overlapping matches count too: "aa" is found twice in
        // "aaa".
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    }

    TempMachine machine_;
    HMODULE module_ = nullptr;
};

// Tries each class against all four interfaces, so every class meets one match and three refusals,
// and follows the module's lock count through DllCanUnloadNow.
TEST_F(InprocShell, EachClassAnswersItsHostInterfaceAndIUnknownOnly) {
    load();
    auto can_unload = entry<NoArguments>("DllCanUnloadNow");
    for (const ClassCase& c : classes) {
        SCOPED_TRACE(win32::utf16_to_utf8(com::guid_text(*c.clsid)));
        com::ComPtr<IUnknown> object;
        ASSERT_EQ(create(*c.clsid, *c.iid, reinterpret_cast<void**>(object.put())), S_OK);
        EXPECT_EQ(can_unload(), S_FALSE);
        for (const ClassCase& other : classes) {
            // Starts non-null, so the null check below proves that a refused query cleared it.
            void* answer = reinterpret_cast<void*>(1);
            EXPECT_EQ(object->QueryInterface(*other.iid, &answer),
                      other.iid == c.iid ? S_OK : E_NOINTERFACE);
            if (other.iid == c.iid) {
                // Every reference gained must be given back, or the S_OK expected from can_unload
                // after the loop would not come.
                static_cast<IUnknown*>(answer)->Release();
            } else {
                EXPECT_EQ(answer, nullptr);
            }
        }
        void* unknown = nullptr;
        ASSERT_EQ(object->QueryInterface(IID_IUnknown, &unknown), S_OK);
        static_cast<IUnknown*>(unknown)->Release();
        EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
        // Aggregation takes IUnknown only.
        void* inner = reinterpret_cast<void*>(1);
        // The object itself serves as the outer unknown. Asking for a host interface instead of
        // IUnknown is what must be refused.
        EXPECT_EQ(create(*c.clsid, *c.iid, &inner, object.get()), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(inner, nullptr);
    }
    EXPECT_EQ(can_unload(), S_OK);
    // The service program's classes are not this library's.
    void* factory = reinterpret_cast<void*>(1);
    for (const CLSID* service : {&CLSID_IVxLxActivator32, &CLSID_IVxLxAuthentication32,
                                 &CLSID_IVxLxPolicyManager32, &CLSID_IVxLxTokenConfigManager32})
        EXPECT_EQ(entry<GetClassObject>("DllGetClassObject")(*service, IID_IClassFactory, &factory),
                  CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
}

// Covers three classes in one load: Set on the activator with a good and a bad document, then Get
// on the token configuration and policy managers, and last the names found in the trace.
TEST_F(InprocShell, CallsRunTheDomainServiceUnderTheShellsNames) {
    load();
    // The activation query makes the context, whose log then takes the
    // methods' trace lines.
    com::ComPtr<IGWDomainActivator> activator;
    ASSERT_EQ(create(CLSID_VxLxActivator, IID_IGWDomainActivator,
                     reinterpret_cast<void**>(activator.put())),
              S_OK);
    BYTE detail_is_two = 7;
    const HRESULT state = extended(activator.get())->QueryActivationState(&detail_is_two);
    // Either answer will do here; the real client library decides it, not a fake.
    EXPECT_TRUE(state == 0 || state == 1) << state;
    EXPECT_EQ(detail_is_two, 0);
    // The product's activator handler behind Set.
    auto set_user = [&](const char16_t* document, LONG& result, BSTR& error, com::Variant& output) {
        // The same VARIANT serves as input and reserved input. The caller owns it, so VariantClear
        // frees the string after the call.
        VARIANT input;
        VariantInit(&input);
        input.vt = VT_BSTR;
        input.bstrVal = SysAllocString(document);
        const HRESULT hr = activator->Set(eDA_SET_USER, input, output.get(), &result, &error, input,
                                          nullptr);
        VariantClear(&input);
        return hr;
    };
    {
        LONG result = 7;
        BSTR error = nullptr;
        com::Variant output;
        EXPECT_EQ(set_user(u"<DA_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain>"
                           u"<Name>X</Name><ActivationState><Command>AddUser</Command></ActivationState>"
                           u"</Domain></DomainPolicy><UserPolicy/></SystemPolicy></DA_SetUserInput>",
                           result, error, output),
                  S_OK);
        // Still the starting 7: a successful Set leaves result and error alone and answers with an
        // empty, but present, string.
        EXPECT_EQ(result, 7);
        EXPECT_EQ(error, nullptr);
        ASSERT_EQ(output->vt, VT_BSTR);
        EXPECT_EQ(SysStringLen(output->bstrVal), 0u);
    }
    {
        LONG result = 7;
        BSTR error = nullptr;
        com::Variant output;
        EXPECT_EQ(set_user(u"<DA_SetUserInput><Version>4</Version></DA_SetUserInput>", result, error,
                           output),
                  S_OK);
        // The method returns S_OK even for a refused document; the failure is in result. The cast
        // is needed because LONG is signed and 0x8651016D would be negative.
        EXPECT_EQ(static_cast<std::uint32_t>(result), 0x8651016Du);
        ASSERT_NE(error, nullptr);
        // rfind with position 0 matches only at the very start, so this is a prefix test.
        EXPECT_EQ(win32::utf16_to_utf8(error).rfind("KRD error code: e0800003 :: ", 0), 0u)
            << win32::utf16_to_utf8(error);
        SysFreeString(error);
    }
    // Objects must go before unload(), since their Release is code inside the module.
    activator.reset();
    com::ComPtr<IGWTokenConfigManager> token;
    ASSERT_EQ(create(CLSID_VxLxTokenConfigManager, IID_IGWTokenConfigManager,
                     reinterpret_cast<void**>(token.put())),
              S_OK);
    com::Variant input;
    com::Variant output;
    LONG result = 7;
    BSTR error = nullptr;
    // This Get fails the same way whatever it is asked, and writes to none of its outputs.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  token->Get(eDA_GET_ALL_INFO, *input, output.get(), &result, &error, *input, nullptr)),
              0x80FF0101u);
    com::ComPtr<IGWDomainPolicyManager> policy;
    ASSERT_EQ(create(CLSID_VxLxPolicyManager, IID_IGWDomainPolicyManager,
                     reinterpret_cast<void**>(policy.put())),
              S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(policy->Get(static_cast<enGWANCommand>(2), *input,
                                                     output.get(), &result, &error, *input, nullptr)),
              0x80FF0057u);
    // Set to 7 before both failing Gets, so neither of them wrote to result or error.
    EXPECT_EQ(result, 7);
    EXPECT_EQ(error, nullptr);
    token.reset();
    policy.reset();
    unload();
    const std::string trace = log();
    // The version line stands for one context: the calls on all three classes shared it.
    EXPECT_EQ(count(trace, "KRD Version:"), 1u) << trace;
    EXPECT_NE(trace.find("CVxLxTokenConfigManager::Get"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CVxLxPolicyManager::Get"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CVxLxActivator::Set"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("CIVxLx"), std::string::npos) << trace;
}

// The log appears with the context, so its absence shows that neither attaching nor the release on
// detach creates one.
TEST_F(InprocShell, LoadingAndUnloadingWithoutACallMakesNoContext) {
    load();
    unload();
    EXPECT_FALSE(fs::exists(folder() / "VxLxAuthenticator.LOG"));
}

// Eight threads race to the first use of the context. A second instance would write a second
// version line to the log.
TEST_F(InprocShell, ThreadsMakingTheirFirstCallAtOnceShareOneContext) {
    load();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([this] {
            com::ComPtr<IGWDomainActivator> activator;
            ASSERT_EQ(create(CLSID_VxLxActivator, IID_IGWDomainActivator,
                             reinterpret_cast<void**>(activator.put())),
                      S_OK);
            BYTE detail_is_two = 0;
            extended(activator.get())->QueryActivationState(&detail_is_two);
        });
    }
    // All threads must be finished before the module whose code they run is unloaded.
    for (std::thread& thread : threads) thread.join();
    unload();
    EXPECT_EQ(count(log(), "KRD Version:"), 1u) << log();
}

// Paths relative to the 32-bit view's roots.
std::string host_keys(REGSAM view) {
    return registry_dump(HKEY_LOCAL_MACHINE, u"Software\\Orbisent", view);
}
std::string class_key(REGSAM view, const CLSID& clsid) {
    return registry_dump(HKEY_CLASSES_ROOT, u"CLSID\\" + com::guid_text(clsid), view);
}

TEST_F(InprocShell, RegistersInThe32BitViewAndUnregistersAgain) {
    // Registration names the 32-bit view itself only for the host keys. The class keys are looked
    // for in that view after this switch of the default.
    win32::set_default_registry_view(win32::RegistryView::wow32);
    load();
    ASSERT_EQ(entry<NoArguments>("DllRegisterServer")(), S_OK);

    // The registry holds the path with backslashes, so "app/x.dll" has to be compared as
    // "app\x.dll".
    std::string path = win32::utf16_to_utf8(module_path());
    for (char& c : path)
        if (c == '/') c = '\\';
    const std::string keys = host_keys(KEY_WOW64_32KEY);
    EXPECT_NE(keys.find(".\\Dependency\\Quorvane KRD [ProductCaption] = \"Drive Encryption for LX Guardwell\"\n"),
              std::string::npos) << keys;
    for (const ClassCase& c : classes) {
        const std::string key = ".\\OBGW\\Plugins\\System\\AuthenticationDomains\\KRD\\" +
                                win32::utf16_to_utf8(com::guid_text(*c.clsid)) + " = \"" + path + "\"\n";
        EXPECT_NE(keys.find(key), std::string::npos) << keys;
        const std::string com_keys = class_key(KEY_WOW64_32KEY, *c.clsid);
        EXPECT_NE(com_keys.find(".\\InprocServer32 = \"" + path + "\"\n"), std::string::npos) << com_keys;
        EXPECT_NE(com_keys.find(".\\InprocServer32 [ThreadingModel] = \"Apartment\"\n"), std::string::npos);
        EXPECT_NE(com_keys.find(".\\TypeLib = \"{C707F912-93DB-411C-8772-0FA8AAF26206}\"\n"),
                  std::string::npos) << com_keys;
        // An absent key dumps as an empty string: nothing may reach the 64-bit view.
        EXPECT_EQ(class_key(KEY_WOW64_64KEY, *c.clsid), "");
    }
    // The loop proves that the four keys are there; the count proves that there is no fifth.
    EXPECT_EQ(count(keys, "AuthenticationDomains\\KRD\\{"), 4u) << keys;
    EXPECT_EQ(host_keys(KEY_WOW64_64KEY), "");
    const std::string progid =
        registry_dump(HKEY_CLASSES_ROOT, u"VxLxAuthenticator.VxLxActivator", KEY_WOW64_32KEY);
    EXPECT_NE(progid.find(".\\CurVer = \"VxLxAuthenticator.VxLxActivator.1\"\n"), std::string::npos)
        << progid;

    // Twice: the second time without host keys, still the classes' result.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(entry<NoArguments>("DllUnregisterServer")(), S_OK);
        const std::string left = host_keys(KEY_WOW64_32KEY);
        EXPECT_EQ(left.find("KRD"), std::string::npos) << left;
        for (const ClassCase& c : classes) EXPECT_EQ(class_key(KEY_WOW64_32KEY, *c.clsid), "");
    }
    // The shared CLSID parent must survive, because other servers' classes are registered under it
    // too.
    EXPECT_NE(registry_dump(HKEY_CLASSES_ROOT, u"CLSID", KEY_WOW64_32KEY), "");
}

TEST_F(InprocShell, AnOrdinaryUserRegistersNothing) {
    win32::set_default_registry_view(win32::RegistryView::wow32);
    load();
    auto do_register = entry<NoArguments>("DllRegisterServer");
    // The export is looked up beforehand and only called under the other user id. Its HRESULT
    // comes back as eight hex digits, which fit the buffer with their terminator.
    const std::string answer = test_support::in_child_as(65534, 65534, [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(do_register()));
        return std::string(text);
    });
    // Refused by the registry before any key: E_ACCESSDENIED.
    EXPECT_EQ(answer, "80070005");
    // Checks that the refused attempt left no class key behind, not just that it returned an
    // error.
    for (const ClassCase& c : classes) EXPECT_EQ(class_key(KEY_WOW64_32KEY, *c.clsid), "");
}

// The pointer is tested before the query starts, so this call needs no context.
TEST_F(InprocShell, QueryActivationStateWritesNothingThroughANullPointer) {
    load();
    com::ComPtr<IGWDomainActivator> activator;
    ASSERT_EQ(create(CLSID_VxLxActivator, IID_IGWDomainActivator,
                     reinterpret_cast<void**>(activator.put())),
              S_OK);
    // The slot after Set.
    EXPECT_EQ(extended(activator.get())->QueryActivationState(nullptr), E_POINTER);
}

TEST_F(InprocShell, AHostFindsTheClassesUnderItsKeys) {
    const std::string machine = machine_.root().string();
    auto run = [&](const std::string& arguments) {
        // VX_MACHINE points the host program at this test's folder. Error output is merged in
        // because popen reads standard output alone.
        const std::string command = "VX_MACHINE='" + machine + "' " VXHOST_PATH " " + arguments + " 2>&1";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
            // pclose returns a wait status, not an exit code: a normal end with 3 becomes "exit
            // 3", a death by signal "exit -1".
            const int status = pclose(pipe);
            out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
        }
        return out;
    };
    const std::string path = win32::utf16_to_utf8(module_path());
    // Has to come first: the get below can find the class only through the keys written here.
    EXPECT_NE(run("regsvr --inproc '" + path + "'").find("exit 0"), std::string::npos);
    const std::string answer = run("get token eDA_GET_ALL_INFO --inproc --empty");
    // The method's own failure code shows that the call reached the class; the host program
    // reports such a failure with exit code 3.
    EXPECT_NE(answer.find("80FF0101"), std::string::npos) << answer;
    EXPECT_NE(answer.find("exit 3"), std::string::npos) << answer;
}

}  // namespace
