#pragma once
// The plug-in's file version as the about page and the trace banner show it.

#include <string>

#include "win32/types.h"

// "%d.%d.%d.%d" of the module file's fixed file version, most significant
// part first; empty when the file has no version block.
std::u16string get_file_version_string(HMODULE module);
