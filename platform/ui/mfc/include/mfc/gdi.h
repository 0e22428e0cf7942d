#pragma once
// Thin owners of graphics objects: CFont, CBrush and CBitmap delete the
// object they hold when they die (DeleteObject) unless it was detached;
// CDC wraps a device context it does not own. FromHandle gives a temporary
// object of the calling thread for a handle nobody here owns (kept while
// the object lives). ON_WM_CTLCOLOR lives here, as its handler takes a CDC.

#include "mfc/wnd.h"
#include "ui/gdi.h"

class CGdiObject : public CObject {
    DECLARE_DYNAMIC(CGdiObject)
public:
    HGDIOBJ m_hObject = nullptr;

    CGdiObject() = default;
    ~CGdiObject() override;
    operator HGDIOBJ() const { return m_hObject; }
    HGDIOBJ GetSafeHandle() const { return m_hObject; }

    // FALSE for null or when this object holds one already.
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    // Deletes the object held (FALSE when none).
    BOOL DeleteObject();
    int GetObject(int size, LPVOID buffer) const;
};

class CFont : public CGdiObject {
    DECLARE_DYNAMIC(CFont)
public:
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
    static CFont* FromHandle(HFONT font);

    BOOL CreateFontIndirect(const LOGFONTW* font);
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight,
                    BYTE italic, BYTE underline, BYTE strike_out, BYTE charset,
                    BYTE out_precision, BYTE clip_precision, BYTE quality,
                    BYTE pitch_and_family, LPCWSTR face);
    // A font of `face` at `point_size` tenths of a point on the screen
    // (96 pixels per inch), normal weight.
    BOOL CreatePointFont(int point_size, LPCWSTR face);
    int GetLogFont(LOGFONTW* font) const;
};

class CBrush : public CGdiObject {
    DECLARE_DYNAMIC(CBrush)
public:
    CBrush() = default;
    explicit CBrush(COLORREF color);
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
    static CBrush* FromHandle(HBRUSH brush);

    BOOL CreateSolidBrush(COLORREF color);
};

class CBitmap : public CGdiObject {
    DECLARE_DYNAMIC(CBitmap)
public:
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }

    // Bitmap `id` of the module's current resources.
    BOOL LoadBitmap(UINT id);
    int GetBitmap(BITMAP* bitmap) const;
};

class CDC : public CObject {
    DECLARE_DYNAMIC(CDC)
public:
    HDC m_hDC = nullptr;

    CDC() = default;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }
    static CDC* FromHandle(HDC dc);
    BOOL Attach(HDC dc);
    HDC Detach();

    int SetBkMode(int mode);
    // The font selected before, as a temporary object.
    CFont* SelectObject(CFont* font);
    BOOL GetTextMetrics(TEXTMETRICW* metrics) const;
    int GetDeviceCaps(int index) const;
};

namespace mfc::detail {

template <class T, auto member>
LRESULT call_ctl_color(CCmdTarget& target, const Call& call) {
    CDC dc;
    dc.m_hDC = reinterpret_cast<HDC>(call.wparam);
    const HBRUSH brush = (target_as<T>(target).*member)(
        &dc, CWnd::FromHandle(reinterpret_cast<HWND>(call.lparam)), call.message - WM_CTLCOLORMSGBOX);
    return reinterpret_cast<LRESULT>(brush);
}

}  // namespace mfc::detail

// HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT control_type) for every
// WM_CTLCOLOR* message (control_type: CTLCOLOR_EDIT, ..._STATIC, ...).
#define ON_WM_CTLCOLOR() \
    {mfc::detail::ctl_color_entry, 0, 0, 0, nullptr, \
     &mfc::detail::call_ctl_color<ThisClass, &ThisClass::OnCtlColor>},
