// The 64-bit proxies as a host loads them: the real module from the build's
// installation tree, loaded into a throw-away machine, over fake service
// classes of this process that count what they make and record what they
// are called with.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "com/activation.h"
#include "com/bstr.h"
#include "com/builtin_class.h"
#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "com/variant.h"
#include "proxy_classes.h"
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

// What the fake service did and will answer.
struct ServiceScript {
    // create_fake hands back any value but S_OK before it makes an object, so a refused creation
    // leaves made and alive as they were.
    std::atomic<HRESULT> refuse{REGDB_E_CLASSNOTREG};  // the creation's answer when failed
    std::atomic<int> made{0};
    // Raised by the FakeService constructor and lowered by its destructor. The fixture's
    // destructor expects 0, so a reference that is never released shows up there.
    std::atomic<int> alive{0};
    // The last call as the service saw it.
    enGWANCommand command{};
    // Stored by plain assignment, without VariantCopy: a BSTR inside is still the caller's own,
    // valid only while the caller keeps it, and must not be freed through the script.
    VARIANT input{};
    VARIANT input_ex{};
    // The out pointers are kept for their addresses. They point at the caller's variables, so a
    // test compares them after the call and does not follow them.
    VARIANT* output = nullptr;
    LONG* result = nullptr;
    BSTR* error = nullptr;
    VARIANT* reserved = nullptr;
    bool was_set = false;
    // Its answer.
    HRESULT answer = S_OK;
    LONG result_code = 0;
    const char16_t* error_text = nullptr;
};
// One script serves the whole process, so what one test leaves here reaches the next unless the
// fixture's constructor resets it.
ServiceScript script;

// One object plays all four services. A single override serves the bases that share a signature:
// the seven-argument Get and Set for three of them, the five-argument Get for IGWAuthentication.
class FakeService final : public IGWDomainActivator,
                          public IGWDomainPolicyManager,
                          public IGWTokenConfigManager,
                          public IGWAuthentication {
public:
    FakeService() { ++script.alive; }
    // Refuses even IUnknown, so a caller can work only with the interface pointer that the
    // creation handed out.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references_; }
    // The decremented value is kept in a local because the member is gone after the delete. The
    // decrement is atomic, so just one of several releasing threads sees 0.
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result, BSTR* error,
                VARIANT input_ex, VARIANT* reserved) override {
        return record(false, command, input, output, result, error, input_ex, reserved);
    }
    HRESULT Set(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result, BSTR* error,
                VARIANT input_ex, VARIANT* reserved) override {
        return record(true, command, input, output, result, error, input_ex, reserved);
    }
    // The authentication call has no input_ex or reserved, so the script gets an empty VARIANT and
    // null for them.
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error) override {
        return record(false, command, input, output, result, error, VARIANT{}, nullptr);
    }

private:
    ~FakeService() { --script.alive; }
    // Stores the arguments first, then answers from the script. The result and error text are
    // written even when the answer is a failure code, so a test can see whether they survive one.
    // The new BSTR belongs to the caller.
    HRESULT record(bool is_set, enGWANCommand command, VARIANT input, VARIANT* output,
                   LONG* result, BSTR* error, VARIANT input_ex, VARIANT* reserved) {
        script.was_set = is_set;
        script.command = command;
        script.input = input;
        script.input_ex = input_ex;
        script.output = output;
        script.result = result;
        script.error = error;
        script.reserved = reserved;
        if (result) *result = script.result_code;
        if (error && script.error_text) *error = SysAllocString(script.error_text);
        return script.answer;
    }
    std::atomic<ULONG> references_{0};
};

// Every service class and interface answers with the fake while the script
// does not refuse.
template <const IID& service_iid>
HRESULT create_fake(REFIID iid, void** object) {
    *object = nullptr;
    // Loaded once, so the value tested is also the value returned. A refusal comes before the
    // interface check and before made is counted.
    if (const HRESULT refused = script.refuse.load(); refused != S_OK) return refused;
    if (!(iid == service_iid)) return E_NOINTERFACE;
    ++script.made;
    auto* made = new FakeService;
    // The count starts at 0, so this makes it 1. That reference goes to the caller with *object,
    // and releasing it deletes the fake.
    made->AddRef();
    // A void pointer keeps no type, so the cast must pick the base subobject whose method table
    // the caller will use. Storing made itself could hand out the table of another interface.
    if (iid == IID_IIVxLxActivator32) *object = static_cast<IGWDomainActivator*>(made);
    if (iid == IID_IIVxLxPolicyManager32) *object = static_cast<IGWDomainPolicyManager*>(made);
    if (iid == IID_IIVxLxTokenConfigManager32) *object = static_cast<IGWTokenConfigManager*>(made);
    if (iid == IID_IIVxLxAuthentication32) *object = static_cast<IGWAuthentication*>(made);
    return S_OK;
}
// Each of these four objects ties a service class to the create_fake instance for its interface.
// They have namespace scope, so they exist before a test body runs.
const com::BuiltinClass fake_activator(CLSID_IVxLxActivator32,
                                       create_fake<IID_IIVxLxActivator32>);
const com::BuiltinClass fake_policy(CLSID_IVxLxPolicyManager32,
                                    create_fake<IID_IIVxLxPolicyManager32>);
const com::BuiltinClass fake_token_config(CLSID_IVxLxTokenConfigManager32,
                                          create_fake<IID_IIVxLxTokenConfigManager32>);
const com::BuiltinClass fake_authentication(CLSID_IVxLxAuthentication32,
                                            create_fake<IID_IIVxLxAuthentication32>);

// The ids are held by address, and the pass-through test compares iid by address to choose its
// cast. A row must therefore point at the global id itself, not at a copy.
struct ClassCase {
    const CLSID* clsid;
    const IID* iid;
    bool has_set;
};
// A new row with a further interface also needs its own branch in
// CallsPassThroughUnchangedBothWays, where the last else casts to IGWTokenConfigManager.
const ClassCase classes[] = {
    {&CLSID_VxLxActivatorProxy64, &IID_IGWDomainActivator, true},
    {&CLSID_VxLxAuthenticatorProxy64, &IID_IGWAuthentication, false},
    {&CLSID_VxLxPolicyManagerProxy64, &IID_IGWDomainPolicyManager, true},
    {&CLSID_VxLxTokenConfigManagerProxy64, &IID_IGWTokenConfigManager, true},
};
constexpr const IID* own_interfaces[] = {
    &IID_IVxLxPolicyManagerProxy64, &IID_IVxLxTokenConfigManagerProxy64,
    &IID_IVxLxActivatorProxy64, &IID_IVxLxAuthenticatorProxy64};

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using NoArguments = HRESULT (*)();

class Proxy64 : public ::testing::Test {
protected:
    // The module is copied into the temporary machine, so the path it registers and the log beside
    // it belong to this test alone.
    Proxy64() {
        fs::create_directories(machine_.path("app"));
        fs::copy_file(VX_PROXY64_PATH, machine_.path("app/VxLxProxy64.dll"));
        // The copy gets the same lib folder beside it that the built module has, by a link instead
        // of a second copy.
        fs::create_directory_symlink(fs::path(VX_PROXY64_PATH).parent_path() / "lib",
                                     machine_.path("app/lib"));
        // alive is left out on purpose of the check in the destructor: it must already be 0 here.
        // The recorded arguments keep old values until the next call overwrites them.
        script.refuse = S_OK;
        script.made = 0;
        script.answer = S_OK;
        script.result_code = 0;
        script.error_text = nullptr;
        // S_FALSE would mean that COM was already initialised on this thread, for example by a
        // test that did not balance its calls.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        module_ = LoadLibraryW(module_path().c_str());
        EXPECT_NE(module_, nullptr) << GetLastError();
    }
    ~Proxy64() override {
        // COM shuts down while the module is still loaded, since its clean-up may call into
        // objects whose code lives there.
        CoUninitialize();
        if (module_) FreeLibrary(module_);
        win32::set_default_registry_view(win32::RegistryView::native);
        // Checked after the unload, so that service objects the module let go of only then are
        // counted as gone too.
        EXPECT_EQ(script.alive.load(), 0);
    }

    std::u16string module_path() const { return machine_.wide("app/VxLxProxy64.dll"); }
    // The cast checks nothing: Function must match the export's real signature, and a name the
    // module does not export gives a null pointer.
    template <class Function>
    Function entry(const char* name) {
        return reinterpret_cast<Function>(GetProcAddress(module_, name));
    }
    // Works on the loaded module's handle, so tests can create the proxies without calling
    // DllRegisterServer first.
    HRESULT create(REFCLSID clsid, REFIID iid, void** object, IUnknown* outer = nullptr) {
        return create_through_module(module_, clsid, iid, object, outer);
    }
    // A failure is recorded but does not stop the test, because a helper that returns a value
    // cannot use ASSERT_EQ.
    template <class Interface>
    com::ComPtr<Interface> make(REFCLSID clsid, REFIID iid) {
        com::ComPtr<Interface> made;
        EXPECT_EQ(create(clsid, iid, reinterpret_cast<void**>(made.put())), S_OK);
        return made;
    }
    bool log_exists() const { return fs::exists(machine_.path("app/VxLxProxy64.log")); }

    TempMachine machine_;
    HMODULE module_ = nullptr;
};

TEST_F(Proxy64, EachClassAnswersItsHostInterfaceAndIUnknownOnly) {
    auto can_unload = entry<NoArguments>("DllCanUnloadNow");
    for (const ClassCase& c : classes) {
        SCOPED_TRACE(win32::utf16_to_utf8(com::guid_text(*c.clsid)));
        com::ComPtr<IUnknown> object;
        ASSERT_EQ(create(*c.clsid, *c.iid, reinterpret_cast<void**>(object.put())), S_OK);
        // The live object keeps the module in use. It is released at the end of the loop body,
        // which is why the same question after the loop gets S_OK.
        EXPECT_EQ(can_unload(), S_FALSE);
        for (const ClassCase& other : classes) {
            if (other.iid == c.iid) continue;
            // Starts as a non-null dummy, so the null check below proves that QueryInterface
            // cleared the pointer and did not just leave it alone.
            void* answer = reinterpret_cast<void*>(1);
            EXPECT_EQ(object->QueryInterface(*other.iid, &answer), E_NOINTERFACE);
            EXPECT_EQ(answer, nullptr);
        }
        // Nobody implements the marshalled interfaces.
        for (const IID* own : own_interfaces) {
            void* answer = nullptr;
            EXPECT_EQ(object->QueryInterface(*own, &answer), E_NOINTERFACE);
        }
        void* inner = reinterpret_cast<void*>(1);
        // COM lets an outer object ask only for IUnknown when it aggregates. The host interface is
        // refused here, and the same creation with IID_IUnknown succeeds below.
        EXPECT_EQ(create(*c.clsid, *c.iid, &inner, object.get()), CLASS_E_NOAGGREGATION);
        // Declared after object, so it is destroyed first and its outer object outlives it.
        com::ComPtr<IUnknown> aggregated;
        EXPECT_EQ(create(*c.clsid, IID_IUnknown, reinterpret_cast<void**>(aggregated.put()),
                         object.get()),
                  S_OK);
    }
    EXPECT_EQ(can_unload(), S_OK);
    // The service's classes are not this library's; the proxy/stub class is.
    void* factory = nullptr;
    EXPECT_EQ(entry<GetClassObject>("DllGetClassObject")(CLSID_IVxLxActivator32,
                                                         IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(entry<GetClassObject>("DllGetClassObject")(CLSID_Proxy64PSFactory, IID_IUnknown,
                                                         &factory),
              S_OK);
    // A factory reference alone must also hold the module, although no object has been made from
    // it.
    EXPECT_EQ(can_unload(), S_FALSE);
    static_cast<IUnknown*>(factory)->Release();
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(Proxy64, AFailedCreationIsRetriedAndASuccessfulOneKept) {
    // Creating the proxies must succeed even now: the service object is asked for at the first
    // method call, not when the proxy is made.
    script.refuse = REGDB_E_CLASSNOTREG;
    auto activator = make<IGWDomainActivator>(CLSID_VxLxActivatorProxy64, IID_IGWDomainActivator);
    auto authenticator = make<IGWAuthentication>(CLSID_VxLxAuthenticatorProxy64,
                                                  IID_IGWAuthentication);
    VARIANT output{};
    output.vt = VT_I4;
    output.lVal = 7;
    LONG result = 11;
    // Any recognisable non-null value will do, here the address of result. It shows that a failed
    // creation leaves error alone, and it must never be freed as a string.
    BSTR error = reinterpret_cast<BSTR>(&result);
    // Each code must come back as it is, and each pass asks for the service anew. Had the first
    // failure been remembered, the second pass would still answer REGDB_E_CLASSNOTREG.
    for (HRESULT refused : {REGDB_E_CLASSNOTREG, E_NOINTERFACE, E_ACCESSDENIED}) {
        script.refuse = refused;
        EXPECT_EQ(activator->Set(eDA_SET_USER, VARIANT{}, &output, &result, &error, VARIANT{},
                                 nullptr),
                  refused);
        EXPECT_EQ(authenticator->Get(eDA_GET_ALL_INFO, VARIANT{}, &output, &result, &error),
                  refused);
        EXPECT_EQ(output.vt, VT_I4);
        EXPECT_EQ(output.lVal, 7);
        EXPECT_EQ(result, 11);
        EXPECT_EQ(error, reinterpret_cast<BSTR>(&result));
    }
    EXPECT_EQ(script.made, 0);
    EXPECT_FALSE(log_exists());

    script.refuse = S_OK;
    script.result_code = 5;
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(activator->Get(eDA_GET_ALL_INFO, VARIANT{}, &output, &result, nullptr,
                                 VARIANT{}, nullptr),
                  S_OK);
        EXPECT_EQ(result, 5);
    }
    // Two calls, one creation: the second call used the pointer kept by the first.
    EXPECT_EQ(script.made, 1);
    // Once made, the pointer stays even when the class would now refuse.
    script.refuse = E_FAIL;
    EXPECT_EQ(activator->Set(eDA_SET_USER, VARIANT{}, &output, &result, nullptr, VARIANT{},
                             nullptr),
              S_OK);
    script.refuse = S_OK;
    auto second = make<IGWDomainActivator>(CLSID_VxLxActivatorProxy64, IID_IGWDomainActivator);
    EXPECT_EQ(second->Get(eDA_GET_ALL_INFO, VARIANT{}, &output, &result, nullptr, VARIANT{},
                          nullptr),
              S_OK);
    // One for activator and one for second, as proxies do not share a service object. The
    // authenticator has none, because its calls were all refused.
    EXPECT_EQ(script.made, 2);
    EXPECT_EQ(script.alive, 2);
    // The proxy holds the reference to its service object, so dropping the last reference to the
    // proxy ends both.
    activator.reset();
    second.reset();
    EXPECT_EQ(script.alive, 0);
    EXPECT_FALSE(log_exists());
}

// The proxy has no service object yet, so the eight first calls may compete to make it. A second
// creation would raise made to 2.
TEST_F(Proxy64, EightThreadsFirstCallsMakeOneServiceObject) {
    auto policy = make<IGWDomainPolicyManager>(CLSID_VxLxPolicyManagerProxy64,
                                               IID_IGWDomainPolicyManager);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // COM is initialised per thread, and whichever thread comes first creates the service
            // object from here.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            LONG result = 0;
            // The null output and error pointers are part of the call. Failures are counted in an
            // atomic and checked after the join.
            if (policy->Get(eDA_GET_ALL_INFO, VARIANT{}, nullptr, &result, nullptr, VARIANT{},
                            nullptr) != S_OK)
                ++failures;
            CoUninitialize();
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(script.made, 1);
}

TEST_F(Proxy64, CallsPassThroughUnchangedBothWays) {
    struct Answer {
        HRESULT hr;
        LONG result;
        const char16_t* error;
    };
    // A success with a non-zero result and a text, then two failures without a text. For the
    // failures the caller's -1 must still turn into the 0 that the fake wrote.
    const Answer answers[] = {
        {S_OK, static_cast<LONG>(0x8651016D), u"The request is malformed."},
        {static_cast<HRESULT>(0x80FF0101), 0, nullptr},
        {E_INVALIDARG, 0, nullptr},
    };
    for (const ClassCase& c : classes) {
        SCOPED_TRACE(win32::utf16_to_utf8(com::guid_text(*c.clsid)));
        com::ComPtr<IUnknown> object;
        ASSERT_EQ(create(*c.clsid, *c.iid, reinterpret_cast<void**>(object.put())), S_OK);
        for (const Answer& answer : answers) {
            // Three classes take both methods and one takes only Get, so with three answers this
            // makes 3 * 3 * 2 + 3 = 21 calls.
            for (bool is_set : {false, true}) {
                if (is_set && !c.has_set) continue;
                script.answer = answer.hr;
                script.result_code = answer.result;
                script.error_text = answer.error;
                com::Bstr document(u"<Request a=\"\x00e9\"/>\0tail");
                VARIANT input{};
                input.vt = VT_BSTR;
                input.bstrVal = document.get();
                VARIANT input_ex{};
                input_ex.vt = VT_I4;
                input_ex.lVal = 0x12345678;
                VARIANT output{};
                VARIANT reserved{};
                LONG result = -1;
                BSTR error = nullptr;
                HRESULT hr;
                if (c.iid == &IID_IGWAuthentication) {
                    // create filled the pointer with the interface *c.iid, whatever type the
                    // ComPtr names. The way through void* takes that address as it stands.
                    hr = static_cast<IGWAuthentication*>(static_cast<void*>(object.get()))
                             ->Get(eDA_GET_ALL_INFO, input, &output, &result, &error);
                } else {
                    // Generic because the three interfaces are called alike but are separate
                    // types, so the choice between Get and Set is written once.
                    auto call = [&](auto* host) {
                        return is_set ? host->Set(eDA_ACTIVATE_DOMAIN, input, &output, &result,
                                                  &error, input_ex, &reserved)
                                      : host->Get(eDA_GET_ALL_INFO, input, &output, &result,
                                                  &error, input_ex, &reserved);
                    };
                    if (c.iid == &IID_IGWDomainActivator)
                        hr = call(static_cast<IGWDomainActivator*>(static_cast<void*>(object.get())));
                    else if (c.iid == &IID_IGWDomainPolicyManager)
                        hr = call(static_cast<IGWDomainPolicyManager*>(static_cast<void*>(object.get())));
                    else
                        hr = call(static_cast<IGWTokenConfigManager*>(static_cast<void*>(object.get())));
                    EXPECT_EQ(std::memcmp(&script.input_ex, &input_ex, sizeof input_ex), 0);
                    EXPECT_EQ(script.reserved, &reserved);
                    EXPECT_EQ(script.command, is_set ? eDA_ACTIVATE_DOMAIN : eDA_GET_ALL_INFO);
                }
                EXPECT_EQ(script.was_set, is_set);
                EXPECT_EQ(hr, answer.hr);
                // Compares the VARIANT's own bytes, so the BSTR counts by address: a proxy that
                // passed on a copy of the text would fail here.
                EXPECT_EQ(std::memcmp(&script.input, &input, sizeof input), 0);
                EXPECT_EQ(script.output, &output);
                EXPECT_EQ(script.result, &result);
                EXPECT_EQ(script.error, &error);
                EXPECT_EQ(result, answer.result);
                // A null BSTR is read as an empty string, since a std::u16string must not be built
                // from null.
                EXPECT_EQ(error ? std::u16string(error) : std::u16string(),
                          answer.error ? std::u16string(answer.error) : std::u16string());
                // The fake allocated the text and the proxy passed it on, so the caller frees it.
                // SysFreeString accepts null.
                SysFreeString(error);
            }
        }
    }
}

// Paths relative to the view's roots.
std::string host_keys(REGSAM view) {
    // The tests below read an empty dump as a key that does not exist.
    return registry_dump(HKEY_LOCAL_MACHINE, u"Software\\Orbisent", view);
}
std::string key_of(std::u16string_view folder, const GUID& id, REGSAM view = KEY_WOW64_64KEY) {
    return registry_dump(HKEY_CLASSES_ROOT, std::u16string(folder) + com::guid_text(id), view);
}

TEST_F(Proxy64, RegistersInTheNativeViewAndUnregistersAgain) {
    ASSERT_EQ(entry<NoArguments>("DllRegisterServer")(), S_OK);
    std::string path = win32::utf16_to_utf8(module_path());
    // The expected lines hold the path with backslashes, so the slashes of the test's own path are
    // turned before comparing.
    for (char& c : path)
        if (c == '/') c = '\\';
    const std::string keys = host_keys(KEY_WOW64_64KEY);
    EXPECT_NE(keys.find(".\\Dependency\\Quorvane KRD [ProductCaption] = \"Drive Encryption for LX Guardwell\"\n"),
              std::string::npos) << keys;
    for (const ClassCase& c : classes) {
        const std::string id = win32::utf16_to_utf8(com::guid_text(*c.clsid));
        EXPECT_NE(keys.find(".\\OBGW\\Plugins\\System\\AuthenticationDomains\\KRD\\" + id +
                            " = \"" + path + "\"\n"),
                  std::string::npos) << keys;
        const std::string class_keys = key_of(u"CLSID\\", *c.clsid);
        for (const std::string& line :
             {".\\InprocServer32 = \"" + path + "\"\n",
              std::string(".\\InprocServer32 [ThreadingModel] = \"Apartment\"\n"),
              std::string(". [AppID] = \"{6A872232-E79C-459C-B693-0674A98EF4C7}\"\n"),
              std::string(".\\TypeLib = \"{089F0442-FDDE-4DF6-AA05-7788C6B2966B}\"\n")})
            EXPECT_NE(class_keys.find(line), std::string::npos) << line << class_keys;
    }
    EXPECT_NE(key_of(u"AppID\\", APPID_Proxy64).find(". = \"Proxy64\""), std::string::npos);
    EXPECT_NE(registry_dump(HKEY_CLASSES_ROOT, u"AppID\\Proxy64.DLL", KEY_WOW64_64KEY), "");
    EXPECT_NE(key_of(u"TypeLib\\", LIBID_Proxy64Lib), "");
    for (const IID* own : own_interfaces) EXPECT_NE(key_of(u"Interface\\", *own), "");
    EXPECT_NE(key_of(u"CLSID\\", CLSID_Proxy64PSFactory).find(path), std::string::npos);
    // Registration must leave the 32-bit view alone.
    EXPECT_EQ(host_keys(KEY_WOW64_32KEY), "");

    // Twice: the second time nothing is left to remove, still the
    // marshalling code's answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(entry<NoArguments>("DllUnregisterServer")(), S_OK);
        const std::string left = host_keys(KEY_WOW64_64KEY);
        // Searches for the name instead of expecting an empty dump, so parent keys may remain
        // while both the plugin entries and the dependency entry must be gone.
        EXPECT_EQ(left.find("KRD"), std::string::npos) << left;
        for (const IID* own : own_interfaces) EXPECT_EQ(key_of(u"Interface\\", *own), "");
        for (const ClassCase& c : classes) EXPECT_EQ(key_of(u"CLSID\\", *c.clsid), "");
    }
}

TEST_F(Proxy64, AnOrdinaryUserRegistersNothing) {
    auto do_register = entry<NoArguments>("DllRegisterServer");
    // The child hands its HRESULT back as text. Eight hex digits and the terminator fit in the 16
    // characters.
    const std::string answer = test_support::in_child_as(65534, 65534, [&] {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(do_register()));
        return std::string(text);
    });
    // Refused by the registry before any key: E_ACCESSDENIED.
    EXPECT_EQ(answer, "80070005");
    // Read by the parent after the child has ended, so a key written before the refusal would be
    // seen.
    EXPECT_EQ(host_keys(KEY_WOW64_64KEY), "");
    for (const ClassCase& c : classes) EXPECT_EQ(key_of(u"CLSID\\", *c.clsid), "");
}

}  // namespace
