#pragma once
// VARIANT, the tagged value COM calls pass, for the types the system reads:
// empty, null, BSTR, 32-bit integers and booleans. The record stays inside the process,
// so it holds a native pointer (larger on the 64-bit build).

#include "com/bstr.h"
#include "com/hresult.h"

using VARTYPE = WORD;
// A VT_BOOL value: all bits set for true.
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI4 = 19;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        BSTR bstrVal;
        VARIANT_BOOL boolVal;
    };
};

// VT_EMPTY.
void VariantInit(VARIANT* value);
// Frees what the value owns (its BSTR) and leaves VT_EMPTY; a type outside
// the subset gives DISP_E_BADVARTYPE and leaves the value as it was.
HRESULT VariantClear(VARIANT* value);
// Clears `destination`, then copies `source` (a BSTR is duplicated). On
// failure `destination` is left VT_EMPTY.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

namespace com {

// A VARIANT cleared on destruction.
class Variant {
public:
    Variant() { VariantInit(&value_); }
    ~Variant() { VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    VARIANT* get() { return &value_; }
    const VARIANT& operator*() const { return value_; }
    const VARIANT* operator->() const { return &value_; }

private:
    VARIANT value_;
};

}  // namespace com
