#pragma once
// Apartments, process security and object creation: the calls a COM client
// makes before it talks to any object. Apartments are per thread; process
// security is set once per process.
//
// Activation in process: a class is looked for among the platform's built-in classes,
// then in the registry as HKCR\CLSID\{clsid}\InprocServer32 in the caller's
// view (the process's default registry view); its default value names the
// server module, which is loaded with LoadLibraryW (the loader's rules hold:
// a missing or, for root, a foreign-owned file fails) and asked through its
// DllGetClassObject export. COM keeps each server it loaded until
// CoFreeUnusedLibraries finds its DllCanUnloadNow answering S_OK or the last
// apartment of the process ends.
//
// Activation out of process (CLSCTX_LOCAL_SERVER, also after the in-process
// half found nothing): a class another process publishes is called through
// the marshalling of com/marshal.h; else the class's AppID starts its server
// (a LocalService through the service manager, else LocalServer32 with
// "-Embedding") and COM waits for the class to be published. Only servers
// running as LocalSystem or an Administrator are accepted.

#include "com/bstr.h"
#include "com/class_factory.h"
#include "com/unknown.h"
#include "win32/security.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER |
                                   CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Where a remote activation would go; there is no remote activation, so
// callers pass null.
struct COSERVERINFO;

inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

// How a published class object serves activations (CoRegisterClassObject).
inline constexpr DWORD REGCLS_SINGLEUSE = 0;    // one activation, then withdrawn
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;  // any number
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

// Joins the calling thread to an apartment of the given model. S_OK the first
// time, S_FALSE when the thread already has one of that model (both must be
// balanced by CoUninitialize), RPC_E_CHANGED_MODE when it has the other model
// (nothing to balance).
HRESULT CoInitializeEx(LPVOID reserved, DWORD model);
// CoInitializeEx with COINIT_APARTMENTTHREADED.
HRESULT CoInitialize(LPVOID reserved);
// Balances one successful CoInitializeEx of the calling thread; extra calls
// do nothing. When the last apartment of the process ends, every server
// module COM loaded is freed.
void CoUninitialize();

// Sets the process's call security. The first call in a process that has an
// apartment on the calling thread gives S_OK; every later call RPC_E_TOO_LATE.
// Without an apartment: CO_E_NOTINITIALIZED. A descriptor (absolute or
// self-relative, copied) decides, besides Administrators and LocalSystem, who
// may call this process's published class objects; a malformed one gives
// E_INVALIDARG. The other settings are accepted: calls cross only this
// machine's sockets, whose peers the kernel names.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG auth_services,
                             void* services, void* reserved1, DWORD authn_level,
                             DWORD imp_level, void* auth_list, DWORD capabilities,
                             void* reserved3);

// A new object of the class, as the interface `iid` (one reference, owned by
// the caller), made by the class's factory with the outer object given.
// E_POINTER, CO_E_NOTINITIALIZED (no apartment on the thread), then what
// CoGetClassObject or the factory answers; a built-in class refuses an outer
// object with CLASS_E_NOAGGREGATION.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         LPVOID* object);

// The class object of the class as `iid` (usually IID_IClassFactory).
// E_POINTER, E_INVALIDARG (a server info: no remote activation),
// CO_E_NOTINITIALIZED, REGDB_E_CLASSNOTREG (neither built in nor registered
// for a context asked for), the loader's error as HRESULT_FROM_WIN32 (server
// module missing, refused or not loadable), CO_E_ERRORINDLL (no
// DllGetClassObject export), else what DllGetClassObject answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server_info, REFIID iid,
                         LPVOID* object);

// Frees every server module COM loaded whose DllCanUnloadNow answers S_OK
// (a module without that export stays).
void CoFreeUnusedLibraries();

// Publishes a class object so that other processes' activations
// (CLSCTX_LOCAL_SERVER) reach it: run/com/{clsid} on the current machine,
// served by the process's one listener; every call into the object runs on
// the thread that registered it, when that thread dispatches its messages
// (an apartment thread's GetMessageW/DispatchMessageW loop). The context
// must hold CLSCTX_LOCAL_SERVER (CLSCTX_REMOTE_SERVER is accepted and has no
// effect); `flags` is REGCLS_SINGLEUSE or REGCLS_MULTIPLEUSE (also with
// REGCLS_MULTI_SEPARATE). The object is held until revoked.
// E_POINTER, E_INVALIDARG (context or flags), CO_E_NOTINITIALIZED (no
// apartment on the thread), CO_E_OBJISREG (this process publishes the class
// already, or another live server does), HRESULT_FROM_WIN32 of a socket or
// folder failure, E_UNEXPECTED without a current machine.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags,
                              LPDWORD cookie);
// Withdraws a published class object (new activations no longer reach it;
// objects already handed out live on) and releases it. CO_E_OBJNOTREG for an
// unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie);

// Sets the authentication of calls through a proxy. The platform's objects
// are in the process, so a non-null proxy is accepted as it is; null gives
// E_INVALIDARG.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                          OLECHAR* server_principal, DWORD authn_level, DWORD imp_level,
                          void* auth_info, DWORD capabilities);
