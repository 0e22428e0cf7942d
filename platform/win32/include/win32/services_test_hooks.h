#pragma once
// For tests only: replaces how the service API reaches a manager, for the
// scope of a ScopedServiceHooks (FakeScm in tests/support installs itself so).

#include <memory>

#include "win32/services_link.h"

namespace win32 {

class ServiceHooks {
public:
    virtual ~ServiceHooks() = default;
    // OpenSCManagerW's connection; null with `error` set to refuse it.
    virtual std::unique_ptr<ServiceManagerLink> connect_manager(DWORD& error) = 0;
    // StartServiceCtrlDispatcherW's link; null with `error` set to refuse it.
    virtual std::unique_ptr<DispatcherLink> connect_dispatcher(DWORD& error) = 0;
};

class ScopedServiceHooks {
public:
    explicit ScopedServiceHooks(ServiceHooks& hooks);
    ~ScopedServiceHooks();
    ScopedServiceHooks(const ScopedServiceHooks&) = delete;
    ScopedServiceHooks& operator=(const ScopedServiceHooks&) = delete;

private:
    ServiceHooks* previous_;
};

}  // namespace win32
