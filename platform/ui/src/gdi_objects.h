#pragma once
// The process's graphics objects: one table under its own lock (never taken
// while the window lock is wanted), handles that are numbers never given
// twice (not the objects' addresses, which the allocator gives again, so a
// deleted object's handle stays unknown) and are checked against the table
// before any use.

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ui/gdi.h"
#include "win32/errors.h"

namespace ui::detail {

enum class GdiKind { font, brush, bitmap, icon, dc, metafile };

struct GdiObject {
    explicit GdiObject(GdiKind k) : kind(k) {}

    GdiKind kind;
    bool stock = false;  // stock and shared objects outlive DeleteObject
    LOGFONTW font{};
    LOGBRUSH brush{};
    LONG cx = 0, cy = 0;  // bitmaps and icons
    std::vector<BYTE> bytes;  // a metafile's; an icon's or bitmap's picture (a metafile) if any
    HGDIOBJ selected_font = nullptr;  // DCs
    HGDIOBJ selected_brush = nullptr;
    int background_mode = OPAQUE;
};

// Adds an object under a handle no object had before.
HGDIOBJ add_gdi_object(std::unique_ptr<GdiObject> object);
// Runs `use` on the live object of that kind under the table's lock; false
// (ERROR_INVALID_HANDLE set) when there is none.
template <class F>
bool with_gdi_object(HGDIOBJ handle, GdiKind kind, F use);
// Removes a non-stock object of one of the kinds; false when there is none.
bool remove_gdi_object(HGDIOBJ handle, std::initializer_list<GdiKind> kinds);

std::mutex& gdi_mutex();
GdiObject* find_gdi_object(HGDIOBJ handle);  // the lock held; null when none

template <class F>
bool with_gdi_object(HGDIOBJ handle, GdiKind kind, F use) {
    std::lock_guard lock(gdi_mutex());
    GdiObject* object = find_gdi_object(handle);
    if (!object || object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    use(*object);
    return true;
}

}  // namespace ui::detail
