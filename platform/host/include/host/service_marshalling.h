#pragma once
// The marshalling of the domain service program's four interfaces
// (IID_IIVxLxActivator32, IID_IIVxLxAuthentication32,
// IID_IIVxLxPolicyManager32, IID_IIVxLxTokenConfigManager32), built once
// here from the host shapes. Every process that calls those interfaces out
// of process (the service program itself, the 64-bit proxies, vxhost) calls
// this before it publishes the classes (CoRegisterClassObject) or creates
// one of them (CoCreateInstance with a local-server context).

#include "com/hresult.h"

namespace host {

// Registers the four tables with COM. S_OK the first time in a process,
// S_FALSE after (nothing changes); needs no apartment.
HRESULT register_service_marshalling();

}  // namespace host
