// The test local server: started by COM with -Embedding, publishes its two
// test classes and the domain service's activator class on its apartment thread and ends when its last object goes.
// VXCOM_TEST_SERVER_RECORD names a file it appends its pid to when it
// starts; VXCOM_TEST_SERVER_MODE=silent makes it never publish (it waits to
// be ended); VXCOM_TEST_SERVER_SDDL is the descriptor it gives
// CoInitializeSecurity. Started by the service manager (for COM, through
// the AppID's LocalService) it runs as a service, records the arguments its
// service main gets, and stays until stopped.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "com/activation.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "host/service_marshalling.h"
#include "test_interfaces.h"
#include "ui/messages.h"
#include "win32/errors.h"
#include "win32/security.h"
#include "win32/services.h"
#include "win32/text.h"
#include "win32/threads.h"

namespace {

com::ServerModule server;
std::atomic<int> inside{0};

HRESULT put_text(VARIANT* output, const char16_t* text, UINT length) {
    if (!output) return E_POINTER;
    VariantInit(output);
    output->bstrVal = SysAllocStringLen(text, length);
    if (!output->bstrVal) return E_OUTOFMEMORY;
    output->vt = VT_BSTR;
    return S_OK;
}

// What both classes answer.
HRESULT answer(int command, const VARIANT& input, VARIANT* output, LONG* result, BSTR* error,
               bool is_set) {
    struct Inside {
        int now;
        Inside() : now(++inside) {}
        ~Inside() { --inside; }
    } in;
    switch (command) {
    case 0:
        if (!is_set) return put_text(output, test_document, std::char_traits<char16_t>::length(test_document));
        if (input.vt != VT_BSTR) return E_INVALIDARG;
        return put_text(output, input.bstrVal, SysStringLen(input.bstrVal));
    case 1:
        if (!result) return E_POINTER;
        *result = test_host_code;
        if (error) *error = SysAllocString(test_error_text);
        return S_OK;
    case 2:
        if (!output || !result) return E_POINTER;
        VariantInit(output);
        output->vt = VT_I4;
        output->lVal = static_cast<LONG>(GetCurrentThreadId());
        *result = in.now;
        return S_OK;
    case 3: ::_exit(3);
    default: return test_bad_command;
    }
}

class Document : public com::ObjectRoot<com::Implements<ITestDocument, IID_ITestDocument>> {
public:
    HRESULT Get(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error, VARIANT,
                VARIANT*) override {
        return answer(c, in, out, result, error, false);
    }
    HRESULT Set(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error, VARIANT,
                VARIANT*) override {
        return answer(c, in, out, result, error, true);
    }
};

class Status : public com::ObjectRoot<com::Implements<ITestStatus, IID_ITestStatus>> {
public:
    HRESULT Get(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error) override {
        return answer(c, in, out, result, error, false);
    }
};

// The domain service's activator class, as vxhost --local reaches it.
class ServiceActivator
    : public com::ObjectRoot<com::Implements<IIVxLxActivator32, IID_IIVxLxActivator32>> {
public:
    HRESULT Get(enGWANCommand c, VARIANT in, VARIANT* out, LONG* result, BSTR* error, VARIANT,
                VARIANT*) override {
        if (c != eDA_GET_ALL_INFO) return test_bad_command;
        return answer(0, in, out, result, error, false);
    }
    HRESULT Set(enGWANCommand, VARIANT, VARIANT*, LONG*, BSTR*, VARIANT, VARIANT*) override {
        return test_bad_command;
    }
};

const com::ClassEntry object_map[] = {
    {&CLSID_TestDocument, &com::create_instance<Document>},
    {&CLSID_TestStatus, &com::create_instance<Status>},
    {&CLSID_IVxLxActivator32, &com::create_instance<ServiceActivator>},
};

// Publishes the classes and runs the apartment's loop until WM_QUIT.
int serve(bool as_service, const std::function<void()>& running) {
    test_support::register_test_marshalling();
    host::register_service_marshalling();
    server.init(object_map, nullptr);
    const DWORD run_thread = GetCurrentThreadId();
    ui::ensure_thread_queue();
    // A local server ends with its last object; a service stays until stopped.
    if (!as_service)
        server.set_on_zero([run_thread] { PostThreadMessageW(run_thread, WM_QUIT, 0, 0); });
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const char* sddl = std::getenv("VXCOM_TEST_SERVER_SDDL"))
        ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::utf8_to_utf16(sddl).c_str(), 1,
                                                             &descriptor, nullptr);
    CoInitializeSecurity(descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (descriptor) LocalFree(descriptor);
    const HRESULT hr =
        server.register_class_objects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    if (SUCCEEDED(hr)) {
        running();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    server.revoke_class_objects();
    server.term();
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 4;
}

// As a service (-Service): the stop control ends the loop.
SERVICE_STATUS_HANDLE status_handle = nullptr;
DWORD service_thread = 0;

void report(DWORD state) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(status_handle, &status);
}

void control(DWORD code) {
    if (code != SERVICE_CONTROL_STOP) return;
    report(SERVICE_STOP_PENDING);
    PostThreadMessageW(service_thread, WM_QUIT, 0, 0);
}

void service_main(DWORD argc, LPWSTR* argv) {
    if (const char* record = std::getenv("VXCOM_TEST_SERVER_RECORD")) {
        if (FILE* f = std::fopen(record, "a")) {
            for (DWORD i = 1; i < argc; ++i)
                std::fprintf(f, "arg %s\n", win32::utf16_to_utf8(argv[i]).c_str());
            std::fclose(f);
        }
    }
    status_handle = RegisterServiceCtrlHandlerW(argv[0], control);
    if (!status_handle) return;
    service_thread = GetCurrentThreadId();
    report(SERVICE_START_PENDING);
    serve(true, [] { report(SERVICE_RUNNING); });
    report(SERVICE_STOPPED);
}

}  // namespace

int main() {
    if (const char* record = std::getenv("VXCOM_TEST_SERVER_RECORD")) {
        if (FILE* f = std::fopen(record, "a")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }
    const char* mode = std::getenv("VXCOM_TEST_SERVER_MODE");
    if (mode && std::strcmp(mode, "silent") == 0) {
        ::pause();
        return 1;
    }
    // Started by the service manager (its control channel is there): a service.
    if (std::getenv(win32::service_channel_variable)) {
        SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"VxTestLocal"), service_main},
                                        {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : 3;
    }
    return serve(false, [] {});
}
