#pragma once
// BSTR: UTF-16 text in a block whose 4 bytes before the first character hold
// its length in bytes, terminated after that length. Embedded NULs are text.
// Blocks come from SysAlloc* and go back through SysFreeString only.

#include "win32/types.h"

using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A copy of the terminated `text`; null for a null text or when out of memory.
BSTR SysAllocString(LPCOLESTR text);
// `length` characters copied from `text`, or zeroed when `text` is null;
// null when out of memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Null is allowed and does nothing.
void SysFreeString(BSTR text);
// Characters (0 for null).
UINT SysStringLen(BSTR text);
// Bytes (0 for null).
UINT SysStringByteLen(BSTR text);

namespace com {

// Owns one BSTR and frees it on destruction.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(LPCOLESTR text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }

private:
    BSTR text_ = nullptr;
};

}  // namespace com
