// Property bags: values handed out as copies, names matched without case,
// method signatures made afresh for each caller.

#include "wmi/property_object.h"

#include <new>

namespace wmi {
namespace {

// Answers Get and GetMethod from vectors that make fills once and that do not change afterwards. A
// lookup first runs the optional check, which can end the call with its own code, then searches in
// order with same_name and hands out a fresh copy. Callers therefore own what they receive and
// cannot alter the bag. Case folding covers a to z alone; other characters must match exactly.
char16_t folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Numbers keep their 32 bits but become signed: 4294967295 is handed out as -1, while the CIM type
// still says unsigned. A failed string copy returns before the variant or the type is touched.
HRESULT to_variant(const PropertyValue& value, VARIANT* out, CIMTYPE* type) {
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(*number);
        if (type) *type = CIM_UINT32;
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        out->vt = VT_BOOL;
        out->boolVal = *flag ? VARIANT_TRUE : VARIANT_FALSE;
        if (type) *type = CIM_BOOLEAN;
    } else if (const auto* text = std::get_if<std::u16string>(&value)) {
        BSTR copy = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
        if (!copy) return WBEM_E_OUT_OF_MEMORY;
        out->vt = VT_BSTR;
        out->bstrVal = copy;
        if (type) *type = CIM_STRING;
    } else {
        out->vt = VT_NULL;
        if (type) *type = CIM_UINT32;
    }
    return WBEM_S_NO_ERROR;
}

}  // namespace

bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i])) return false;
    return true;
}

PropertyObject* PropertyObject::make(std::vector<Property> properties, std::vector<Method> methods,
                                     GetCheck check, GetCheck method_check) {
    auto* object = new (std::nothrow) PropertyObject;
    if (!object) return nullptr;
    object->properties_ = std::move(properties);
    object->methods_ = std::move(methods);
    object->check_ = std::move(check);
    object->method_check_ = std::move(method_check);
    return object;
}

HRESULT PropertyObject::Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) {
    if (!name || !value) return WBEM_E_INVALID_PARAMETER;
    const std::u16string_view wanted(name);
    // The check runs before the search, so it can fail a read even of a property the bag lacks.
    if (check_)
        if (const HRESULT failure = check_(wanted)) return failure;
    for (const Property& p : properties_) {
        if (!same_name(p.name, wanted)) continue;
        // VariantInit overwrites without freeing, so a string still held in the variant must be
        // cleared before the call.
        VariantInit(value);
        if (flavor) *flavor = 0;
        return to_variant(p.value, value, type);
    }
    return WBEM_E_NOT_FOUND;
}

HRESULT PropertyObject::GetMethod(LPCWSTR name, LONG, IWbemClassObject** in_signature,
                                  IWbemClassObject** out_signature) {
    if (in_signature) *in_signature = nullptr;
    if (out_signature) *out_signature = nullptr;
    if (!name) return WBEM_E_INVALID_PARAMETER;
    if (method_check_)
        if (const HRESULT failure = method_check_(name)) return failure;
    for (const Method& m : methods_) {
        if (!same_name(m.name, name)) continue;
        // Both signatures are built before either is handed out, so running out of memory leaves
        // both out pointers null. One the caller did not ask for is released when its ComPtr goes
        // out of scope.
        com::ComPtr<IWbemClassObject> in = com::ComPtr<IWbemClassObject>::adopt(make(m.in));
        com::ComPtr<IWbemClassObject> out = com::ComPtr<IWbemClassObject>::adopt(make(m.out));
        if (!in || !out) return WBEM_E_OUT_OF_MEMORY;
        if (in_signature) *in_signature = in.detach();
        if (out_signature) *out_signature = out.detach();
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
}

}  // namespace wmi
