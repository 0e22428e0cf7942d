// Activation of registered in-process servers through the registry and the
// loader: DllMain notifications, module handles from addresses, creation in
// each registry view, aggregation, unloading and the errors, against the
// test server (tests/support/com_plugin) under a Windows name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "com/object.h"
#include "com/registrar.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "support/com_plugin/com_test_plugin.h"
#include "host/domain_interfaces.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

// Drives in-process activation from end to end: a fixture builds a temporary machine, installs the
// test server under a Windows path, and the tests write InprocServer32 keys by script and then
// load or create through the public calls. What DllMain saw is read back from a log file and
// compared as exact text. Creation mostly runs inside in_apartment, on a fresh thread, so the
// unloading done by the closing CoUninitialize can be checked as soon as it returns. The default
// registry view and the environment belong to the whole process, so the fixture restores them. The
// last test needs no machine and drives a ServerModule directly.
constexpr char16_t plugin_path[] = u"C:\\Program Files\\Vx\\VxTest\\VXTESTCOM.DLL";

// A class no server knows.
// {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
constexpr CLSID clsid_nowhere{0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

// Registers a class's InprocServer32 in the caller's view.
HRESULT register_inproc(const CLSID& clsid, std::u16string_view path) {
    // The names match the %CLSID% and %PATH% marks in the script. ForceRemove clears an existing
    // class key first, so registering a class again replaces it, while NoRemove keeps the shared
    // CLSID parent.
    const com::Replacement replacements[] = {{u"CLSID", com::guid_text(clsid)}, {u"PATH", std::u16string(path)}};
    return com::run_registry_script(
        u"HKCR { NoRemove CLSID { ForceRemove '%CLSID%' { InprocServer32 = s '%PATH%' } } }", replacements,
        true);
}

// A machine with the test server installed and DllMain's log beside it.
class PluginMachine : public ::testing::Test {
protected:
    // The folder line maps C:\Program Files\Vx to the machine's install directory, so
    // install/VxTest/PLAIN.DLL on disk is C:\Program Files\Vx\VxTest\PLAIN.DLL to the loader. The
    // refuse variable is cleared because a value left in the environment would make each attach
    // fail.
    PluginMachine() : machine_("[folders]\nC:\\Program Files\\Vx = install\n") {
        install_test_plugin(machine_, VXCOM_TEST_PLUGIN_PATH);
        ::unsetenv(vxtest_plugin_refuse_variable);
    }
    // The environment and the default view outlive the fixture. A failed ASSERT can leave a test
    // between two view changes, so the reset belongs here and not at the end of a test body.
    ~PluginMachine() override {
        ::unsetenv(vxtest_plugin_log_variable);
        ::unsetenv(vxtest_plugin_refuse_variable);
        win32::set_default_registry_view(win32::RegistryView::native);
    }

    // Reads the file afresh on each call, so a test can compare it between steps. A log that does
    // not exist yet reads as an empty string.
    std::string log() const {
        std::ifstream file(machine_.path("plugin.log"));
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // GetModuleHandleW takes no reference, so asking does not keep the server loaded or upset the
    // load counts that the tests work out.
    static bool loaded() { return GetModuleHandleW(u"VXTESTCOM.DLL") != nullptr; }

    // Runs `body` on a thread of its own inside one apartment, so the
    // apartment count starts from none and ends there.
    template <class Body>
    static void in_apartment(Body body) {
        // S_OK, and not S_FALSE, shows the thread was in no apartment before. An ASSERT that fails
        // inside body returns from body alone, so CoUninitialize still runs. The join lets body
        // capture the test's locals by reference.
        std::thread([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            body();
            CoUninitialize();
        }).join();
    }

    // A new fixture is built for each test, so each one starts with its own registry, files and
    // empty log.
    TempMachine machine_;
};

// The load count goes 1, 2, 1, 0 here, and DllMain hears only of the first step up and the last
// step down.
TEST_F(PluginMachine, DllMainSeesAttachAndDetachOncePerLoad) {
    const HMODULE first = LoadLibraryW(plugin_path);
    ASSERT_NE(first, nullptr) << GetLastError();
    // The second load gives the same handle and raises the count to 2 without another attach, so
    // two FreeLibrary calls are needed.
    EXPECT_EQ(LoadLibraryW(plugin_path), first);
    EXPECT_EQ(log(), "attach\n");
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(log(), "attach\n");
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(log(), "attach\ndetach\n");
    EXPECT_FALSE(loaded());

    // Refused at attach: the load fails, the module gets its detach and goes.
    ::setenv(vxtest_plugin_refuse_variable, "1", 1);
    // The variable is set only after the first half, as it is read at attach. The failed load
    // takes no reference, so there is no FreeLibrary to pair with it.
    EXPECT_EQ(LoadLibraryW(plugin_path), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_FALSE(loaded());
    EXPECT_EQ(log(), "attach\ndetach\nattach\ndetach\n");
}

// Only its address is used: it is code that lies in the test program itself.
void in_program() {}

// Looks modules up by an address inside them, first without touching the load count and then with
// counting, where each success owes one FreeLibrary.
TEST_F(PluginMachine, ModuleHandlesFromAddresses) {
    const HMODULE plugin = LoadLibraryW(plugin_path);
    ASSERT_NE(plugin, nullptr) << GetLastError();
    // With the from-address flag the name parameter carries a plain address, which is why code
    // pointers are cast to LPCWSTR here and below.
    const auto code = reinterpret_cast<LPCWSTR>(GetProcAddress(plugin, "DllGetClassObject"));
    ASSERT_NE(code, nullptr);

    HMODULE found = nullptr;
    const DWORD from_address = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    // The unchanged-refcount flag keeps these lookups out of the count. Without it the FreeLibrary
    // loop at the end would leave the server loaded.
    EXPECT_TRUE(GetModuleHandleExW(from_address | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, code, &found));
    EXPECT_EQ(found, plugin);
    EXPECT_TRUE(GetModuleHandleExW(from_address | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&in_program), &found));
    EXPECT_EQ(found, GetModuleHandleW(nullptr));
    // The C library is linked at load time: a module too, never the program.
    EXPECT_TRUE(GetModuleHandleExW(from_address | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&::malloc), &found));
    EXPECT_NE(found, nullptr);
    EXPECT_NE(found, GetModuleHandleW(nullptr));
    // found still holds the C library's handle at this point, so the null check after the call
    // proves that a failed lookup clears the result.
    const char on_the_stack = 0;
    EXPECT_FALSE(GetModuleHandleExW(from_address, reinterpret_cast<LPCWSTR>(&on_the_stack), &found));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);  // no module holds it
    EXPECT_EQ(found, nullptr);
    // A flag value the call does not know is refused, even though the module named is loaded.
    EXPECT_FALSE(GetModuleHandleExW(0x80, u"VXTESTCOM.DLL", &found));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetModuleHandleExW(0, u"VXTESTCOM.DLL", nullptr));

    // Counted: the module stays through one FreeLibrary more.
    EXPECT_TRUE(GetModuleHandleExW(from_address, code, &found));
    // The lower-case name finds the module too. The count is now 3: one from LoadLibraryW, one
    // from the address lookup and one from this call.
    EXPECT_TRUE(GetModuleHandleExW(0, u"vxtestcom.dll", &found));
    EXPECT_EQ(found, plugin);
    // Two frees take the count from 3 to 1 with the module still present; the third, after the
    // loop, unloads it and brings the single detach.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(FreeLibrary(plugin));
        EXPECT_TRUE(loaded());
    }
    EXPECT_TRUE(FreeLibrary(plugin));
    EXPECT_FALSE(loaded());
    EXPECT_EQ(log(), "attach\ndetach\n");
}

// Registers the class in one view at a time and checks that creation reads the view that is
// current for the caller. The order of the views matters to the results expected at the end of
// each pass.
TEST_F(PluginMachine, CreatesThroughInprocServer32InTheCallersView) {
    for (const auto view : {win32::RegistryView::native, win32::RegistryView::wow32}) {
        SCOPED_TRACE(view == win32::RegistryView::native ? "native" : "32-bit");
        win32::set_default_registry_view(view);
        ASSERT_EQ(register_inproc(CLSID_VxTestCounter, plugin_path), S_OK);
        in_apartment([&] {
            // CLSCTX_ALL includes the in-process context, so both values must reach the same
            // InprocServer32 entry.
            for (const DWORD context : {CLSCTX_INPROC_SERVER, CLSCTX_ALL}) {
                com::ComPtr<ITestCounter> counter;
                ASSERT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, context, IID_ITestCounter,
                                           counter.put_void()), S_OK);
                // Two calls give 2, and the second context gets 2 again from its new object, so
                // the count does not carry over from the first object.
                LONG value = 0;
                EXPECT_EQ(counter->Next(&value), S_OK);
                EXPECT_EQ(counter->Next(&value), S_OK);
                EXPECT_EQ(value, 2);
            }
        });
        // The other view has no such class.
        win32::set_default_registry_view(view == win32::RegistryView::native ? win32::RegistryView::wow32
                                                                              : win32::RegistryView::native);
        // In the first pass only the native key exists, so the 32-bit view answers
        // REGDB_E_CLASSNOTREG. In the second pass the native key from the first is still there, so
        // looking back from the 32-bit view to the native one gives S_OK.
        in_apartment([&] {
            com::ComPtr<ITestCounter> counter;
            EXPECT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                       counter.put_void()),
                      view == win32::RegistryView::native ? REGDB_E_CLASSNOTREG : S_OK);
        });
    }
}

// An outer object that aggregates the activator and counts its references.
class Outer final : public IUnknown {
public:
    // Answers IUnknown with its own identity and passes the activator's IID to the inner object.
    // The interface that comes back counts on this object, because an aggregated object delegates
    // its references to the outer one.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IUnknown*>(this);
            return S_OK;
        }
        // inner is null while CoCreateInstance is still running, so a query made during creation
        // falls through to E_NOINTERFACE.
        if (iid == IID_IGWDomainActivator && inner) return inner->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }  // lives on the test's stack

    // Starts at 1 for the test's own hold, so any value above 1 is an interface still out.
    ULONG references = 1;
    // The inner object's private IUnknown, which does not delegate. The test owns this reference
    // and must release it by hand, as there is no destructor to do so.
    IUnknown* inner = nullptr;
};

// Checks the COM aggregation rules: one identity, one reference count and one QueryInterface for
// the pair, with the inner object's lifetime held by its private IUnknown alone.
TEST_F(PluginMachine, AggregationDelegatesToTheOuterObject) {
    ASSERT_EQ(register_inproc(CLSID_VxTestActivator, plugin_path), S_OK);
    ASSERT_EQ(register_inproc(CLSID_VxTestCounter, plugin_path), S_OK);
    in_apartment([&] {
        Outer outer;
        // An aggregated object may be asked for IUnknown only, since the outer object needs the
        // private one that does not delegate.
        ASSERT_EQ(CoCreateInstance(CLSID_VxTestActivator, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)), S_OK);
        EXPECT_EQ(outer.references, 1u);  // the inner object holds no reference on its outer

        IGWDomainActivator* activator = nullptr;
        ASSERT_EQ(outer.QueryInterface(IID_IGWDomainActivator, reinterpret_cast<void**>(&activator)), S_OK);
        EXPECT_EQ(outer.references, 2u);  // counted on the outer object
        IUnknown* identity = nullptr;
        // Asking the inner interface for IUnknown has to give the outer object's pointer,
        // otherwise a client would see two identities for one object.
        ASSERT_EQ(activator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        identity->Release();
        void* none = nullptr;
        EXPECT_EQ(activator->QueryInterface(IID_ITestCounter, &none), E_NOINTERFACE);  // the outer's answer
        VARIANT input, reserved, output;
        VariantInit(&input);
        VariantInit(&reserved);
        VariantInit(&output);
        // Only the output is wanted; the null pointers show that the other results are optional
        // for this command.
        EXPECT_EQ(activator->Get(eDA_GET_ALL_INFO, input, &output, nullptr, nullptr, reserved, nullptr), S_OK);
        EXPECT_EQ(std::u16string(output.bstrVal), vxtest_all_info);
        VariantClear(&output);
        // This Release goes to the outer count and brings it from 2 to 1. It does not end the
        // inner object.
        activator->Release();
        EXPECT_EQ(outer.references, 1u);
        outer.inner->Release();  // the inner object ends with its private reference

        struct Case { const char* name; CLSID clsid; IID iid; };
        const Case refused[] = {
            {"aggregatable class, another interface", CLSID_VxTestActivator, IID_IGWDomainActivator},
            {"class that is not aggregatable", CLSID_VxTestCounter, IID_IUnknown},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.name);
            // Starts as a non-null pointer, so finding null afterwards proves that the refusal
            // cleared it.
            void* object = &outer;
            EXPECT_EQ(CoCreateInstance(c.clsid, &outer, CLSCTX_INPROC_SERVER, c.iid, &object),
                      CLASS_E_NOAGGREGATION);
            EXPECT_EQ(object, nullptr);
        }
    });
}

// A server stays loaded while objects, class objects or server locks count on it.
// CoFreeUnusedLibraries respects that count, but the end of the last apartment does not.
TEST_F(PluginMachine, ServersGoWhenUnusedOrWithTheLastApartment) {
    ASSERT_EQ(register_inproc(CLSID_VxTestCounter, plugin_path), S_OK);
    in_apartment([&] {
        com::ComPtr<ITestCounter> counter;
        ASSERT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   counter.put_void()), S_OK);
        com::ComPtr<IClassFactory> factory;
        ASSERT_EQ(CoGetClassObject(CLSID_VxTestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   factory.put_void()), S_OK);
        CoFreeUnusedLibraries();
        EXPECT_TRUE(loaded());  // an object and a class object alive
        counter.reset();
        // Takes a lock with no LockServer(FALSE) to follow, so after both pointers are reset this
        // lock is the only thing keeping the server loaded.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory.reset();
        CoFreeUnusedLibraries();
        EXPECT_TRUE(loaded());  // a server lock
        EXPECT_EQ(log(), "attach\n");
    });
    // The server lock was never given back: the last apartment frees it anyway.
    EXPECT_FALSE(loaded());
    EXPECT_EQ(log(), "attach\ndetach\n");

    // A new apartment loads the server again, hence the second attach. With its one object gone
    // and no lock left over, CoFreeUnusedLibraries unloads it while the apartment is still open.
    in_apartment([&] {
        com::ComPtr<ITestCounter> counter;
        ASSERT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   counter.put_void()), S_OK);
        counter.reset();
        CoFreeUnusedLibraries();
        EXPECT_FALSE(loaded());
        EXPECT_EQ(log(), "attach\ndetach\nattach\ndetach\n");
    });
}

// Each step of activation that can fail has its own error: the apartment, the registry key, the
// file, the export, the server's class map and the file's ownership.
TEST_F(PluginMachine, ActivationErrors) {
    ASSERT_EQ(register_inproc(CLSID_VxTestCounter, plugin_path), S_OK);
    // A class the server's map does not hold, pointed at the server.
    ASSERT_EQ(register_inproc(clsid_nowhere, plugin_path), S_OK);
    // {0F1E2D3D-...}: a missing file; {0F1E2D3E-...}: a module without DllGetClassObject.
    CLSID missing = clsid_nowhere, no_export = clsid_nowhere;
    // Adding to Data1 gives distinct classes next to clsid_nowhere: 0x0F1E2D3C becomes ...3D here,
    // ...3E for no_export and ...3F for the one that stays unregistered.
    missing.Data1 += 1;
    no_export.Data1 += 2;
    ASSERT_EQ(register_inproc(missing, u"C:\\Program Files\\Vx\\VxTest\\NONE.DLL"), S_OK);
    // A real module that loads, so the failure can come only from the lookup of DllGetClassObject.
    std::filesystem::copy_file(VXTEST_MODULE_PATH, machine_.path("install/VxTest/PLAIN.DLL"));
    ::chmod(machine_.path("install/VxTest/PLAIN.DLL").c_str(), 0755);
    ASSERT_EQ(register_inproc(no_export, u"C:\\Program Files\\Vx\\VxTest\\PLAIN.DLL"), S_OK);
    CLSID unregistered = clsid_nowhere;
    unregistered.Data1 += 3;

    in_apartment([&] {
        struct Case { const char* name; CLSID clsid; DWORD context; HRESULT expected; };
        // The counter class has only an InprocServer32 key, so asking for a local server alone
        // gives the same answer as a class that is not registered.
        const Case cases[] = {
            {"not registered", unregistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
            {"local server only", CLSID_VxTestCounter, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
            {"not registered, every context", unregistered, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
            {"server file missing", missing, CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
            {"no DllGetClassObject", no_export, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
            {"class not in the server", clsid_nowhere, CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Points at itself only to be non-null, so the check after creation shows that each
            // failure clears the result.
            void* object = &object;
            EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &object), c.expected);
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(CoGetClassObject(c.clsid, c.context, nullptr, IID_IClassFactory, &object), c.expected);
        }
        void* object = nullptr;
        // The pointer describes no server; it only has to be non-null, which is enough for the
        // call to refuse it with E_INVALIDARG.
        auto* server_info = reinterpret_cast<COSERVERINFO*>(&object);
        EXPECT_EQ(CoGetClassObject(CLSID_VxTestCounter, CLSCTX_INPROC_SERVER, server_info, IID_IClassFactory,
                                   &object), E_INVALIDARG);
        if (::geteuid() == 0) {
            // Root loads nothing someone else could have changed.
            const std::string file = machine_.path("install/VxTest/VXTESTCOM.DLL").string();
            // Only root can give the file away, hence the check above. This comes last because the
            // file keeps its new owner and later activations would fail too.
            ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
            EXPECT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                      E_ACCESSDENIED);
        }
    });
    // This thread never enters an apartment. When the file has been given away above, the answer
    // is still CO_E_NOTINITIALIZED, so the apartment is checked before the server file.
    std::thread([] {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_VxTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
    }).join();
}

// The module's count and class objects, in the program itself.
class Thing : public com::ObjectRoot<com::Implements<ITestCounter, IID_ITestCounter>> {
public:
    // The comma expression stores 7 and yields S_OK; a null pointer gets E_POINTER and nothing is
    // written.
    HRESULT Next(LONG* value) override { return value ? (*value = 7, S_OK) : E_POINTER; }
};

// Follows the module's lock count by hand: the class object and the object it creates hold one
// lock each, and the callback fires when the count falls back to zero.
TEST(ServerModule, ObjectsAndClassObjectsHoldTheLock) {
    const com::ClassEntry map[] = {{&CLSID_VxTestCounter, com::create_instance<Thing>}};
    com::ServerModule module;
    module.init(map, nullptr);
    int zeros = 0;
    // Counts falls to zero. Setting it while the count is already zero does not fire it, as the
    // final value of 1 shows.
    module.set_on_zero([&] { ++zeros; });

    void* object = &object;
    EXPECT_EQ(module.get_class_object(clsid_nowhere, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(module.get_class_object(CLSID_VxTestCounter, IID_IClassFactory, factory.put_void()), S_OK);
    EXPECT_EQ(module.lock_count(), 1);
    com::ComPtr<ITestCounter> thing;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestCounter, thing.put_void()), S_OK);
    EXPECT_EQ(module.lock_count(), 2);
    EXPECT_EQ(module.can_unload_now(), S_FALSE);
    // The object is created before its interface is refused, so the count may rise for a moment
    // but has to be back at 2, held by factory and thing.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IGWDomainActivator, &object), E_NOINTERFACE);
    EXPECT_EQ(module.lock_count(), 2);  // the refused object is gone
    // The count goes 2, 1, 0 over these two lines, so the callback runs once, and only then does
    // can_unload_now change from S_FALSE to S_OK.
    thing.reset();
    factory.reset();
    EXPECT_EQ(module.lock_count(), 0);
    EXPECT_EQ(zeros, 1);
    EXPECT_EQ(module.can_unload_now(), S_OK);
    module.term();
}

}  // namespace
