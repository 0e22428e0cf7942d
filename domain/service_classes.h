#pragma once
// The domain service program's four COM classes and what registers them:
// the object map with each class's registration script, the AppID script
// and the type library's description. The classes hold no state; each call
// runs the shared bodies of domain_methods.h under the class's trace name.

#include <span>
#include <string>
#include <string_view>

#include "class_script.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "vxlx/domain_service_interfaces.h"

class CIVxLxActivator32
    : public com::ObjectRoot<com::Implements<IIVxLxActivator32, IID_IIVxLxActivator32>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varInputEx, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
};

class CIVxLxAuthentication32
    : public com::ObjectRoot<com::Implements<IIVxLxAuthentication32, IID_IIVxLxAuthentication32>> {
public:
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error) override;
};

class CIVxLxPolicyManager32
    : public com::ObjectRoot<com::Implements<IIVxLxPolicyManager32, IID_IIVxLxPolicyManager32>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
};

class CIVxLxTokenConfigManager32
    : public com::ObjectRoot<
          com::Implements<IIVxLxTokenConfigManager32, IID_IIVxLxTokenConfigManager32>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
};

// The four classes in registration order (authentication, activator,
// policy manager, token configuration manager), each with its script:
// both ProgIDs, and the class key under CLSID (removed whole on
// unregistration; CLSID itself never) with LocalServer32 = %MODULE%,
// AppID = %APPID% and the type library.
std::span<const com::ClassEntry> VXLX_service_object_map();

// HKCR\AppID\{AppID} ("Authenticator") and AppID\VxLxAuthenticatorService.EXE
// naming it; the AppID parent is never removed.
std::u16string_view VXLX_service_appid_script();

// VXLXAUTHENTICATORSERVICELib 1.0 with the four interfaces.
const com::TypeLibrary& VXLX_service_type_library();
