#pragma once
// The graphics subset, deterministic and headless: fonts with metrics from
// one fixed formula of face, height and weight (platform/ui/README.md), a
// screen of 96 pixels per inch, device contexts that keep what is selected
// into them, solid brushes, bitmaps and icons that are only their sizes
// (from the resources), and enhanced metafiles kept as their bytes. Nothing
// is drawn. Objects are per process; every call is thread-safe and a
// handle that is no live object of the right kind fails with
// ERROR_INVALID_HANDLE.

#include "ui/windows.h"

using HGDIOBJ = void*;
struct HFONT__;
using HFONT = HFONT__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HDC__;
using HDC = HDC__*;
struct HENHMETAFILE__;
using HENHMETAFILE = HENHMETAFILE__*;
using COLORREF = DWORD;

constexpr COLORREF RGB(BYTE red, BYTE green, BYTE blue) {
    return red | (DWORD(green) << 8) | (DWORD(blue) << 16);
}

inline constexpr std::size_t LF_FACESIZE = 32;

struct LOGFONTW {
    LONG lfHeight;  // > 0 cell height, < 0 character height, 0 the default size
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92);

struct TEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
};
static_assert(sizeof(TEXTMETRICW) == 60);

struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
};

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};

inline constexpr LONG FW_DONTCARE = 0;
inline constexpr LONG FW_LIGHT = 300;
inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_SEMIBOLD = 600;
inline constexpr LONG FW_BOLD = 700;
inline constexpr BYTE DEFAULT_CHARSET = 1;
inline constexpr BYTE ANSI_CHARSET = 0;
inline constexpr BYTE OUT_DEFAULT_PRECIS = 0;
inline constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
inline constexpr BYTE CLIP_STROKE_PRECIS = 2;
inline constexpr BYTE DEFAULT_QUALITY = 0;
inline constexpr BYTE PROOF_QUALITY = 2;
inline constexpr BYTE CLEARTYPE_QUALITY = 5;
inline constexpr BYTE DEFAULT_PITCH = 0;
inline constexpr BYTE FIXED_PITCH = 1;
inline constexpr BYTE VARIABLE_PITCH = 2;
inline constexpr BYTE FF_DONTCARE = 0x00;
inline constexpr BYTE FF_SWISS = 0x20;
inline constexpr BYTE FF_MODERN = 0x30;
inline constexpr BYTE TMPF_FIXED_PITCH = 0x01;  // set for a variable-pitch font, as the platform has it

inline constexpr int WHITE_BRUSH = 0;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEFAULT_GUI_FONT = 17;

inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_GETFONT = 0x0031;

inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT LR_DEFAULTCOLOR = 0x0000;
inline constexpr UINT LR_DEFAULTSIZE = 0x0040;
inline constexpr UINT LR_SHARED = 0x8000;

inline const LPCWSTR IDI_APPLICATION = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32512));
inline const LPCWSTR IDI_HAND = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32513));
inline const LPCWSTR IDI_QUESTION = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32514));
inline const LPCWSTR IDI_EXCLAMATION = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32515));
inline const LPCWSTR IDI_ASTERISK = reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(32516));

// Fonts keep every field of the LOGFONTW (a face longer than 31 units is
// cut). Null with ERROR_INVALID_PARAMETER for a null LOGFONTW.
HFONT CreateFontIndirectW(const LOGFONTW* font);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight,
                  DWORD italic, DWORD underline, DWORD strike_out, DWORD charset,
                  DWORD out_precision, DWORD clip_precision, DWORD quality,
                  DWORD pitch_and_family, LPCWSTR face);
// A font's LOGFONTW, a brush's LOGBRUSH or a bitmap's BITMAP: with a null
// buffer the size needed, else the bytes copied (at most `size`; 0 when
// `size` is smaller than the record).
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
// The process's stock objects, which DeleteObject leaves alone. Null with
// ERROR_INVALID_PARAMETER for another index.
HGDIOBJ GetStockObject(int index);
// Fonts, brushes and bitmaps.
BOOL DeleteObject(HGDIOBJ object);

// A device context on a window (null: the screen) with SYSTEM_FONT
// selected and OPAQUE background; ReleaseDC ends it (1, or 0 for no DC).
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// Selects a font or brush; returns what was selected before (null with
// ERROR_INVALID_HANDLE for a stale DC or object).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// The metrics of the DC's font.
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
// 96 for LOGPIXELSX and LOGPIXELSY, 0 for anything else.
int GetDeviceCaps(HDC dc, int index);
// Kept; returns the previous mode (0 for a stale DC or another mode).
int SetBkMode(HDC dc, int mode);
HBRUSH CreateSolidBrush(COLORREF color);

// Images from a module's resources (RT_BITMAP, RT_GROUP_ICON) by id, with the
// sizes stored there, or the given cx and cy when not 0. LR_SHARED (and
// LoadIconW) gives one handle per module and id that is never destroyed;
// LoadIconW with a null instance gives the platform's IDI_ icons (32 x 32).
// Null with the resource error when the image is missing.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
// fIcon TRUE and two new bitmaps of the icon's size (the caller deletes them).
BOOL GetIconInfo(HICON icon, ICONINFO* info);

// A metafile from the bytes of an enhanced metafile: the header record (type
// 1, the " EMF" signature, a size no larger than the bytes) is checked, else
// null with ERROR_INVALID_DATA. The bytes are copied.
HENHMETAFILE SetEnhMetaFileBits(UINT size, const BYTE* data);
// The bytes again: with a null buffer their size, else the bytes copied
// (0 when `size` is too small).
UINT GetEnhMetaFileBits(HENHMETAFILE metafile, UINT size, LPBYTE data);
BOOL DeleteEnhMetaFile(HENHMETAFILE metafile);

namespace ui {

// The metrics the fixed formula gives a font (platform/ui/README.md).
TEXTMETRICW font_metrics(const LOGFONTW& font);
// Dialog base units of a font: (average width of "A".."Z" "a".."z" + 1) / 2
// across and the cell height down, in pixels.
void dialog_base_units(const LOGFONTW& font, int& base_x, int& base_y);

}  // namespace ui
