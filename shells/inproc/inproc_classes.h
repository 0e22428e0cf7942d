#pragma once
// The in-process library's four classes as the host sees them: each answers
// its host interface and IUnknown, runs the domain service's Get and Set
// bodies under its own trace names, and the activator offers one more call,
// QueryActivationState.

#include <span>

#include "com/server_module.h"
#include "com/server_object.h"
#include "host/domain_interfaces.h"

inline constexpr CLSID CLSID_VxLxActivator{0x04062A03, 0xBE4B, 0x48EE, {0x85, 0x5C, 0x38, 0xAE, 0xBA, 0x81, 0x70, 0xE9}};
inline constexpr CLSID CLSID_VxLxPolicyManager{0xF33BC1FE, 0x3903, 0x4338, {0x92, 0x8F, 0x61, 0x6A, 0x54, 0x48, 0x44, 0xFA}};
inline constexpr CLSID CLSID_VxLxAuthentication{0xE0070D51, 0x59DD, 0x4667, {0x9A, 0xA3, 0x75, 0xC8, 0x25, 0x73, 0x4B, 0x70}};
inline constexpr CLSID CLSID_VxLxTokenConfigManager{0x9D42EAFE, 0xF3DC, 0x43CB, {0x93, 0x6A, 0x48, 0xE3, 0x33, 0x6F, 0x82, 0x46}};
inline constexpr GUID LIBID_VXLXAUTHENTICATORLib{0xC707F912, 0x93DB, 0x411C, {0x87, 0x72, 0x0F, 0xA8, 0xAA, 0xF2, 0x62, 0x06}};

// The activator's vtable: the host interface's slots, then this one.
class IVxLxActivatorEx : public IGWDomainActivator {
public:
    // 1 when the machine is activated or on its way (states 1 to 3), else 0;
    // *detail_is_two gets 1 when the state's detail is 2, else 0. Null:
    // E_POINTER, nothing asked.
    virtual HRESULT QueryActivationState(BYTE* detail_is_two) = 0;
};

class CVxLxActivator
    : public com::ObjectRoot<com::Implements<IVxLxActivatorEx, IID_IGWDomainActivator>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varInputEx, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
    HRESULT QueryActivationState(BYTE* detail_is_two) override;
};

class CVxLxPolicyManager
    : public com::ObjectRoot<com::Implements<IGWDomainPolicyManager, IID_IGWDomainPolicyManager>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
};

class CVxLxAuthentication
    : public com::ObjectRoot<com::Implements<IGWAuthentication, IID_IGWAuthentication>> {
public:
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error) override;
};

class CVxLxTokenConfigManager
    : public com::ObjectRoot<com::Implements<IGWTokenConfigManager, IID_IGWTokenConfigManager>> {
public:
    HRESULT Get(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
    HRESULT Set(enGWANCommand eCommand, VARIANT varInput, VARIANT* varOutput, LONG* plResult,
                BSTR* pbstrError, VARIANT varReserved, VARIANT* pvarReserved) override;
};

// The class table in the module's order (activator, policy manager,
// authentication, token configuration manager), every class aggregatable,
// each with its registration script.
std::span<const com::ClassEntry> VXLX_inproc_object_map();

// VXLXAUTHENTICATORLib 1.0 with the four host interfaces.
const com::TypeLibrary& VXLX_inproc_type_library();

// The activation query of QueryActivationState: the context's client
// manager's state; the result and the byte as QueryActivationState gives
// them.
LONG VXLX_query_activation_state(BYTE& detail_is_two);
