#pragma once
// The in-process servers COM has loaded: found through the registry, kept
// loaded (one reference each) until they may go.

#include <optional>
#include <string>

#include "com/unknown.h"

namespace com {

// The class object of a class registered under InprocServer32 in the
// caller's registry view (see CoGetClassObject for the answers).
HRESULT inproc_class_object(REFCLSID clsid, REFIID iid, void** object);

// Creates an object through the registered server's factory, with the
// servers held for the whole call so none can be freed in between.
HRESULT inproc_create_instance(REFCLSID clsid, IUnknown* outer, REFIID iid, void** object);

// Frees the servers whose DllCanUnloadNow answers S_OK.
void free_unused_servers();

// Frees every server (the process's last apartment ended).
void free_all_servers();

// A REG_SZ or REG_EXPAND_SZ value (`name` null: the default value) of a key
// under HKCR in the caller's view, up to its terminator; nullopt when the
// key or value is missing or of another type.
std::optional<std::u16string> class_registry_text(const std::u16string& key_path,
                                                  const char16_t* name);

}  // namespace com
