#pragma once
// Apartments, process security and object creation: the calls a COM client
// makes before it talks to any object. Apartments are per thread; process
// security is set once per process.

#include "com/bstr.h"
#include "com/unknown.h"
#include "win32/security.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

// Joins the calling thread to an apartment of the given model. S_OK the first
// time, S_FALSE when the thread already has one of that model (both must be
// balanced by CoUninitialize), RPC_E_CHANGED_MODE when it has the other model
// (nothing to balance).
HRESULT CoInitializeEx(LPVOID reserved, DWORD model);
// Balances one successful CoInitializeEx of the calling thread; extra calls
// do nothing.
void CoUninitialize();

// Sets the process's call security. The first call in a process that has an
// apartment on the calling thread gives S_OK; every later call RPC_E_TOO_LATE.
// Without an apartment: CO_E_NOTINITIALIZED. The settings are accepted and
// otherwise not modelled: calls stay in the process.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG auth_services,
                             void* services, void* reserved1, DWORD authn_level,
                             DWORD imp_level, void* auth_list, DWORD capabilities,
                             void* reserved3);

// A new object of the class, as the interface `iid` (one reference, owned by
// the caller). Only the platform's built-in in-process classes exist so far.
// E_POINTER, CLASS_E_NOAGGREGATION (an outer object), CO_E_NOTINITIALIZED (no
// apartment on the thread), REGDB_E_CLASSNOTREG (unknown class or no
// in-process context), else what the class's creation returns.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object);

// Sets the authentication of calls through a proxy. The platform's objects
// are in the process, so a non-null proxy is accepted as it is; null gives
// E_INVALIDARG.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                          OLECHAR* server_principal, DWORD authn_level, DWORD imp_level,
                          void* auth_info, DWORD capabilities);
