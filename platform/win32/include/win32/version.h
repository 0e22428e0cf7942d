#pragma once
// Version information: the version block a module's resources carry (the
// "version" statement of its resource source), read from the file whether
// the module is loaded or not, and from language files.

#include "win32/types.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The size of the file's version block; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND
// when it has none, ERROR_RESOURCE_DATA_NOT_FOUND when its resources or the
// block are damaged, ERROR_BAD_EXE_FORMAT for a file that is neither a
// module nor a language file, or the file's own error. `handle` is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle);
// Copies the block into `data`. A buffer shorter than the block gets what
// fits, and the block's length is cut to it, so VerQueryValueW never looks
// past what was copied.
BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD handle, DWORD size, LPVOID data);
// Finds `sub_block` in a block GetFileVersionInfoW filled: "\" the
// VS_FIXEDFILEINFO (length 52), "\VarFileInfo\Translation" the language and
// code page pairs (length in bytes), "\StringFileInfo\<lang><cp>\<name>" a
// terminated text (length in characters with the terminator); names ignore
// case. FALSE when it is missing or the block is damaged or cut before it;
// nothing outside the block's own length is read.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);
