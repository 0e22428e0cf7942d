#pragma once
// The loader's side of resources: which blob a module handle stands for.

#include <memory>

#include "resource_section.h"

namespace win32 {

// The resources of the program (null), a loaded module (read from its file
// on first use, kept until it unloads) or a data-file handle;
// ERROR_INVALID_HANDLE for anything else. A file whose resources cannot be
// read gives ResourceSection::none().
DWORD resources_of(HMODULE module, std::shared_ptr<const ResourceSection>& out);

}  // namespace win32
