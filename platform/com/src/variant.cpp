// VARIANT lifetime for the subset of types the system reads: only a BSTR
// value owns anything; the others are copied as they stand.

#include "com/variant.h"

namespace {

// VariantClear and VariantCopy refuse a type outside this list before changing anything, as they
// could not tell what such a value owns.
bool known_type(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_I4 || vt == VT_UI4 || vt == VT_BSTR ||
           vt == VT_BOOL;
}

}  // namespace

void VariantInit(VARIANT* value) {
    if (!value) return;
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    if (!known_type(value->vt)) return DISP_E_BADVARTYPE;
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_INVALIDARG;
    if (!known_type(source->vt)) return DISP_E_BADVARTYPE;
    // Must come before the clear below, which would free the very string about to be copied.
    if (destination == source) return S_OK;
    const HRESULT cleared = VariantClear(destination);
    if (FAILED(cleared)) return cleared;
    if (source->vt != VT_BSTR) {
        *destination = *source;
        return S_OK;
    }
    BSTR copy = nullptr;
    if (source->bstrVal) {
        // Copying by stored length keeps embedded null characters.
        copy = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        // The destination was already cleared, so running out of memory leaves it VT_EMPTY and its
        // former value is gone.
        if (!copy) return E_OUTOFMEMORY;
    }
    destination->vt = VT_BSTR;
    destination->bstrVal = copy;
    return S_OK;
}
