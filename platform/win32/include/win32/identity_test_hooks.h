#pragma once
// Test-only overrides of who the process is and who pipe peers are, so a
// test running as root can act as a plain user, an administrator or a guest.
// Each lasts for the object's scope; nesting restores the previous one.

#include <optional>

#include "win32/identity.h"

namespace win32 {

class ScopedProcessIdentity {
public:
    explicit ScopedProcessIdentity(Identity identity);
    ~ScopedProcessIdentity();
    ScopedProcessIdentity(const ScopedProcessIdentity&) = delete;
    ScopedProcessIdentity& operator=(const ScopedProcessIdentity&) = delete;

private:
    std::optional<Identity> previous_;
};

class ScopedPeerIdentity {
public:
    explicit ScopedPeerIdentity(Identity identity);
    ~ScopedPeerIdentity();
    ScopedPeerIdentity(const ScopedPeerIdentity&) = delete;
    ScopedPeerIdentity& operator=(const ScopedPeerIdentity&) = delete;

private:
    std::optional<Identity> previous_;
};

}  // namespace win32
