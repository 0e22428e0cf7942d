// Image lists: what a list holds is how many images it has, checked against
// the bitmaps and icons given to it, and the pictures its icons carry (for
// the painter).

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "gdi_objects.h"
#include "paint_model.h"
#include "ui/common_controls.h"

namespace {

struct ImageList {
    int cx = 0, cy = 0;
    int count = 0;
    std::map<int, std::vector<BYTE>> pictures;  // by index, the icons' that have one
};

struct Lists {
    std::mutex mutex;
    std::map<std::uintptr_t, ImageList> lists;
    std::uintptr_t next = 0x10000;  // handles are never reused
};

Lists& lists() {
    static auto* the_lists = new Lists;
    return *the_lists;
}

// Runs `use` on the live list; `otherwise` (ERROR_INVALID_HANDLE) else.
template <class F, class R>
R with_list(HIMAGELIST handle, R otherwise, F use) {
    std::lock_guard lock(lists().mutex);
    const auto found = lists().lists.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == lists().lists.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return otherwise;
    }
    return use(found->second);
}

// The width of a live bitmap or icon, 0 when there is none; its picture.
LONG image_width(HGDIOBJ image, ui::detail::GdiKind kind, std::vector<BYTE>* picture = nullptr) {
    LONG cx = 0;
    ui::detail::with_gdi_object(image, kind, [&](ui::detail::GdiObject& o) {
        cx = std::max<LONG>(o.cx, 1);
        if (picture) *picture = o.bytes;
    });
    return cx;
}

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow) {
    if (cx <= 0 || cy <= 0 || initial < 0 || grow < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(lists().mutex);
    const std::uintptr_t handle = lists().next++;
    lists().lists[handle] = ImageList{cx, cy, 0, {}};
    return reinterpret_cast<HIMAGELIST>(handle);
}

BOOL ImageList_Destroy(HIMAGELIST list) {
    std::lock_guard lock(lists().mutex);
    if (lists().lists.erase(reinterpret_cast<std::uintptr_t>(list))) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

int ImageList_GetImageCount(HIMAGELIST list) {
    return with_list(list, 0, [](ImageList& l) { return l.count; });
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
    const LONG width = image_width(image, ui::detail::GdiKind::bitmap);
    if (!width) return -1;
    return with_list(list, -1, [&](ImageList& l) {
        const int first = l.count;
        l.count += std::max<int>(1, static_cast<int>(width / l.cx));
        return first;
    });
}

int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon) {
    std::vector<BYTE> picture;
    if (!image_width(icon, ui::detail::GdiKind::icon, &picture)) return -1;
    return with_list(list, -1, [&](ImageList& l) {
        const int at = index == -1 ? l.count++ : index >= 0 && index < l.count ? index : -1;
        if (at >= 0) l.pictures[at] = std::move(picture);
        return at;
    });
}

std::vector<BYTE> ui::detail::image_list_picture(HIMAGELIST list, int index) {
    std::lock_guard lock(lists().mutex);
    const auto found = lists().lists.find(reinterpret_cast<std::uintptr_t>(list));
    if (found == lists().lists.end()) return {};
    const auto picture = found->second.pictures.find(index);
    return picture == found->second.pictures.end() ? std::vector<BYTE>() : picture->second;
}

int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }
