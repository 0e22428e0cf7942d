#pragma once
// The domain tests' way to reach the program's four objects in the
// process: made through the program's object map and their class objects,
// called with sentinel out parameters so a test sees what a method wrote.

#include <gtest/gtest.h>

#include <string>

#include "com/bstr.h"
#include "com/com_ptr.h"
#include "com/server_module.h"
#include "com/variant.h"
#include "service_classes.h"

namespace domain_test {

enum class DomainObject { activator, authentication, policy_manager, token_config_manager };
enum class Method { get, set };

inline constexpr LONG result_sentinel = 0x5EE5EE;
inline constexpr LONG output_sentinel = 0x5EE;

// Out parameters preset to sentinels; what a method writes is freed here.
class Outs {
public:
    Outs() {
        VariantInit(&output);
        output.vt = VT_I4;
        output.lVal = output_sentinel;
        error = sentinel_.get();
    }
    ~Outs() {
        VariantClear(&output);
        if (error != sentinel_.get()) SysFreeString(error);
    }
    Outs(const Outs&) = delete;
    Outs& operator=(const Outs&) = delete;

    bool output_untouched() const { return output.vt == VT_I4 && output.lVal == output_sentinel; }
    bool error_untouched() const { return error == sentinel_.get(); }
    bool result_untouched() const { return result == result_sentinel; }
    // The output's text; "<not a BSTR>" otherwise.
    std::u16string output_text() const {
        if (output.vt != VT_BSTR || !output.bstrVal) return u"<not a BSTR>";
        return std::u16string(output.bstrVal, SysStringLen(output.bstrVal));
    }
    std::u16string error_text() const {
        if (error_untouched() || !error) return u"<none>";
        return std::u16string(error, SysStringLen(error));
    }

    VARIANT output;
    LONG result = result_sentinel;
    BSTR error;

private:
    com::Bstr sentinel_{u"sentinel"};
};

// A VT_BSTR input owned by the test (a null text gives a null BSTR).
class Input {
public:
    explicit Input(const char16_t* text) {
        VariantInit(&value);
        value.vt = VT_BSTR;
        value.bstrVal = text ? SysAllocString(text) : nullptr;
    }
    explicit Input(VARTYPE type) {
        VariantInit(&value);
        value.vt = type;
    }
    ~Input() { VariantClear(&value); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    VARIANT value;
};

inline REFCLSID clsid_of(DomainObject object) {
    switch (object) {
    case DomainObject::activator: return CLSID_IVxLxActivator32;
    case DomainObject::authentication: return CLSID_IVxLxAuthentication32;
    case DomainObject::policy_manager: return CLSID_IVxLxPolicyManager32;
    case DomainObject::token_config_manager: break;
    }
    return CLSID_IVxLxTokenConfigManager32;
}

inline REFIID iid_of(DomainObject object) {
    switch (object) {
    case DomainObject::activator: return IID_IIVxLxActivator32;
    case DomainObject::authentication: return IID_IIVxLxAuthentication32;
    case DomainObject::policy_manager: return IID_IIVxLxPolicyManager32;
    case DomainObject::token_config_manager: break;
    }
    return IID_IIVxLxTokenConfigManager32;
}

// Calls Get or Set of `object` (an object of that class, however made) with
// the out parameters as given, null allowed; parameters 6 and 7 get a
// sentinel VARIANT and a null pointer. E_NOINTERFACE when the object does
// not answer the class's interface.
inline HRESULT call_method(IUnknown* object, DomainObject kind, Method method, int command,
                           const VARIANT& input, VARIANT* output, LONG* result, BSTR* error) {
    const auto c = static_cast<enGWANCommand>(command);
    VARIANT reserved;
    VariantInit(&reserved);
    void* raw = nullptr;
    if (const HRESULT hr = object->QueryInterface(iid_of(kind), &raw); FAILED(hr)) return hr;
    IUnknown* held = static_cast<IUnknown*>(raw);
    HRESULT hr = E_UNEXPECTED;
    switch (kind) {
    case DomainObject::authentication: {
        auto* p = static_cast<IIVxLxAuthentication32*>(raw);
        hr = method == Method::get ? p->Get(c, input, output, result, error) : E_NOTIMPL;
        break;
    }
    case DomainObject::activator: {
        auto* p = static_cast<IIVxLxActivator32*>(raw);
        hr = method == Method::get ? p->Get(c, input, output, result, error, reserved, nullptr)
                                   : p->Set(c, input, output, result, error, reserved, nullptr);
        break;
    }
    case DomainObject::policy_manager: {
        auto* p = static_cast<IIVxLxPolicyManager32*>(raw);
        hr = method == Method::get ? p->Get(c, input, output, result, error, reserved, nullptr)
                                   : p->Set(c, input, output, result, error, reserved, nullptr);
        break;
    }
    case DomainObject::token_config_manager: {
        auto* p = static_cast<IIVxLxTokenConfigManager32*>(raw);
        hr = method == Method::get ? p->Get(c, input, output, result, error, reserved, nullptr)
                                   : p->Set(c, input, output, result, error, reserved, nullptr);
        break;
    }
    }
    held->Release();
    return hr;
}

inline HRESULT call_method(IUnknown* object, DomainObject kind, Method method, int command,
                           const VARIANT& input, Outs& outs) {
    return call_method(object, kind, method, command, input, &outs.output, &outs.result,
                       &outs.error);
}

}  // namespace domain_test
