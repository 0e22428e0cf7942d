// Fonts and their fixed metrics, stock objects, WM_SETFONT, device contexts,
// images from the resources and metafiles.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/gdi.h"
#include "ui/resources.h"
#include "ui_driver.h"
#include "win32/errors.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Checks the graphics calls through their public functions, from creation through use to deletion.
// The font cases select each font into a screen device context and compare the metrics with fixed
// numbers; others read records back with GetObjectW, which font_of wraps for fonts. The image
// cases depend on resources the test program carries under fixed numbers, such as bitmap 906, icon
// 300 and metafile 7006. Several tests use a handle again after deleting it, which gives a firm
// answer because handles are never given twice.
LOGFONTW font_of(HGDIOBJ font) {
    LOGFONTW record{};
    EXPECT_EQ(GetObjectW(font, sizeof record, &record), static_cast<int>(sizeof record));
    return record;
}

TEST(Fonts, MetricsFollowTheFormulaOfFaceHeightAndWeight) {
    struct Case {
        const char* name;
        LONG height, weight;
        const char16_t* face;
        LONG cell, ascent, internal, external, average, widest;
    };
    // A negative height is the cell without its internal leading: -11 gives a cell of 13 with 2
    // internal, since 13 - 2 = 11. A positive height is the whole cell, so 16 stays 16, and 0
    // gives the same cell as -12 would, 14 with 2 internal. The widest character is twice the
    // average except in the fixed face, where both are 10.
    const Case cases[] = {
        {"dialog face 8 pt", -11, FW_NORMAL, u"MS Shell Dlg", 13, 10, 2, 1, 6, 12},
        {"fixed face 12 pt", -16, FW_NORMAL, u"Courier New", 19, 15, 3, 2, 10, 10},
        {"other face, bold", -13, FW_BOLD, u"Arial", 15, 12, 2, 1, 8, 16},
        {"cell height", 16, FW_BOLD, u"System", 16, 13, 2, 1, 8, 16},
        {"default size", 0, FW_DONTCARE, u"Arial", 14, 11, 2, 1, 6, 12},
    };
    const HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HFONT font = CreateFontW(c.height, 0, 0, 0, c.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                       DEFAULT_PITCH, c.face);
        // SelectObject returns the font it replaces; it is kept so that the DC can be given it
        // back before the new font is deleted.
        const HGDIOBJ previous = SelectObject(dc, font);
        ASSERT_NE(previous, nullptr);
        TEXTMETRICW m{};
        ASSERT_TRUE(GetTextMetricsW(dc, &m));
        EXPECT_EQ(m.tmHeight, c.cell);
        EXPECT_EQ(m.tmAscent, c.ascent);
        EXPECT_EQ(m.tmInternalLeading, c.internal);
        EXPECT_EQ(m.tmExternalLeading, c.external);
        EXPECT_EQ(m.tmAveCharWidth, c.average);
        EXPECT_EQ(m.tmMaxCharWidth, c.widest);
        // Getting the test's font back proves that it was the one selected while the metrics were
        // read.
        EXPECT_EQ(SelectObject(dc, previous), font);
        EXPECT_TRUE(DeleteObject(font));
    }
    // A new DC has the system font: the platform's 8 x 16 dialog base units.
    TEXTMETRICW system{};
    ASSERT_TRUE(GetTextMetricsW(dc, &system));
    EXPECT_EQ(system.tmHeight, 16);
    EXPECT_EQ(system.tmAveCharWidth, 8);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    // SetBkMode returns the mode it replaces, so the first call also shows that a new DC starts
    // out OPAQUE.
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetBkMode(dc, OPAQUE), TRANSPARENT);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
    // The released handle is no longer in the table, so the call returns 0, which is neither of
    // the two modes used above.
    EXPECT_EQ(SetBkMode(dc, OPAQUE), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetTextMetricsW(dc, &system));
}

TEST(Fonts, EveryFieldReadsBackAndStockObjectsStay) {
    const HDC screen = GetDC(nullptr);
    // Ten points at 96 dots per inch are 960 / 72 = 13.33, rounded to 13; the minus sign asks for
    // character height rather than cell height.
    const int height = -MulDiv(10, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(height, -(10 * 96 / 72));
    const HFONT font = CreateFontW(height, 0, 0, 0, FW_SEMIBOLD, TRUE, FALSE, FALSE, ANSI_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                   FIXED_PITCH | FF_MODERN, u"A face name that is longer than thirty-one units");
    LOGFONTW record = font_of(font);
    EXPECT_EQ(record.lfHeight, -13);
    EXPECT_EQ(record.lfWeight, FW_SEMIBOLD);
    EXPECT_EQ(record.lfItalic, TRUE);
    EXPECT_EQ(record.lfCharSet, ANSI_CHARSET);
    EXPECT_EQ(record.lfQuality, CLEARTYPE_QUALITY);
    EXPECT_EQ(record.lfPitchAndFamily, FIXED_PITCH | FF_MODERN);
    // The face name is cut to 31 units, which leaves room for the terminator in the LF_FACESIZE
    // array of 32.
    EXPECT_EQ(std::u16string(record.lfFaceName), u"A face name that is longer than");
    // A null buffer asks for the size needed, while a buffer too small for the record gets 0.
    EXPECT_EQ(GetObjectW(font, 0, nullptr), static_cast<int>(sizeof(LOGFONTW)));
    EXPECT_EQ(GetObjectW(font, 10, &record), 0);
    EXPECT_TRUE(DeleteObject(font));
    EXPECT_FALSE(DeleteObject(font));
    EXPECT_EQ(GetObjectW(font, sizeof record, &record), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const HGDIOBJ system = GetStockObject(SYSTEM_FONT);
    EXPECT_EQ(std::u16string(font_of(system).lfFaceName), u"System");
    // Deleting a stock object reports success but leaves it in place: the same handle and its
    // record are still there afterwards.
    EXPECT_TRUE(DeleteObject(system));
    EXPECT_EQ(GetStockObject(SYSTEM_FONT), system);
    EXPECT_EQ(font_of(system).lfHeight, 16);
    EXPECT_EQ(GetStockObject(99), nullptr);

    const HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    LOGBRUSH kept{};
    EXPECT_EQ(GetObjectW(brush, sizeof kept, &kept), static_cast<int>(sizeof kept));
    // A COLORREF holds red in its lowest byte, so RGB(1, 2, 3) is 1 + (2 << 8) + (3 << 16) =
    // 0x030201.
    EXPECT_EQ(kept.lbColor, 0x030201u);
    EXPECT_TRUE(DeleteObject(brush));
}

TEST(Fonts, AnyWindowKeepsTheFontItIsGiven) {
    UiDriver driver;
    // The lambda only gathers its findings into one bool; the expectation on it stands outside,
    // after run has returned.
    const bool kept = driver.run([] {
        const HWND window = CreateWindowExW(0, u"Static", u"x", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // A stock font needs no deletion, so nothing is left over once the window is destroyed.
        const HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
        const bool none_before = SendMessageW(window, WM_GETFONT, 0, 0) == 0;
        SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        const bool same = SendMessageW(window, WM_GETFONT, 0, 0) == reinterpret_cast<LRESULT>(font);
        DestroyWindow(window);
        return none_before && same;
    });
    EXPECT_TRUE(kept);
}

TEST(Images, IconsAndBitmapsHaveTheirStoredSizes) {
    const HBITMAP bitmap = LoadBitmapW(nullptr, MAKEINTRESOURCEW(906));
    ASSERT_NE(bitmap, nullptr) << GetLastError();
    BITMAP size{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof size, &size), static_cast<int>(sizeof size));
    EXPECT_EQ(size.bmWidth, 480);
    EXPECT_EQ(size.bmHeight, 60);
    EXPECT_TRUE(DeleteObject(bitmap));

    // A width of 16 replaces the stored one, while a height of 0 keeps the stored 32, hence the 16
    // x 32 expected below.
    const HICON icon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(300), IMAGE_ICON, 16, 0, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    ASSERT_EQ(GetObjectW(info.hbmColor, sizeof size, &size), static_cast<int>(sizeof size));
    EXPECT_EQ(size.bmWidth, 16);
    EXPECT_EQ(size.bmHeight, 32);
    // GetIconInfo makes two new bitmaps for each call, and the caller must delete them both.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));

    // LoadIconW loads shared images, so the same module and name give the same handle.
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(300)), LoadIconW(nullptr, MAKEINTRESOURCEW(300)));
    // IDI_HAND with no module is a system icon, made without looking for a resource.
    EXPECT_NE(LoadIconW(nullptr, IDI_HAND), nullptr);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(301)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // Number 300 exists only as an icon here; a bitmap is looked up under another resource type,
    // so the name is not found.
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(300)), nullptr);
}

TEST(Images, AMetafileItemIsAcceptedAndDamagedBytesAreNot) {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(7006), u"Metafiles");
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    const UINT size = SizeofResource(nullptr, found);
    const HENHMETAFILE metafile = SetEnhMetaFileBits(size, bytes);
    ASSERT_NE(metafile, nullptr) << GetLastError();
    std::vector<BYTE> copy(GetEnhMetaFileBits(metafile, 0, nullptr));
    // The metafile keeps as many bytes as its header claims, so equal sizes also show that the
    // header agrees with the resource.
    ASSERT_EQ(copy.size(), size);
    EXPECT_EQ(GetEnhMetaFileBits(metafile, size, copy.data()), size);
    EXPECT_EQ(std::memcmp(copy.data(), bytes, size), 0);
    EXPECT_TRUE(DeleteEnhMetaFile(metafile));
    EXPECT_FALSE(DeleteEnhMetaFile(metafile));

    // Each case overwrites the DWORD at byte `at` with `value` and then passes `size` as the
    // length.
    struct Case {
        const char* name;
        std::size_t at;
        DWORD value;
        UINT size;
    };
    const Case cases[] = {
        {"short", 0, 1, 80},
        {"not a header record", 0, 14, size},
        {"no signature", 40, 0x464D4521, size},
        {"claims more bytes than given", 48, size + 1, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        std::vector<BYTE> damaged(bytes, bytes + size);
        std::memcpy(damaged.data() + c.at, &c.value, sizeof c.value);
        EXPECT_EQ(SetEnhMetaFileBits(c.size, damaged.data()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
}

}  // namespace
