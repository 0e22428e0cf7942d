#pragma once
// The domain service program's ProgIDs and its type library's identity. Its
// interfaces (IIVxLxActivator32 and the others: the host interfaces' vtables
// under the service's own IIDs), CLSIDs, AppID and enGWANCommand are the
// host framework's interop constants (host/domain_interfaces.h), not
// declared again here. The sixth and seventh parameters of Get and Set are
// never read or written.

#include "com/unknown.h"
#include "com/variant.h"
#include "host/domain_interfaces.h"

// VXLXAUTHENTICATORSERVICELib, version 1.0.
// {DBEFBB3F-941F-4A27-98CE-1AEC94ED87D3}
inline constexpr GUID LIBID_VXLXAUTHENTICATORSERVICELib{
    0xDBEFBB3F, 0x941F, 0x4A27, {0x98, 0xCE, 0x1A, 0xEC, 0x94, 0xED, 0x87, 0xD3}};

// Version-independent ProgIDs; each versioned one adds ".1". The
// authentication class is registered as the "Authenticator".
inline constexpr char16_t VXLX_PROGID_ACTIVATOR[] = u"VxLxAuthenticatorService.IVxLxActivator32";
inline constexpr char16_t VXLX_PROGID_AUTHENTICATION[] =
    u"VxLxAuthenticatorService.IVxLxAuthenticator32";
inline constexpr char16_t VXLX_PROGID_POLICY_MANAGER[] =
    u"VxLxAuthenticatorService.IVxLxPolicyManager32";
inline constexpr char16_t VXLX_PROGID_TOKEN_CONFIG_MANAGER[] =
    u"VxLxAuthenticatorService.IVxLxTokenConfigManager32";
