// The in-process classes, their registration scripts and the type library.

#include "inproc_classes.h"

#include <array>
#include <mutex>
#include <string>

#include "application_context.h"
#include "domain_methods.h"
#include "service_classes.h"
#include "vxlx/client_manager_ops.h"

// Connects the COM classes to the domain service's shared bodies and describes them for
// registration. Get and Set hold no logic: they pass on a trace name and the arguments the shared
// body takes, leaving out the trailing reserved ones. The activation query goes instead to the
// context's client manager, under its mutex. The class table and type library at the end are what
// DllMain hands to the server module.
HRESULT CVxLxActivator::Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                            LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_activator_get("CVxLxActivator::Get", eCommand, varInput, varOutput, plResult,
                              pbstrError);
}

HRESULT CVxLxActivator::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                            LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_activator_set("CVxLxActivator::Set", eCommand, varInput, varOutput, plResult,
                              pbstrError);
}

// Null is refused before the context is touched. Otherwise the byte is written on success and on
// failure alike, so a caller never reads its own old value.
HRESULT CVxLxActivator::QueryActivationState(BYTE* detail_is_two) {
    if (!detail_is_two) return E_POINTER;
    BYTE byte = 0;
    LONG result = 0;
    try {
        // Works on a local byte, so the caller's is written in one place, after the catch has
        // settled both values.
        result = VXLX_query_activation_state(byte);
    } catch (...) {
        // No exception leaves a COM method: a state that cannot be read is
        // not an activated machine.
        result = 0;
        byte = 0;
    }
    *detail_is_two = byte;
    // The answer travels as an HRESULT: 0 equals S_OK and 1 equals S_FALSE. SUCCEEDED holds for
    // both, so a caller must compare the value itself.
    return static_cast<HRESULT>(result);
}

HRESULT CVxLxPolicyManager::Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                                LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_policy_manager_get("CVxLxPolicyManager::Get", eCommand, varInput, varOutput,
                                   plResult, pbstrError);
}

// The output VARIANT is not passed on, so this call leaves it as the caller set it.
HRESULT CVxLxPolicyManager::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT*,
                                LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_policy_manager_set("CVxLxPolicyManager::Set", eCommand, varInput, plResult,
                                   pbstrError);
}

HRESULT CVxLxAuthentication::Get(enGWANCommand command, VARIANT input, VARIANT* output,
                                 LONG* result, BSTR* error) {
    return VXLX_authentication_get("CVxLxAuthentication::Get", command, input, output, result,
                                   error);
}

// Only the trace name goes on: the result can't depend on the command or input, and no output
// argument is written.
HRESULT CVxLxTokenConfigManager::Get(enGWANCommand, VARIANT, VARIANT*, LONG*, BSTR*, VARIANT,
                                     VARIANT*) {
    return VXLX_token_config_manager_get("CVxLxTokenConfigManager::Get");
}

HRESULT CVxLxTokenConfigManager::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT*,
                                     LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_token_config_manager_set("CVxLxTokenConfigManager::Set", eCommand, varInput,
                                         plResult, pbstrError);
}

// May throw when the context or client manager fails; QueryActivationState is the one that turns
// this into 0.
LONG VXLX_query_activation_state(BYTE& detail_is_two) {
    VXLX_application_context& context = VXLX_application_context::instance();
    // Apartment objects of several host threads share the one client manager.
    DWORD detail = 0;
    DWORD state = 0;
    {
        // Held for the one client call only; the guard also unlocks when that call throws.
        std::lock_guard hold(context.client_manager_mutex());
        state = context.client_manager().get_activation_state_ex(detail);
    }
    detail_is_two = detail == 2 ? 1 : 0;
    // States 0 and 4 give 0; 1, 2 and 3 give 1. The detail has no influence on this result.
    return state >= 1 && state <= 3 ? 1 : 0;
}

namespace {

// The class key's in-process server, an apartment-threaded one.
constexpr char16_t inproc_server_items[] =
    u"            InprocServer32 = s '%MODULE%'\n"
    u"            {\n"
    u"                val ThreadingModel = s 'Apartment'\n"
    u"            }\n";

// Built on the first call, which C++ makes safe between threads, and kept afterwards, so the
// entries handed out through VXLX_inproc_object_map outlive the call. The order of the rows is the
// order of the object map.
const VXLX_class_table<4>& scripts() {
    static const VXLX_class_table<4> made({{
        {&CLSID_VxLxActivator, com::create_instance<CVxLxActivator>,
         u"VxLxAuthenticator.VxLxActivator", u"VxLxActivator Class", true},
        {&CLSID_VxLxPolicyManager, com::create_instance<CVxLxPolicyManager>,
         u"VxLxAuthenticator.VxLxPolicyManager", u"VxLxPolicyManager Class", true},
        {&CLSID_VxLxAuthentication, com::create_instance<CVxLxAuthentication>,
         u"VxLxAuthenticator.VxLxAuthentication", u"VxLxAuthentication Class", true},
        {&CLSID_VxLxTokenConfigManager, com::create_instance<CVxLxTokenConfigManager>,
         u"VxLxAuthenticator.VxLxTokenConfigManager", u"VxLxTokenConfigManager Class", true},
    }}, inproc_server_items, LIBID_VXLXAUTHENTICATORLib);
    return made;
}

constexpr com::TypeLibInterface library_interfaces[] = {
    {&IID_IGWDomainActivator, u"IGWDomainActivator"},
    {&IID_IGWDomainPolicyManager, u"IGWDomainPolicyManager"},
    {&IID_IGWAuthentication, u"IGWAuthentication"},
    {&IID_IGWTokenConfigManager, u"IGWTokenConfigManager"},
};

// Refers to the LIBID and the interface array by address or view, so both need static storage. The
// 1, 0 is the version, as in the title's 1.0.
constexpr com::TypeLibrary type_library{&LIBID_VXLXAUTHENTICATORLib, 1, 0,
                                        u"VxLxAuthenticator 1.0 Type Library",
                                        library_interfaces};

}  // namespace

std::span<const com::ClassEntry> VXLX_inproc_object_map() { return scripts().map(); }

const com::TypeLibrary& VXLX_inproc_type_library() { return type_library; }
