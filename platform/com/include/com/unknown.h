#pragma once
// IUnknown, the root every COM interface derives from: reference counting
// and the query for another interface of the same object.

#include "com/guid.h"
#include "com/hresult.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A caller owns one reference for every interface pointer it is handed (out
// parameters included) and gives it back with Release; the object ends when
// the last reference goes.
class IUnknown {
public:
    // E_POINTER for a null `object`; E_NOINTERFACE (and *object null) when
    // the object does not implement `iid`.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects end through Release only.
    ~IUnknown() = default;
};
