#pragma once
// What the domain service's module carries besides code: its process-wide
// instance handle, its string table and its file version. The program's
// entry (or the in-process shell's DllMain) sets the instance before anything
// else; the application context reads all three.

#include "win32/types.h"

// String ids of the module.
inline constexpr UINT VXLX_IDS_SERVICE_NAME = 100;
inline constexpr UINT VXLX_IDS_DISPLAY_TEXT = 101;
// Not in the table: read as an empty text.
inline constexpr UINT VXLX_IDS_SECOND_TEXT = 102;
inline constexpr UINT VXLX_IDS_BOOT_MESSAGE = 103;

// The module's fixed file version, most significant part first.
inline constexpr WORD VXLX_DOMAIN_FILE_VERSION[4] = {1, 0, 0, 1};

// The module instance (null until set: the program itself). Thread-safe.
void set_module_instance(HINSTANCE instance);
HINSTANCE module_instance();

// The string `id` of the module's table, shaped as LoadStringW: at most
// `buffer_max` - 1 characters and a terminator into `buffer`; returns the
// characters copied, 0 for an id the table lacks (the buffer then empty) or
// for no buffer. `instance` names the module the table belongs to.
int VXLX_load_string(HINSTANCE instance, UINT id, WCHAR* buffer, int buffer_max);
