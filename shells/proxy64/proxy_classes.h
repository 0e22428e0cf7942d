#pragma once
// The 64-bit library's four proxy classes. Each answers its host interface
// and IUnknown, creates the matching object of the domain service program on
// its first Get or Set, keeps that one pointer for its whole life and
// forwards every call to it unchanged.

#include <mutex>
#include <span>

#include "com/proxy_stub.h"
#include "com/server_module.h"
#include "com/server_object.h"
#include "com/type_library.h"
#include "host/domain_interfaces.h"

inline constexpr CLSID CLSID_VxLxActivatorProxy64{0x9256FE64, 0x44D9, 0x4257, {0x80, 0xB2, 0x2E, 0xEF, 0x81, 0xF9, 0x45, 0x97}};
inline constexpr CLSID CLSID_VxLxAuthenticatorProxy64{0xDB5D3F3D, 0x3BCE, 0x46A4, {0xA4, 0x9B, 0x58, 0x5C, 0xC6, 0x75, 0x29, 0xD4}};
inline constexpr CLSID CLSID_VxLxPolicyManagerProxy64{0x0A7FEB01, 0x1F6C, 0x4DF3, {0x8A, 0x37, 0x0F, 0x02, 0x4D, 0x09, 0x17, 0xCF}};
inline constexpr CLSID CLSID_VxLxTokenConfigManagerProxy64{0x69601F35, 0xC68E, 0x4604, {0x89, 0x0F, 0x6D, 0xBB, 0xF3, 0x24, 0x8F, 0xC9}};
inline constexpr GUID LIBID_Proxy64Lib{0x089F0442, 0xFDDE, 0x4DF6, {0xAA, 0x05, 0x77, 0x88, 0xC6, 0xB2, 0x96, 0x6B}};
inline constexpr GUID APPID_Proxy64{0x6A872232, 0xE79C, 0x459C, {0xB6, 0x93, 0x06, 0x74, 0xA9, 0x8E, 0xF4, 0xC7}};

// The library's own interfaces, only registered for marshalling.
inline constexpr IID IID_IVxLxPolicyManagerProxy64{0xB90EF214, 0x26B2, 0x43F9, {0x82, 0xD2, 0x73, 0x52, 0xB5, 0xB9, 0xB8, 0x5A}};
inline constexpr IID IID_IVxLxTokenConfigManagerProxy64{0x789C79A2, 0x3BA0, 0x49E8, {0xB1, 0xD9, 0x74, 0xBD, 0x46, 0x02, 0xAD, 0xC1}};
inline constexpr IID IID_IVxLxActivatorProxy64{0x22E5FCAC, 0xF1FB, 0x4702, {0x98, 0xE2, 0x4E, 0x0F, 0x1E, 0x3F, 0x25, 0xD1}};
inline constexpr IID IID_IVxLxAuthenticatorProxy64{0xEE7EA1B2, 0x9BA9, 0x4E65, {0x9E, 0xB4, 0xBE, 0x62, 0x65, 0x14, 0x05, 0xEB}};
// The proxy/stub class is the first interface's IID.
inline constexpr CLSID CLSID_Proxy64PSFactory = IID_IVxLxPolicyManagerProxy64;

// CoCreateInstance of the service class into `into`; on failure `into` is
// cleared and the failure, with the thread's last error, goes to the trace
// log under `method`.
HRESULT VXLX_proxy64_create_service(const char* method, REFCLSID clsid, REFIID iid, void** into);

// The cached service pointer and the lazy creation of the service object,
// shared by the four classes. The creation holds the object's lock: a host
// may call one object from several threads, and the object is made once.
template <class Service, const CLSID& service_clsid, const IID& service_iid>
class ServiceLink {
protected:
    ~ServiceLink() {
        if (service_) service_->Release();
    }
    // The cached pointer, made now when there is none; null with the failure
    // logged under `method` and its HRESULT in `hr`.
    Service* service(const char* method, HRESULT& hr) {
        std::lock_guard hold(lock_);
        if (!service_) {
            hr = VXLX_proxy64_create_service(method, service_clsid, service_iid,
                                             reinterpret_cast<void**>(&service_));
            if (FAILED(hr)) return nullptr;
        }
        return service_;
    }

private:
    std::mutex lock_;
    Service* service_ = nullptr;
};

// A proxy of a host interface with Get and Set over a service interface
// with the same seven-parameter Get and Set.
template <class Host, const IID& host_iid, class Service, const CLSID& service_clsid,
          const IID& service_iid, const char* get_name, const char* set_name>
class SevenParameterProxy : public com::ObjectRoot<com::Implements<Host, host_iid>>,
                            protected ServiceLink<Service, service_clsid, service_iid> {
public:
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result, BSTR* error,
                VARIANT input_ex, VARIANT* reserved) override {
        HRESULT hr = S_OK;
        Service* const target = this->service(get_name, hr);
        return target ? target->Get(command, input, output, result, error, input_ex, reserved) : hr;
    }
    HRESULT Set(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result, BSTR* error,
                VARIANT input_ex, VARIANT* reserved) override {
        HRESULT hr = S_OK;
        Service* const target = this->service(set_name, hr);
        return target ? target->Set(command, input, output, result, error, input_ex, reserved) : hr;
    }
};

inline constexpr char activator_get[] = "CVxLxActivatorProxy64::Get";
inline constexpr char activator_set[] = "CVxLxActivatorProxy64::Set";
inline constexpr char policy_get[] = "CVxLxPolicyManagerProxy64::Get";
inline constexpr char policy_set[] = "CVxLxPolicyManagerProxy64::Set";
inline constexpr char token_config_get[] = "CVxLxTokenConfigManagerProxy64::Get";
inline constexpr char token_config_set[] = "CVxLxTokenConfigManagerProxy64::Set";

using CVxLxActivatorProxy64 =
    SevenParameterProxy<IGWDomainActivator, IID_IGWDomainActivator, IIVxLxActivator32,
                        CLSID_IVxLxActivator32, IID_IIVxLxActivator32, activator_get,
                        activator_set>;
using CVxLxPolicyManagerProxy64 =
    SevenParameterProxy<IGWDomainPolicyManager, IID_IGWDomainPolicyManager, IIVxLxPolicyManager32,
                        CLSID_IVxLxPolicyManager32, IID_IIVxLxPolicyManager32, policy_get,
                        policy_set>;
using CVxLxTokenConfigManagerProxy64 =
    SevenParameterProxy<IGWTokenConfigManager, IID_IGWTokenConfigManager,
                        IIVxLxTokenConfigManager32, CLSID_IVxLxTokenConfigManager32,
                        IID_IIVxLxTokenConfigManager32, token_config_get, token_config_set>;

class CVxLxAuthenticatorProxy64
    : public com::ObjectRoot<com::Implements<IGWAuthentication, IID_IGWAuthentication>>,
      protected ServiceLink<IIVxLxAuthentication32, CLSID_IVxLxAuthentication32,
                            IID_IIVxLxAuthentication32> {
public:
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error) override;
};

// The class table in the module's order (activator, authenticator, policy
// manager, token configuration manager), every class aggregatable.
std::span<const com::ClassEntry> VXLX_proxy64_object_map();
// The module script: the AppID "Proxy64" and the library's name under it.
const char16_t* VXLX_proxy64_appid_script();
const com::TypeLibrary& VXLX_proxy64_type_library();
// The marshalling code's file: the four own interfaces.
const com::ProxyFile& VXLX_proxy64_proxy_file();
