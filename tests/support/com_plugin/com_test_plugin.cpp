// A test in-process server in the server-module shape: an aggregatable
// domain activator that answers IGWDomainActivator with fixed documents,
// and a plain counter. DllMain records attach and detach in a file so a
// test sees them after the module is gone; DllRegisterServer writes the
// host framework's KRD key as a domain plug-in does.

#include "com_test_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/guid_text.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "host/domain_interfaces.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

// Attach hands the object map, the module handle and the type library to one shared server module,
// and the exported functions then answer through it: class objects, the unload question,
// registration and its undoing. Attach must therefore come first; the path stored for the host
// framework is also read from that module. The activator's documents pass through one helper that
// builds BSTR variants, while the counter's state lives in each object.
com::ServerModule server;

class Activator : public com::ObjectRoot<com::Implements<IGWDomainActivator, IID_IGWDomainActivator>> {
public:
    HRESULT Get(enGWANCommand command, VARIANT, VARIANT* output, LONG*, BSTR*, VARIANT,
                VARIANT*) override {
        // The command is judged before the pointer, so an unknown command with a null output gets
        // 0x80FF0101, not E_INVALIDARG.
        if (command != eDA_GET_ALL_INFO) return hresult_of(0x80FF0101);
        if (!output) return E_INVALIDARG;
        return put_text(output, vxtest_all_info);
    }
    // eDA_ACTIVATE_DOMAIN gives its input back; eDA_SET_USER fails as a
    // handler does: S_OK with a host code and a text.
    HRESULT Set(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result, BSTR* error,
                VARIANT, VARIANT*) override {
        // Here the pointers come first: a null one gives E_POINTER whatever the command, and both
        // branches below may write without checking again.
        if (!output || !result) return E_POINTER;
        if (command == eDA_ACTIVATE_DOMAIN) {
            if (input.vt != VT_BSTR) return E_INVALIDARG;
            // A null BSTR counts as an empty string. Passed on as it is, SysAllocString would
            // return null and put_text would report E_OUTOFMEMORY.
            return put_text(output, input.bstrVal ? input.bstrVal : u"");
        }
        if (command != eDA_SET_USER) return hresult_of(0x80FF0101);
        *result = static_cast<LONG>(0x86510081u);
        // The error text is optional for the caller, who owns and frees the BSTR.
        if (error) *error = SysAllocString(u"KRD error code: e0000001 :: Not enough memory");
        // The output becomes a VT_BSTR of length 0, not VT_EMPTY.
        return put_text(output, u"");
    }

private:
    // Treats the output as uninitialized: VariantInit releases nothing it held. The type is set
    // after the allocation succeeds, so a failure leaves VT_EMPTY and no variant claims a null
    // string by mistake.
    static HRESULT put_text(VARIANT* output, const char16_t* text) {
        VariantInit(output);
        output->bstrVal = SysAllocString(text);
        if (!output->bstrVal) return E_OUTOFMEMORY;
        output->vt = VT_BSTR;
        return S_OK;
    }
};

class Counter : public com::ObjectRoot<com::Implements<ITestCounter, IID_ITestCounter>> {
public:
    HRESULT Next(LONG* value) override {
        // Refused before the increment, so a failed call uses up no number.
        if (!value) return E_POINTER;
        *value = ++count_;
        return S_OK;
    }

private:
    LONG count_ = 0;
};

// The ids are spelled out here and must match CLSID_VxTestActivator and LIBID_VxTestPlugin in the
// header. NoRemove keeps the shared CLSID key at unregistration; ForceRemove clears the class's
// own key before it is written anew.
constexpr char16_t activator_script[] = uR"(
HKCR
{
    VxTest.Activator.1 = s 'VxTest Activator Class'
    {
        CLSID = s '{7C3A1E20-5B6D-4F11-9A2B-3C4D5E6F7081}'
    }
    VxTest.Activator = s 'VxTest Activator Class'
    {
        CLSID = s '{7C3A1E20-5B6D-4F11-9A2B-3C4D5E6F7081}'
        CurVer = s 'VxTest.Activator.1'
    }
    NoRemove CLSID
    {
        ForceRemove {7C3A1E20-5B6D-4F11-9A2B-3C4D5E6F7081} = s 'VxTest Activator Class'
        {
            ProgID = s 'VxTest.Activator.1'
            VersionIndependentProgID = s 'VxTest.Activator'
            ForceRemove Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            TypeLib = s '{7C3A1E23-5B6D-4F11-9A2B-3C4D5E6F7081}'
        }
    }
}
)";

// No ProgID is written, so this class is found by its CLSID alone.
constexpr char16_t counter_script[] = uR"(
HKCR
{
    NoRemove CLSID
    {
        ForceRemove {7C3A1E21-5B6D-4F11-9A2B-3C4D5E6F7081} = s 'VxTest Counter Class'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
        }
    }
}
)";

// The last field says whether the class can be aggregated: true for the activator, false for the
// counter.
const com::ClassEntry object_map[] = {
    {&CLSID_VxTestActivator, com::create_instance<Activator>, activator_script, true},
    {&CLSID_VxTestCounter, com::create_instance<Counter>, counter_script, false},
};

const com::TypeLibInterface library_interfaces[] = {{&IID_IGWDomainActivator, u"IGWDomainActivator"}};
const com::TypeLibrary type_library{&LIBID_VxTestPlugin, 1, 0, u"VxTestPlugin 1.0 Type Library",
                                    library_interfaces};

// Opens, appends and closes for each event, so the line is in the file before the module can go.
// Without the variable nothing is written. It uses nothing of the server module, which is not yet
// initialized at attach.
void record(const char* event) {
    if (const char* log = std::getenv(vxtest_plugin_log_variable)) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%s\n", event);
            std::fclose(file);
        }
    }
}

// The host framework's key: KRD\{CLSID} = this module's path.
HRESULT write_host_keys() {
    HKEY krd = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, host::authentication_domains_key, 0, nullptr,
                                     0, KEY_WRITE, nullptr, &krd, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    HKEY key = nullptr;
    status = RegCreateKeyExW(krd, com::guid_text(CLSID_VxTestActivator).c_str(), 0, nullptr, 0,
                             KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const std::u16string path = server.module_path();
        // A null name sets the key's default value. The size is in bytes and includes the
        // terminator: a path of 10 units gives 22.
        status = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
    RegCloseKey(krd);
    // Both handles are closed by now, and ERROR_SUCCESS maps to S_OK, so one return serves success
    // and failure.
    return HRESULT_FROM_WIN32(status);
}

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        record("attach");
        // Refusal comes after the record and before init: the log still shows the attach, and the
        // server module stays untouched.
        if (std::getenv(vxtest_plugin_refuse_variable)) return FALSE;
        server.init(object_map, instance, &type_library);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        record("detach");
        server.term();
    }
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return server.get_class_object(clsid, iid, object);
}

HRESULT DllCanUnloadNow() { return server.can_unload_now(); }

HRESULT DllRegisterServer() {
    // The host key goes first; if it cannot be written, no class is registered.
    if (const HRESULT hr = write_host_keys(); FAILED(hr)) return hr;
    return server.register_server();
}

HRESULT DllUnregisterServer() {
    HKEY domains = nullptr;
    // A missing domains key is no error: the step is skipped and the classes are still
    // unregistered. The returned result is the server module's alone.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, host::authentication_domains_key, 0, KEY_WRITE, &domains) ==
        ERROR_SUCCESS) {
        SHDeleteKeyW(domains, com::guid_text(CLSID_VxTestActivator).c_str());
        RegCloseKey(domains);
    }
    return server.unregister_server();
}

}  // extern "C"
