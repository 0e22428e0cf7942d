// Bitmaps and icons from the resources (their sizes, and the metafile of
// the picture a source drew for them) and enhanced metafiles kept as their
// bytes.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gdi_objects.h"
#include "ui/resources.h"
#include "win32/resource_blob.h"
#include "win32/text.h"

using namespace ui::detail;

namespace {

// Loads images from the resources into the table of graphics objects and keeps enhanced metafiles
// there as plain bytes. LoadImageW is the one way in for icons and bitmaps: it takes the size and
// picture from image_size, lets the caller override the size, and ends in make_image for an object
// of the caller's own or in shared_image for one kept for the process. Metafiles are checked once,
// when their bytes are set, and are copied out unchanged afterwards.
constexpr LONG system_icon_size = 32;

// The stored size of an image resource, and its picture (empty: none).
DWORD image_size(HINSTANCE instance, LPCWSTR name, UINT type, LONG& cx, LONG& cy, std::vector<BYTE>& picture) {
    const HRSRC found = FindResourceW(instance, name, type == IMAGE_ICON ? RT_GROUP_ICON : RT_BITMAP);
    if (!found) return GetLastError();
    const auto* data = static_cast<const std::byte*>(LockResource(LoadResource(instance, found)));
    win32::resource_blob::Reader reader({data, SizeofResource(instance, found)});
    // The data starts with the width and the height as two DWORDs, and whatever follows is the
    // picture.
    const DWORD width = reader.read<DWORD>(), height = reader.read<DWORD>();
    // The limit of 0xFFFF also keeps both values positive when they are cast to LONG.
    if (!reader.ok() || width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    cx = static_cast<LONG>(width);
    cy = static_cast<LONG>(height);
    const auto* bytes = reinterpret_cast<const BYTE*>(data);
    // The reader has already got both DWORDs, so there are at least 8 bytes and this range cannot
    // run backwards; exactly 8 give an empty picture.
    picture.assign(bytes + 2 * sizeof(DWORD), bytes + SizeofResource(instance, found));
    return ERROR_SUCCESS;
}

HGDIOBJ make_image(GdiKind kind, LONG cx, LONG cy, bool shared, std::vector<BYTE> picture = {}) {
    auto object = std::make_unique<GdiObject>(kind);
    object->cx = cx;
    object->cy = cy;
    // A shared image is marked as stock, which keeps remove_gdi_object from removing it.
    object->stock = shared;
    object->bytes = std::move(picture);
    return add_gdi_object(std::move(object));
}

// Shared images: one per module, type and name, kept for the process.
HGDIOBJ shared_image(HINSTANCE instance, LPCWSTR name, UINT type, LONG cx, LONG cy, std::vector<BYTE> picture) {
    static std::mutex mutex;
    static std::map<std::tuple<HINSTANCE, std::u16string, UINT>, HGDIOBJ> images;
    // A numeric name is not a pointer to text, so it is turned into text for the key: 300 becomes
    // "#300".
    std::u16string key = IS_INTRESOURCE(name)
                             ? u"#" + win32::utf8_to_utf16(std::to_string(reinterpret_cast<std::uintptr_t>(name)))
                             : std::u16string(name);
    std::lock_guard lock(mutex);
    // The size is not part of the key: the first load settles size and picture, and later loads
    // get that same object whatever size they ask for. The lock spans lookup and creation, so two
    // threads cannot make two objects for one key.
    HGDIOBJ& image = images[{instance, std::move(key), type}];
    if (!image)
        image = make_image(type == IMAGE_ICON ? GdiKind::icon : GdiKind::bitmap, cx, cy, true, std::move(picture));
    return image;
}

}  // namespace

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    if (!name || (type != IMAGE_ICON && type != IMAGE_BITMAP) || cx < 0 || cy < 0)
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    LONG width = system_icon_size, height = system_icon_size;
    // These numbers, asked for without a module, need no resource: they get the default 32 x 32
    // and an empty picture.
    const bool system_icon = !instance && type == IMAGE_ICON && IS_INTRESOURCE(name) &&
                             reinterpret_cast<std::uintptr_t>(name) >= 32512 &&
                             reinterpret_cast<std::uintptr_t>(name) <= 32518;
    std::vector<BYTE> picture;
    if (!system_icon) {
        if (const DWORD error = image_size(instance, name, type, width, height, picture))
            return SetLastError(error), nullptr;
    }
    if (cx) width = cx;
    if (cy) height = cy;
    // System icons are shared even when the caller does not pass LR_SHARED.
    if (system_icon || (flags & LR_SHARED))
        return shared_image(instance, name, type, width, height, std::move(picture));
    return make_image(type == IMAGE_ICON ? GdiKind::icon : GdiKind::bitmap, width, height, false, std::move(picture));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_SHARED));
}

HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, 0));
}

BOOL DestroyIcon(HICON icon) { return remove_gdi_object(icon, {GdiKind::icon}); }

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
    LONG cx = 0, cy = 0;
    if (!info) return win32::fail(ERROR_INVALID_PARAMETER);
    // The size is copied out first because the bitmaps are added to the same table, which must not
    // happen while its lock is held here.
    if (!with_gdi_object(icon, GdiKind::icon, [&](GdiObject& o) { cx = o.cx, cy = o.cy; })) return FALSE;
    *info = ICONINFO{TRUE, static_cast<DWORD>(cx / 2), static_cast<DWORD>(cy / 2),
                     static_cast<HBITMAP>(make_image(GdiKind::bitmap, cx, cy, false)),
                     static_cast<HBITMAP>(make_image(GdiKind::bitmap, cx, cy, false))};
    return TRUE;
}

HENHMETAFILE SetEnhMetaFileBits(UINT size, const BYTE* data) {
    // The header record: type 1, its size, then the signature at 40 and the
    // file's size at 48.
    constexpr DWORD emr_header = 1, signature = 0x464D4520;
    // Copies the value out because the caller's bytes need not be aligned for a DWORD.
    const auto field = [&](std::size_t at) {
        DWORD value;
        std::memcpy(&value, data + at, sizeof value);
        return value;
    };
    // The size test comes before any field is read, so the reads up to byte 52 stay inside the
    // data.
    if (!data || size < 88 || field(0) != emr_header || field(4) < 88 || field(4) > size ||
        field(40) != signature || field(48) < 88 || field(48) > size)
        return SetLastError(ERROR_INVALID_DATA), nullptr;
    auto object = std::make_unique<GdiObject>(GdiKind::metafile);
    // Keeps the length the header claims, not the length given: with 120 bytes passed and 100
    // claimed, the last 20 are dropped.
    object->bytes.assign(data, data + field(48));
    return static_cast<HENHMETAFILE>(add_gdi_object(std::move(object)));
}

// Null data asks for the length; a buffer that is too small is left untouched and gives 0, as does
// an unknown handle.
UINT GetEnhMetaFileBits(HENHMETAFILE metafile, UINT size, LPBYTE data) {
    UINT result = 0;
    with_gdi_object(metafile, GdiKind::metafile, [&](GdiObject& o) {
        const UINT length = static_cast<UINT>(o.bytes.size());
        if (!data) {
            result = length;
        } else if (size >= length) {
            std::memcpy(data, o.bytes.data(), length);
            result = length;
        } else {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
    });
    return result;
}

BOOL DeleteEnhMetaFile(HENHMETAFILE metafile) { return remove_gdi_object(metafile, {GdiKind::metafile}); }
