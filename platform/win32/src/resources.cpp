// FindResourceW and friends over the module's parsed blob. An HRSRC is the
// entry itself; it lives as long as the module's resources do.

#include "win32/resources.h"

#include "module_resources.h"
#include "win32/errors.h"

using namespace win32;

namespace {

const ResourceSection::Entry* entry_of(HRSRC resource) {
    return reinterpret_cast<const ResourceSection::Entry*>(resource);
}

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (!name || !type) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    std::shared_ptr<const ResourceSection> section;
    DWORD error = resources_of(module, section);
    const ResourceSection::Entry* entry = error ? nullptr : section->find(name, type, error);
    if (!entry) return SetLastError(error), nullptr;
    return reinterpret_cast<HRSRC>(const_cast<ResourceSection::Entry*>(entry));
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (!resource) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
    return const_cast<std::byte*>(entry_of(resource)->data.data());
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    if (!resource) return SetLastError(ERROR_INVALID_HANDLE), 0;
    return static_cast<DWORD>(entry_of(resource)->data.size());
}

BOOL FreeResource(HGLOBAL) { return FALSE; }
