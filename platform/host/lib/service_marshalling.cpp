// The four service interfaces' proxies and tables. Each proxy forwards its
// methods in vtable order; the tables read the parameter kinds from the host
// shapes, so nothing here restates a signature by hand.

#include "host/service_marshalling.h"

#include "com/marshal.h"
#include "host/domain_interfaces.h"

namespace {

// Get and Set of the seven-parameter interfaces.
template <class I, const IID& Iid>
class GetSetProxy : public com::ProxyOf<I, Iid> {
public:
    using com::ProxyOf<I, Iid>::ProxyOf;
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error, VARIANT input_ex, VARIANT* reserved) override {
        return this->forward(0, command, input, output, result, error, input_ex, reserved);
    }
    HRESULT Set(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error, VARIANT reserved_in, VARIANT* reserved) override {
        return this->forward(1, command, input, output, result, error, reserved_in, reserved);
    }
};

class AuthenticationProxy
    : public com::ProxyOf<IIVxLxAuthentication32, IID_IIVxLxAuthentication32> {
public:
    using ProxyOf::ProxyOf;
    HRESULT Get(enGWANCommand command, VARIANT input, VARIANT* output, LONG* result,
                BSTR* error) override {
        return forward(0, command, input, output, result, error);
    }
};

template <class I, const IID& Iid>
com::InterfaceTable get_set_table() {
    return com::interface_table<GetSetProxy<I, Iid>, &I::Get, &I::Set>(Iid);
}

}  // namespace

namespace host {

HRESULT register_service_marshalling() {
    HRESULT hr = com::register_marshalled_interface(
        get_set_table<IIVxLxActivator32, IID_IIVxLxActivator32>());
    if (FAILED(hr)) return hr;
    for (com::InterfaceTable table :
         {get_set_table<IIVxLxPolicyManager32, IID_IIVxLxPolicyManager32>(),
          get_set_table<IIVxLxTokenConfigManager32, IID_IIVxLxTokenConfigManager32>(),
          com::interface_table<AuthenticationProxy, &IIVxLxAuthentication32::Get>(
              IID_IIVxLxAuthentication32)}) {
        const HRESULT next = com::register_marshalled_interface(std::move(table));
        if (FAILED(next)) return next;
    }
    return hr;
}

}  // namespace host
