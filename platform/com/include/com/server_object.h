#pragma once
// Objects of an in-process or local server, in the server-module shape:
// a class lists the interfaces it answers (its interface map) and writes
// only its methods; the module makes it standalone or aggregated.
//
//   class Probe : public com::ObjectRoot<com::Implements<IProbe, IID_IProbe>> {
//   public:
//       HRESULT Value(LONG* out) override;
//   };
//   ... {&CLSID_Probe, com::create_instance<Probe>, script, /*aggregatable=*/true}
//
// A standalone object counts its own references and holds its module's lock
// while it lives. An aggregated one hands its outer object a private
// IUnknown (its own count, the module's lock) and every interface it gives
// out delegates QueryInterface, AddRef and Release to the outer object.

#include <atomic>
#include <new>

#include "com/unknown.h"

namespace com {

class ServerModule;

// One row of an interface map.
template <class Interface, const IID& id>
struct Implements {
    using Type = Interface;
    static constexpr const IID& iid = id;
};

template <class First, class... Rest>
class ObjectRoot : public First::Type, public Rest::Type... {
public:
    // The object's own answer, whoever counts its references: IUnknown and
    // the interfaces of the map, with one reference added.
    HRESULT internal_query_interface(REFIID iid, void** object) {
        if (!object) return E_POINTER;
        IUnknown* found = nullptr;
        if (iid == IID_IUnknown || iid == First::iid) found = static_cast<typename First::Type*>(this);
        ((found || !(iid == Rest::iid) ? void() : void(found = static_cast<typename Rest::Type*>(this))), ...);
        *object = found;
        if (!found) return E_NOINTERFACE;
        found->AddRef();
        return S_OK;
    }
    // Runs once the object is counted; a failure ends it and is the creation's answer.
    HRESULT final_construct() { return S_OK; }
    // Runs before the object is destroyed.
    void final_release() {}
};

// Locks the module for as long as it lives (a null module: nothing).
class ModuleLock {
public:
    explicit ModuleLock(ServerModule* module);
    ~ModuleLock();
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    ServerModule* module_;
};

template <class T>
class Standalone final : public T {
public:
    explicit Standalone(ServerModule* module) : lock_(module) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return this->internal_query_interface(iid, object);
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            this->final_release();
            delete this;
        }
        return left;
    }

private:
    ~Standalone() = default;
    ModuleLock lock_;
    std::atomic<ULONG> references_{0};
};

// The aggregated object's interfaces: IUnknown goes to the outer object.
template <class T>
class Contained final : public T {
public:
    explicit Contained(IUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return outer_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

private:
    IUnknown* outer_;  // borrowed: the outer object owns this one
};

template <class T>
class Aggregated final : public IUnknown {
public:
    Aggregated(ServerModule* module, IUnknown* outer) : lock_(module), contained_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return contained_.internal_query_interface(iid, object);
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            contained_.final_release();
            delete this;
        }
        return left;
    }
    HRESULT final_construct() { return contained_.final_construct(); }

private:
    ~Aggregated() = default;
    ModuleLock lock_;
    Contained<T> contained_;
    std::atomic<ULONG> references_{0};
};

namespace detail {

// Counts the new object while it finishes construction and answers the query.
template <class Made>
HRESULT finish(Made* made, REFIID iid, void** object) {
    if (!made) return E_OUTOFMEMORY;
    made->AddRef();
    HRESULT hr = made->final_construct();
    if (SUCCEEDED(hr)) hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

}  // namespace detail

// The creator of an object-map row: standalone without an outer object,
// aggregated (IID_IUnknown only, else CLASS_E_NOAGGREGATION) with one.
template <class T>
HRESULT create_instance(ServerModule* module, IUnknown* outer, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!outer) return detail::finish(new (std::nothrow) Standalone<T>(module), iid, object);
    if (!(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return detail::finish(new (std::nothrow) Aggregated<T>(module, outer), iid, object);
}

}  // namespace com
