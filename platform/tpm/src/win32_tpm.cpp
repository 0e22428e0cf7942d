// The Win32_Tpm provider: each method call opens a context on the port, so
// a stack that comes or goes is seen at the next call.

#include "tpm/win32_tpm.h"

#include <new>

#include "port_internal.h"
#include "wmi/property_object.h"

namespace tpm {
namespace {

using wmi::PropertyObject;
using wmi::same_name;

constexpr std::u16string_view tpm_class = u"Win32_Tpm";
constexpr std::u16string_view instance_key = u"=@";

// The view borrows the BSTR's memory, so it must not outlive the call that passed it in. A null
// BSTR becomes an empty view.
std::u16string_view view_of(BSTR text) { return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view(); }

// "Win32_Tpm=@", bare or after "[\\.\]root\cimv2\security\MicrosoftTpm:".
bool is_instance_path(std::u16string_view path) {
    // The last colon ends the namespace part; a path without a colon skips this block and is
    // matched as a bare instance path.
    if (const auto colon = path.rfind(u':'); colon != std::u16string_view::npos) {
        std::u16string space(path.substr(0, colon));
        // Both slash styles are accepted, so the copy is brought to backslashes before it is
        // compared.
        for (char16_t& c : space)
            if (c == u'/') c = u'\\';
        std::u16string_view name = space;
        // Only the local-machine prefix is dropped; with a server name in its place, the text left
        // fails the comparison below.
        if (name.starts_with(u"\\\\.\\")) name.remove_prefix(4);
        if (!same_name(name, tpm_namespace)) return false;
        path.remove_prefix(colon + 1);
    }
    // The length test comes first: exactly 9 + 2 = 11 characters may remain, and the later substr
    // would throw on a path shorter than the class name.
    return path.size() == tpm_class.size() + instance_key.size() &&
           same_name(path.substr(0, tpm_class.size()), tpm_class) && path.substr(tpm_class.size()) == instance_key;
}

// The last list declares the two properties that ExecMethod puts in its out object, so change both
// together.
PropertyObject::Method method(std::u16string_view name) {
    return {std::u16string(name), {}, {{std::u16string(name), {}}, {u"ReturnValue", {}}}};
}

// The method's answer from a connected port: (value, port result).
std::pair<bool, TpmResult> run(tpm12_port& port, std::u16string_view name) {
    // Any other name is answered as IsEnabled, so the caller must check the name first.
    if (same_name(name, u"IsOwned")) {
        bool owned = false;
        const TpmResult r = port.is_owned(owned);
        return {owned && r == 0, r};
    }
    // Both flags start as true so that a failed or skipped read can't count as enabled. A disabled
    // TPM skips the second read and gives (false, 0).
    bool disabled = true, deactivated = true;
    TpmResult r = port.status(status_disabled, disabled);
    if (r == 0 && !disabled) r = port.status(status_deactivated, deactivated);
    return {r == 0 && !disabled && !deactivated, r};
}

class Services final : public com::Object<IWbemServices, IID_IWbemServices>, wmi::Counted {
public:
    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object,
                      IWbemCallResult** call_result) override {
        if (call_result) *call_result = nullptr;
        if (!object) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        if (!same_name(view_of(path), tpm_class)) return WBEM_E_NOT_FOUND;
        *object = PropertyObject::make({{u"__CLASS", std::u16string(tpm_class)}},
                                       {method(u"IsEnabled"), method(u"IsOwned")});
        return *object ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject** result) override {
        if (result) *result = nullptr;
        return WBEM_E_PROVIDER_NOT_CAPABLE;
    }

    HRESULT ExecMethod(const BSTR path, const BSTR method_name, LONG, IWbemContext*, IWbemClassObject*,
                       IWbemClassObject** out, IWbemCallResult** call_result) override {
        if (call_result) *call_result = nullptr;
        if (out) *out = nullptr;
        const std::u16string_view name = view_of(method_name);
        // Name and path are checked before the port is opened, so a malformed call never reaches
        // it.
        if (!same_name(name, u"IsEnabled") && !same_name(name, u"IsOwned")) return WBEM_E_INVALID_METHOD;
        if (!is_instance_path(view_of(path))) return WBEM_E_INVALID_OBJECT_PATH;
        const std::unique_ptr<tpm12_port> port = open_tpm12_port();
        // A failed connect fails the whole call, while an error after it still returns
        // WBEM_S_NO_ERROR and shows up in ReturnValue.
        if (port->connect() != 0) return WBEM_E_NOT_FOUND;
        const auto [value, result] = run(*port, name);
        // Without an out pointer the method has still run; only its answer is dropped.
        if (!out) return WBEM_S_NO_ERROR;
        *out = PropertyObject::make({{std::u16string(name), value}, {u"ReturnValue", std::uint32_t{result}}});
        return *out ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }
};

class Provider final : public wmi::NamespaceProvider {
public:
    HRESULT connect(IWbemServices** services) override {
        if (!services) return WBEM_E_INVALID_PARAMETER;
        *services = new (std::nothrow) Services;
        return *services ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }
};

}  // namespace

// The provider is registered for as long as this object lives; the destructor removes it under the
// same namespace key.
detail::Win32TpmRegistration::Win32TpmRegistration() {
    wmi::register_provider(tpm_namespace, std::make_shared<Provider>());
}

detail::Win32TpmRegistration::~Win32TpmRegistration() { wmi::unregister_provider(tpm_namespace); }

}  // namespace tpm
