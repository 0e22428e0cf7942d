#pragma once
// Test-only: makes one COM call fail with a chosen HRESULT for the object's
// scope, so a client's handling of each failure can be exercised. Nesting
// restores the previous setting.

#include <chrono>

#include "win32/types.h"

namespace com {

enum class ComCall { initialize, initialize_security, create_instance, set_proxy_blanket };

class ScopedComFailure {
public:
    ScopedComFailure(ComCall call, HRESULT result);
    ~ScopedComFailure();
    ScopedComFailure(const ScopedComFailure&) = delete;
    ScopedComFailure& operator=(const ScopedComFailure&) = delete;

private:
    ComCall call_;
    HRESULT previous_;
};

// The failure set for `call`, or S_OK. Used by the calls themselves.
HRESULT injected_failure(ComCall call);

// Makes the `nth` registry call of the registrar (and of the type-library,
// proxy and category registration built on it) after this point fail once
// with the Win32 error `error`. Not nestable.
class ScopedRegistryFailure {
public:
    ScopedRegistryFailure(unsigned nth, DWORD error);
    ~ScopedRegistryFailure();
    ScopedRegistryFailure(const ScopedRegistryFailure&) = delete;
    ScopedRegistryFailure& operator=(const ScopedRegistryFailure&) = delete;
};

// The error the current registrar call is to fail with, or 0. Counts the call.
DWORD injected_registry_failure();

// How long activation waits for a server it started to publish its class
// (30 s otherwise), for the scope. Nesting restores the previous limit.
class ScopedServerStartTimeout {
public:
    explicit ScopedServerStartTimeout(std::chrono::milliseconds limit);
    ~ScopedServerStartTimeout();
    ScopedServerStartTimeout(const ScopedServerStartTimeout&) = delete;
    ScopedServerStartTimeout& operator=(const ScopedServerStartTimeout&) = delete;

private:
    long long previous_;
};

}  // namespace com
