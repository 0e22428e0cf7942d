#pragma once
// The classes the platform layer implements itself (the WMI locator, for
// one). The library that implements a class registers it from a static
// BuiltinClass object placed in the file that defines the class's CLSID, so
// any program that names the CLSID has the class registered before main.

#include "com/unknown.h"

namespace com {

// Makes a new object and returns its `iid` interface with one reference.
using CreateFunction = HRESULT (*)(REFIID iid, void** object);

class BuiltinClass {
public:
    BuiltinClass(const CLSID& clsid, CreateFunction create);
};

// The creation function of a registered class, or null.
CreateFunction find_builtin_class(const CLSID& clsid);

}  // namespace com
