#pragma once
// The seam through which a process that may not open the machine's registry
// file itself reads the registry: the file is its owner's alone while the
// machine runs, so a plain user's process asks the kernel host, which reads
// it for the caller and applies the keys' rules (the machine's keys and the
// caller's own hive; another user's hive is refused). The kernel client
// registers it (machine::install_kernel_client); without one such a process
// is refused (ERROR_ACCESS_DENIED). Paths are store paths ("MACHINE\...",
// "USER\<sid>\..."); each call returns what the store's call of the same name
// returns (registry_store.h). Implementations are thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/registry_store.h"

namespace win32 {

class RegistryRoute {
public:
    virtual ~RegistryRoute() = default;
    virtual DWORD open_key(std::u16string_view path) = 0;
    virtual DWORD query_value(std::u16string_view path, std::u16string_view name, RegistryValue& value) = 0;
    virtual DWORD subkeys(std::u16string_view path, std::vector<std::u16string>& names) = 0;
    virtual DWORD values(std::u16string_view path, std::vector<RegistryValue>& values) = 0;
};

// Registers (or with null, removes) the route. Thread-safe.
void register_registry_route(std::shared_ptr<RegistryRoute> route);
std::shared_ptr<RegistryRoute> registry_route();

}  // namespace win32
