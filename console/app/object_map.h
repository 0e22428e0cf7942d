#pragma once
// The plug-in's COM server module: its object map (the console, setup-wizard
// and tray classes), its type library and its lock count, behind the
// DllGetClassObject, DllCanUnloadNow and registration exports. The
// application's InitInstance initialises the module with the map and its
// ExitInstance ends it.

#include <span>

#include "com/server_module.h"

// {20D1B43A-5496-4E3D-9309-9EABA50D9CE8}
inline constexpr GUID LIBID_VxLxKrd{
    0x20D1B43A, 0x5496, 0x4E3D, {0x93, 0x09, 0x9E, 0xAB, 0xA5, 0x0D, 0x9C, 0xE8}};

// The plug-in's one server module (made on first use).
com::ServerModule& VXLX_console_module();

// The classes the plug-in serves, in registration order.
std::span<const com::ClassEntry> VXLX_console_object_map();

// The plug-in's type library: its id and the interfaces it declares.
const com::TypeLibrary& VXLX_console_type_library();
