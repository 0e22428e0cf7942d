// Graphics object owners, their temporary objects and CWnd's font calls.

#include "mfc/gdi.h"

#include <memory>
#include <unordered_map>

#include "mfc/module_state.h"
#include "win32/resources.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Wraps graphics handles in C++ objects, some owning and some borrowed. The create and load calls
// hand a new handle to Attach, and CGdiObject's destructor deletes it unless Detach took it out
// first. FromHandle instead finds or makes a temporary object in a map of the calling thread,
// which is also how SelectObject and GetFont return fonts. Temporaries have their handle cleared
// before they are destroyed, so they delete nothing.
bool gdi_object_alive(HGDIOBJ object) { return GetObjectW(object, 0, nullptr) != 0; }

// GetDeviceCaps answers 0 for a handle that is no device context, while a live one has a nonzero
// resolution.
bool dc_alive(HDC dc) { return GetDeviceCaps(dc, LOGPIXELSY) != 0; }

// The calling thread's temporary objects of one kind: they never own their
// handle, and go once the handle is dead.
template <class T>
class Temporaries {
public:
    // A known handle returns its object at once, without asking alive. Only a miss sweeps out the
    // dead entries, so a returned pointer can stop being valid at a later call for another handle
    // once its own handle is dead.
    template <class Alive>
    T* find_or_make(void* handle, Alive alive) {
        if (const auto it = objects_.find(handle); it != objects_.end()) return it->second.get();
        std::erase_if(objects_, [&](auto& entry) {
            if (alive(entry.first)) return false;
            // Must come before the entry is erased: CGdiObject's destructor would otherwise delete
            // a handle it never owned, whose value the system may have given to a new object.
            release(*entry.second);
            return true;
        });
        auto object = std::make_unique<T>();
        bind(*object, handle);
        // The map holds pointers, so the objects stay where they are when it grows.
        return objects_.emplace(handle, std::move(object)).first->second.get();
    }
    ~Temporaries() {
        for (auto& [handle, object] : objects_) release(*object);
    }

private:
    static void bind(CGdiObject& object, void* handle) { object.m_hObject = handle; }
    static void bind(CDC& dc, void* handle) { dc.m_hDC = static_cast<HDC>(handle); }
    static void release(CGdiObject& object) { object.m_hObject = nullptr; }
    static void release(CDC& dc) { dc.m_hDC = nullptr; }

    std::unordered_map<void*, std::unique_ptr<T>> objects_;
};

template <class T>
Temporaries<T>& temporaries() {
    // One map for each T on each thread, so a temporary must not be used after its thread has
    // ended.
    thread_local Temporaries<T> the_temporaries;
    return the_temporaries;
}

}  // namespace

IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CFont, CGdiObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CBitmap, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)

CGdiObject::~CGdiObject() { DeleteObject(); }

// Refuses null, which makes a failed create call return FALSE, and refuses a second handle, so the
// first is never silently replaced.
BOOL CGdiObject::Attach(HGDIOBJ object) {
    if (!object || m_hObject) return FALSE;
    m_hObject = object;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    const HGDIOBJ object = m_hObject;
    m_hObject = nullptr;
    return object;
}

BOOL CGdiObject::DeleteObject() {
    // Detached first, so the handle is forgotten whatever the system answers, and a second call or
    // the destructor finds nothing left to delete.
    const HGDIOBJ object = Detach();
    return object ? ::DeleteObject(object) : FALSE;
}

int CGdiObject::GetObject(int size, LPVOID buffer) const {
    return GetObjectW(m_hObject, size, buffer);
}

CFont* CFont::FromHandle(HFONT font) {
    return font ? temporaries<CFont>().find_or_make(font, gdi_object_alive) : nullptr;
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) { return Attach(CreateFontIndirectW(font)); }

BOOL CFont::CreatePointFont(int point_size, LPCWSTR face) {
    LOGFONTW font{};
    const HDC screen = GetDC(nullptr);
    // The size is in tenths of a point, hence 72 * 10 = 720. At 96 dots per inch, 120 (12 points)
    // gives 120 * 96 / 720 = 16. The minus sign asks for character height instead of cell height.
    font.lfHeight = -MulDiv(point_size, GetDeviceCaps(screen, LOGPIXELSY), 720);
    ReleaseDC(nullptr, screen);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    win32::copy_text(font.lfFaceName, LF_FACESIZE, face ? face : u"");
    return CreateFontIndirect(&font);
}

BOOL CFont::CreateFont(int height, int width, int escapement, int orientation, int weight,
                       BYTE italic, BYTE underline, BYTE strike_out, BYTE charset,
                       BYTE out_precision, BYTE clip_precision, BYTE quality,
                       BYTE pitch_and_family, LPCWSTR face) {
    return Attach(CreateFontW(height, width, escapement, orientation, weight, italic, underline,
                              strike_out, charset, out_precision, clip_precision, quality,
                              pitch_and_family, face));
}

int CFont::GetLogFont(LOGFONTW* font) const {
    return GetObject(static_cast<int>(sizeof(LOGFONTW)), font);
}

CBrush::CBrush(COLORREF color) { CreateSolidBrush(color); }

CBrush* CBrush::FromHandle(HBRUSH brush) {
    return brush ? temporaries<CBrush>().find_or_make(brush, gdi_object_alive) : nullptr;
}

BOOL CBrush::CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }

BOOL CBitmap::LoadBitmap(UINT id) {
    return Attach(LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(static_cast<WORD>(id))));
}

int CBitmap::GetBitmap(BITMAP* bitmap) const {
    return GetObject(static_cast<int>(sizeof(BITMAP)), bitmap);
}

CDC* CDC::FromHandle(HDC dc) {
    return dc ? temporaries<CDC>().find_or_make(dc, [](void* h) { return dc_alive(static_cast<HDC>(h)); })
              : nullptr;
}

BOOL CDC::Attach(HDC dc) {
    if (!dc || m_hDC) return FALSE;
    m_hDC = dc;
    return TRUE;
}

HDC CDC::Detach() {
    const HDC dc = m_hDC;
    m_hDC = nullptr;
    return dc;
}

int CDC::SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }

CFont* CDC::SelectObject(CFont* font) {
    // The result borrows the previous font's handle. It is not the CFont that owns it, so compare
    // m_hObject, not object addresses.
    return CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, font ? font->m_hObject : nullptr)));
}

BOOL CDC::GetTextMetrics(TEXTMETRICW* metrics) const { return GetTextMetricsW(m_hDC, metrics); }

int CDC::GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

void CWnd::SetFont(CFont* font, BOOL redraw) {
    // The window keeps only the handle, so the CFont must outlive the window's use of it.
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

CFont* CWnd::GetFont() const {
    // Null when the window has no font set and draws with the system font.
    return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)));
}
