#pragma once
// The IUnknown half of an object the platform implements: an atomic
// reference count, deletion on the last Release, and QueryInterface for
// IUnknown and the one interface the object implements.

#include <atomic>

#include "com/unknown.h"

namespace com {

// `Interface` derives from IUnknown; `iid` names it.
template <class Interface, const IID& iid>
class Object : public Interface {
public:
    HRESULT QueryInterface(REFIID asked, void** object) override {
        if (!object) return E_POINTER;
        if (asked == iid || asked == IID_IUnknown) {
            this->AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        // COM's ownership rule: the last reference ends the object.
        if (left == 0) delete this;
        return left;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace com
