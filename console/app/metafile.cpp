// The metafile loader.

#include "metafile.h"

#include "win32/resources.h"

// Holds at most one metafile handle, which release deletes and nulls, so that loading again or
// destruction never frees it twice.
VXLX_metafile::~VXLX_metafile() { release(); }

void VXLX_metafile::release() noexcept {
    if (metafile_) DeleteEnhMetaFile(metafile_);
    metafile_ = nullptr;
}

bool VXLX_metafile::load(HMODULE module, UINT id) {
    release();
    const HRSRC resource =
        FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(id)), u"Metafiles");
    if (!resource) return false;
    const void* bytes = LockResource(LoadResource(module, resource));
    const DWORD size = SizeofResource(module, resource);
    if (!bytes || size == 0) return false;
    // The metafile is built from a copy of the resource bytes, so the handle needs its own delete.
    metafile_ = SetEnhMetaFileBits(size, static_cast<const BYTE*>(bytes));
    return metafile_ != nullptr;
}
