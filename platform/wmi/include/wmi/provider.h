#pragma once
// The providers behind WMI namespaces. A machine has none until something
// registers one (tests register a scripted provider), so connecting to any
// namespace fails with WBEM_E_INVALID_NAMESPACE by default.

#include <memory>
#include <string>
#include <string_view>

#include "wmi/wbem.h"

namespace wmi {

class NamespaceProvider {
public:
    virtual ~NamespaceProvider() = default;
    // A new IWbemServices of the namespace (one reference for the caller),
    // or the failure ConnectServer passes on. Called from any thread.
    virtual HRESULT connect(IWbemServices** services) = 0;
};

// `name` is the namespace without a machine prefix ("root\cimv2"); names
// match case-insensitively, with "/" taken as "\". A second registration of
// a name replaces the first. Process-wide and thread-safe.
void register_provider(std::u16string_view name, std::shared_ptr<NamespaceProvider> provider);
void unregister_provider(std::u16string_view name);

// The provider of a full or relative namespace path, or null.
std::shared_ptr<NamespaceProvider> find_provider(std::u16string_view path);

// Registers for its scope; the name is unregistered at the end.
class ScopedProvider {
public:
    ScopedProvider(std::u16string_view name, std::shared_ptr<NamespaceProvider> provider);
    ~ScopedProvider();
    ScopedProvider(const ScopedProvider&) = delete;
    ScopedProvider& operator=(const ScopedProvider&) = delete;

private:
    std::u16string name_;
};

// Every WMI object of this layer (locator, services, objects, enumerators)
// counts itself while it lives, so tests can see that a client released all
// it took.
class Counted {
protected:
    Counted();
    ~Counted();

public:
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

std::size_t live_object_count();

}  // namespace wmi
