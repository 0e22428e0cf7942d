#pragma once
// VXLX_metafile: one enhanced metafile of a module's "Metafiles" resources,
// owned and freed with the object.

#include "ui/gdi.h"

class VXLX_metafile {
public:
    VXLX_metafile() = default;
    ~VXLX_metafile();
    VXLX_metafile(const VXLX_metafile&) = delete;
    VXLX_metafile& operator=(const VXLX_metafile&) = delete;

    // Frees the current metafile, then makes one of resource `id` of type
    // "Metafiles" in `module`; false (and none held) when there is no such
    // resource or its bytes are no enhanced metafile.
    bool load(HMODULE module, UINT id);
    // The metafile, or null.
    HENHMETAFILE get() const { return metafile_; }

private:
    void release() noexcept;

    HENHMETAFILE metafile_ = nullptr;
};
