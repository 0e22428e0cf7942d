// The program's classes, their registration scripts and the type library.

#include "service_classes.h"

#include <array>
#include <string>

#include "com/guid_text.h"
#include "domain_methods.h"

// The last two parameters are unnamed because nothing here reads or writes them: whatever a caller
// passes there has no effect on the call.
HRESULT CIVxLxActivator32::Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                               LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_activator_get("CIVxLxActivator32::Get", eCommand, varInput, varOutput, plResult,
                              pbstrError);
}

HRESULT CIVxLxActivator32::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                               LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_activator_set("CIVxLxActivator32::Set", eCommand, varInput, varOutput, plResult,
                              pbstrError);
}

// This interface has Get alone and no trailing reserved pair, so its signature is two parameters
// shorter than the others.
HRESULT CIVxLxAuthentication32::Get(enGWANCommand command, VARIANT input, VARIANT* output,
                                    LONG* result, BSTR* error) {
    return VXLX_authentication_get("CIVxLxAuthentication32::Get", command, input, output, result,
                                   error);
}

HRESULT CIVxLxPolicyManager32::Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput,
                                   LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_policy_manager_get("CIVxLxPolicyManager32::Get", eCommand, varInput, varOutput,
                                   plResult, pbstrError);
}

// The output VARIANT is not handed on, so a policy Set leaves the caller's variant as it was;
// success or failure shows in the HRESULT, plResult and pbstrError.
HRESULT CIVxLxPolicyManager32::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT*,
                                   LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_policy_manager_set("CIVxLxPolicyManager32::Set", eCommand, varInput, plResult,
                                   pbstrError);
}

// The shared body receives the trace name and nothing else, so the answer cannot depend on the
// command or input, and no out parameter can be filled. The local server test expects
// VXLX_E_INVALID_COMMAND here.
HRESULT CIVxLxTokenConfigManager32::Get(enGWANCommand, VARIANT, VARIANT*, LONG*, BSTR*, VARIANT,
                                        VARIANT*) {
    return VXLX_token_config_manager_get("CIVxLxTokenConfigManager32::Get");
}

// As with the policy manager's Set, the output parameter is dropped and stays untouched for the
// caller.
HRESULT CIVxLxTokenConfigManager32::Set(enGWANCommand eCommand, VARIANT varInput, VARIANT*,
                                        LONG* plResult, BSTR* pbstrError, VARIANT, VARIANT*) {
    return VXLX_token_config_manager_set("CIVxLxTokenConfigManager32::Set", eCommand, varInput,
                                         plResult, pbstrError);
}

namespace {

// The local server's key and its AppID.
constexpr char16_t local_server_items[] =
    u"            LocalServer32 = s '%MODULE%'\n"
    u"            val AppID = s '%APPID%'\n";

// Built on the first call and kept until the process ends, so the spans and pointers taken from it
// stay valid. The size 4 must change together with the rows, and the row order is the order of
// registration. Each class needs its CLSID, creator, ProgID and description in the same row.
const VXLX_class_table<4>& scripts() {
    static const VXLX_class_table<4> made({{
        {&CLSID_IVxLxAuthentication32, com::create_instance<CIVxLxAuthentication32>,
         VXLX_PROGID_AUTHENTICATION, u"IVxLxAuthenticator32 Class"},
        {&CLSID_IVxLxActivator32, com::create_instance<CIVxLxActivator32>,
         VXLX_PROGID_ACTIVATOR, u"IVxLxActivator32 Class"},
        {&CLSID_IVxLxPolicyManager32, com::create_instance<CIVxLxPolicyManager32>,
         VXLX_PROGID_POLICY_MANAGER, u"IVxLxPolicyManager32 Class"},
        {&CLSID_IVxLxTokenConfigManager32, com::create_instance<CIVxLxTokenConfigManager32>,
         VXLX_PROGID_TOKEN_CONFIG_MANAGER, u"IVxLxTokenConfigManager32 Class"},
    }}, local_server_items, LIBID_VXLXAUTHENTICATORSERVICELib);
    return made;
}

// %APPID% is filled in from the replacement that CServiceModule::Init adds, so this script can run
// only after Init. RegisterServer runs it to add the keys and then opens the AppID key it made;
// UnregisterServer runs the same text to remove them.
constexpr char16_t appid_script[] = uR"(
HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'Authenticator'
        'VxLxAuthenticatorService.EXE'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// Kept as a named array with static lifetime because type_library below refers to it rather than
// owning a list of its own.
constexpr com::TypeLibInterface library_interfaces[] = {
    {&IID_IIVxLxAuthentication32, u"IIVxLxAuthentication32"},
    {&IID_IIVxLxActivator32, u"IIVxLxActivator32"},
    {&IID_IIVxLxPolicyManager32, u"IIVxLxPolicyManager32"},
    {&IID_IIVxLxTokenConfigManager32, u"IIVxLxTokenConfigManager32"},
};

// The numbers 1 and 0 are the library's major and minor version and have to agree with the "1.0"
// in the text that follows.
constexpr com::TypeLibrary type_library{&LIBID_VXLXAUTHENTICATORSERVICELib, 1, 0,
                                        u"VxLxAuthenticatorService 1.0 Type Library",
                                        library_interfaces};

}  // namespace

std::span<const com::ClassEntry> VXLX_service_object_map() { return scripts().map(); }

std::u16string_view VXLX_service_appid_script() { return appid_script; }

const com::TypeLibrary& VXLX_service_type_library() { return type_library; }
