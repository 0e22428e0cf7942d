#pragma once
// An object of an in-process server module as COM makes one: the module's
// DllGetClassObject asked for the class factory, the factory for the object.

#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "win32/module.h"

inline HRESULT create_through_module(HMODULE module, REFCLSID clsid, REFIID iid, void** object,
                                     IUnknown* outer = nullptr) {
    const auto get_class_object =
        reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
    if (!get_class_object) return E_FAIL;
    com::ComPtr<IClassFactory> factory;
    const HRESULT hr = get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (hr != S_OK) return hr;
    return factory->CreateInstance(outer, iid, object);
}
