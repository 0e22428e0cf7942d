#pragma once
// What the plug-in's DllRegisterServer and DllUnregisterServer do: the host
// framework's keys of the console class (AdminConsole, UserConsole), the
// setup-wizard class (UIElements\AuthDomains) and the tray class (TrayIcon),
// and the server module's own registration with its type library.

#include "com/server_module.h"

// The module path (the file of `server`'s instance, at most 260 characters,
// else 0x8007007A before any key is touched), the console and wizard keys
// (the first failure is returned), the server module with its type library
// (traced "_Module.RegisterServer: %08lX"), then the tray key, whose result
// is ignored. The server module's result.
HRESULT VXLX_register_plugin(com::ServerModule& server);

// The wizard key, the console's AdminConsole and UserConsole keys (the first
// failure is returned: 0x80070002 when one is missing), then the server
// module with its type library, then the tray key, whose result is ignored.
// The server module's result.
HRESULT VXLX_unregister_plugin(com::ServerModule& server);
