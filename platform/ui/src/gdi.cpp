// Fonts, device contexts, brushes and stock objects, and the one formula
// every font's metrics come from.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gdi_objects.h"
#include "ui_state.h"
#include "win32/system.h"
#include "win32/text.h"

namespace ui::detail {

// Handles are keys into one table that owns the objects, and this mutex guards both the table and
// what the objects hold. add_gdi_object and remove_gdi_object take the mutex themselves, while
// find_gdi_object expects it to be held; it is not recursive, so the first two must never be
// called under it. Stock objects are made on first use through add_gdi_object, so that first use
// must also come without the lock. Font metrics are computed from the LOGFONTW alone and need no
// lock.
std::mutex& gdi_mutex() {
    static std::mutex* mutex = new std::mutex;  // objects may go in static destructors
    return *mutex;
}

namespace {

std::map<HGDIOBJ, std::unique_ptr<GdiObject>>& objects() {
    static auto* table = new std::map<HGDIOBJ, std::unique_ptr<GdiObject>>;
    return *table;
}

}  // namespace

HGDIOBJ add_gdi_object(std::unique_ptr<GdiObject> object) {
    // The first handle is 16, so null is never given out. Numbers are not used again after a
    // delete, so an old handle does not come to name a newer object.
    static std::uintptr_t last = 0;
    std::lock_guard lock(gdi_mutex());
    // Steps of 16, so a handle looks like the address of an aligned object.
    const auto handle = reinterpret_cast<HGDIOBJ>(last += 16);
    objects().emplace(handle, std::move(object));
    return handle;
}

// Takes no lock: the caller holds gdi_mutex, and keeps it for as long as it uses the pointer,
// since a removal on another thread would free the object.
GdiObject* find_gdi_object(HGDIOBJ handle) {
    const auto it = objects().find(handle);
    return it == objects().end() ? nullptr : it->second.get();
}

// The kinds keep the callers apart: DeleteObject cannot remove a device context, and ReleaseDC can
// remove nothing else.
bool remove_gdi_object(HGDIOBJ handle, std::initializer_list<GdiKind> kinds) {
    std::lock_guard lock(gdi_mutex());
    const auto it = objects().find(handle);
    if (it == objects().end() || std::find(kinds.begin(), kinds.end(), it->second->kind) == kinds.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Deleting a stock object reports success but leaves it in the table, so the handles
    // stock_object keeps stay valid.
    if (!it->second->stock) objects().erase(it);
    return true;
}

}  // namespace ui::detail

using namespace ui::detail;

namespace {

constexpr int screen_dpi = 96;

// The share of the character height a face's average character takes, in
// percent: fixed-pitch faces 60, the dialog faces 55, any other 50.
int width_percent(const LOGFONTW& font) {
    // The length is bounded by LF_FACESIZE, so a name that fills the array without a terminator is
    // read no further.
    const std::u16string_view face(font.lfFaceName, win32::text_length(font.lfFaceName, LF_FACESIZE));
    for (std::u16string_view fixed : {u"Courier New", u"Courier", u"Lucida Console", u"Consolas"})
        if (win32::equals_ignore_case(face, fixed)) return 60;
    // The low two bits hold the pitch. This test comes before the dialog faces, so Tahoma asked
    // for with FIXED_PITCH counts as 60.
    if ((font.lfPitchAndFamily & 3) == FIXED_PITCH) return 60;
    for (std::u16string_view dialog : {u"MS Shell Dlg", u"MS Shell Dlg 2", u"Tahoma",
                                       u"Microsoft Sans Serif", u"MS Sans Serif"})
        if (win32::equals_ignore_case(face, dialog)) return 55;
    return 50;
}

LOGFONTW logfont(LONG height, LONG weight, std::u16string_view face) {
    LOGFONTW font{};
    font.lfHeight = height;
    font.lfWeight = weight;
    font.lfCharSet = DEFAULT_CHARSET;
    win32::copy_text(font.lfFaceName, LF_FACESIZE, face);
    return font;
}

// The table is built once, on the first call, through add_gdi_object, which locks gdi_mutex; a
// first call made under that lock would deadlock. An index not in the table gives null.
HGDIOBJ stock_object(int index) {
    static const auto stock = [] {
        std::map<int, HGDIOBJ> made;
        const auto add = [&](int i, std::unique_ptr<GdiObject> o) {
            o->stock = true;
            made[i] = add_gdi_object(std::move(o));
        };
        auto system_font = std::make_unique<GdiObject>(GdiKind::font);
        // A positive height is the whole cell and a negative one the character alone, so this 16
        // and the -11 below are measured differently.
        system_font->font = logfont(16, FW_BOLD, u"System");
        add(SYSTEM_FONT, std::move(system_font));
        auto gui_font = std::make_unique<GdiObject>(GdiKind::font);
        gui_font->font = logfont(-11, FW_NORMAL, u"MS Shell Dlg");
        add(DEFAULT_GUI_FONT, std::move(gui_font));
        auto white = std::make_unique<GdiObject>(GdiKind::brush);
        white->brush = LOGBRUSH{0, RGB(255, 255, 255), 0};
        add(WHITE_BRUSH, std::move(white));
        auto hollow = std::make_unique<GdiObject>(GdiKind::brush);
        hollow->brush = LOGBRUSH{1, 0, 0};  // BS_NULL
        add(NULL_BRUSH, std::move(hollow));
        return made;
    }();
    const auto it = stock.find(index);
    return it == stock.end() ? nullptr : it->second;
}

// A null buffer asks for the size needed. A short one fails and is left untouched; a longer one
// gets just the record.
template <class Record>
int copy_record(const Record& record, int size, LPVOID buffer) {
    if (!buffer) return static_cast<int>(sizeof record);
    if (size < static_cast<int>(sizeof record)) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(buffer, &record, sizeof record);
    return static_cast<int>(sizeof record);
}

}  // namespace

namespace ui {

TEXTMETRICW font_metrics(const LOGFONTW& font) {
    // Heights past this are no font anyone shows; clamped so nothing overflows.
    constexpr LONG largest = 16384;
    // Clamping comes before the sign is turned below, as the smallest LONG has no positive
    // counterpart.
    const LONG height = std::clamp<LONG>(font.lfHeight, -largest, largest);
    TEXTMETRICW m{};
    LONG em;  // the character height
    // A positive height includes the leading: 16 gives leading 2 and em 14. A negative one is the
    // em, with the leading added: -11 gives leading 2 and height 13. Zero is taken as an em of 12,
    // which makes a height of 14.
    if (height > 0) {
        m.tmHeight = height;
        m.tmInternalLeading = height / 6;
        em = height - m.tmInternalLeading;
    } else {
        em = height < 0 ? -height : 12;
        m.tmInternalLeading = em / 5;
        m.tmHeight = em + m.tmInternalLeading;
    }
    // Ascent is what the descent leaves, so the two always add up to the height: 13 splits into 3
    // and 10.
    m.tmDescent = (m.tmHeight + 2) / 5;
    m.tmAscent = m.tmHeight - m.tmDescent;
    m.tmExternalLeading = em / 8;
    m.tmWeight = font.lfWeight ? font.lfWeight : FW_NORMAL;
    const int percent = width_percent(font);
    // Adding 50 rounds to the nearest: em 11 at 55 percent is 655 / 100, so 6. From semibold up a
    // tenth of the em is added: em 14 at 50 percent gives 7, plus 1 makes 8.
    m.tmAveCharWidth = (em * percent + 50) / 100 + (m.tmWeight >= FW_SEMIBOLD ? (em + 5) / 10 : 0);
    // A width the caller gives replaces the computed one, the extra for bold included.
    if (font.lfWidth > 0) m.tmAveCharWidth = std::min<LONG>(font.lfWidth, largest);
    m.tmMaxCharWidth = percent == 60 ? m.tmAveCharWidth : m.tmAveCharWidth * 2;
    m.tmDigitizedAspectX = m.tmDigitizedAspectY = screen_dpi;
    m.tmFirstChar = 0x20;
    m.tmLastChar = 0xFFFC;
    m.tmDefaultChar = 0x1F;
    m.tmBreakChar = 0x20;
    m.tmItalic = font.lfItalic;
    m.tmUnderlined = font.lfUnderline;
    m.tmStruckOut = font.lfStrikeOut;
    // Despite its name, TMPF_FIXED_PITCH is set for fonts of variable pitch, so the 60 percent
    // faces leave it clear. The high four bits, the family, pass through.
    m.tmPitchAndFamily = static_cast<BYTE>((font.lfPitchAndFamily & 0xF0) | (percent == 60 ? 0 : TMPF_FIXED_PITCH));
    m.tmCharSet = font.lfCharSet;
    return m;
}

// For "MS Shell Dlg" at -11 the average width is 6: 52 * 6 / 26 is 12, and (12 + 1) / 2 gives a
// base of 6 across; down it is the full height, 13.
void dialog_base_units(const LOGFONTW& font, int& base_x, int& base_y) {
    const TEXTMETRICW m = font_metrics(font);
    // Every character is the average width wide, so the alphabet is 52 of them.
    base_x = static_cast<int>((52 * m.tmAveCharWidth / 26 + 1) / 2);
    base_y = static_cast<int>(m.tmHeight);
}

}  // namespace ui

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    auto object = std::make_unique<GdiObject>(GdiKind::font);
    object->font = *font;
    // Ends the stored name within its array whatever the caller passed.
    object->font.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(add_gdi_object(std::move(object)));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                  DWORD clip_precision, DWORD quality, DWORD pitch_and_family, LPCWSTR face) {
    // The values go in by position, so they must keep the order of LOGFONTW's members; the DWORD
    // ones are cut to a byte.
    LOGFONTW font{height, width, escapement, orientation, weight,
                  static_cast<BYTE>(italic), static_cast<BYTE>(underline), static_cast<BYTE>(strike_out),
                  static_cast<BYTE>(charset), static_cast<BYTE>(out_precision),
                  static_cast<BYTE>(clip_precision), static_cast<BYTE>(quality),
                  static_cast<BYTE>(pitch_and_family), {}};
    win32::copy_text(font.lfFaceName, LF_FACESIZE, face);
    return CreateFontIndirectW(&font);
}

int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer) {
    // Held until the record is copied out, so the object cannot be deleted halfway.
    std::lock_guard lock(gdi_mutex());
    const GdiObject* object = find_gdi_object(handle);
    if (!object) return SetLastError(ERROR_INVALID_HANDLE), 0;
    switch (object->kind) {
    case GdiKind::font: return copy_record(object->font, size, buffer);
    case GdiKind::brush: return copy_record(object->brush, size, buffer);
    case GdiKind::bitmap:
        // Bitmaps are described as 32 bits a pixel with rows padded to four bytes: a width of 10
        // gives 351 / 32 = 10, times 4, so 40 bytes. The pixel pointer is null, so the caller gets
        // the measurements only.
        return copy_record(BITMAP{0, object->cx, object->cy, ((object->cx * 32 + 31) / 32) * 4, 1, 32, nullptr},
                           size, buffer);
    default: return SetLastError(ERROR_INVALID_HANDLE), 0;
    }
}

HGDIOBJ GetStockObject(int index) {
    const HGDIOBJ object = stock_object(index);
    if (!object) SetLastError(ERROR_INVALID_PARAMETER);
    return object;
}

BOOL DeleteObject(HGDIOBJ object) {
    return remove_gdi_object(object, {GdiKind::font, GdiKind::brush, GdiKind::bitmap});
}

HDC GetDC(HWND window) {
    // A null window is accepted; only a handle that names no window is refused.
    if (window && !IsWindow(window)) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    auto dc = std::make_unique<GdiObject>(GdiKind::dc);
    // stock_object may have to take gdi_mutex, and no lock is held here.
    dc->selected_font = stock_object(SYSTEM_FONT);
    dc->selected_brush = stock_object(WHITE_BRUSH);
    return static_cast<HDC>(add_gdi_object(std::move(dc)));
}

int ReleaseDC(HWND, HDC dc) { return remove_gdi_object(dc, {GdiKind::dc}) ? 1 : 0; }

// Fonts and brushes have a slot each, chosen by the object's kind, and the handle that was in it
// is returned so the caller can select it again. The context keeps just the handle and does not
// own the object, which can therefore be deleted while selected.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    std::lock_guard lock(gdi_mutex());
    GdiObject* context = find_gdi_object(dc);
    const GdiObject* selected = find_gdi_object(object);
    if (!context || context->kind != GdiKind::dc || !selected ||
        (selected->kind != GdiKind::font && selected->kind != GdiKind::brush))
        return SetLastError(ERROR_INVALID_HANDLE), nullptr;
    HGDIOBJ& slot = selected->kind == GdiKind::font ? context->selected_font : context->selected_brush;
    return std::exchange(slot, object);
}

// The lock is held through font_metrics, since that reads the font out of the table. The fallback
// is always found, as deleting a stock object leaves it in place.
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
    if (!metrics) return win32::fail(ERROR_INVALID_PARAMETER);
    const HGDIOBJ system_font = stock_object(SYSTEM_FONT);  // made before the lock is taken
    std::lock_guard lock(gdi_mutex());
    const GdiObject* context = find_gdi_object(dc);
    if (!context || context->kind != GdiKind::dc) return win32::fail(ERROR_INVALID_HANDLE);
    // A font deleted while selected leaves the DC with the system font.
    const GdiObject* font = find_gdi_object(context->selected_font);
    *metrics = ui::font_metrics((font ? font : find_gdi_object(system_font))->font);
    return TRUE;
}

int GetDeviceCaps(HDC dc, int index) {
    // The empty function is there only to learn whether the handle names a device context.
    if (!with_gdi_object(dc, GdiKind::dc, [](GdiObject&) {})) return 0;
    return index == LOGPIXELSX || index == LOGPIXELSY ? screen_dpi : 0;
}

int SetBkMode(HDC dc, int mode) {
    if (mode != TRANSPARENT && mode != OPAQUE) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    // Stays 0 when the handle names no device context, and 0 is then what the caller gets.
    int previous = 0;
    with_gdi_object(dc, GdiKind::dc, [&](GdiObject& o) { previous = std::exchange(o.background_mode, mode); });
    return previous;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto object = std::make_unique<GdiObject>(GdiKind::brush);
    object->brush = LOGBRUSH{0, color, 0};  // BS_SOLID
    return static_cast<HBRUSH>(add_gdi_object(std::move(object)));
}
