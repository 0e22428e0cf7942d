// The font-scaling property sheet.

#include "recovery/font_sheet.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "mfc/font_relayout.h"
#include "ui/common_controls.h"
#include "ui/resources.h"

namespace {

// Runs a property sheet in the font of its first page's dialog template. DoModal makes that font
// before the sheet exists; OnInitDialog then scales the sheet and its pages, works out the page
// area for a wizard or a tabbed sheet, and moves the active page into it. That area stays in
// page_rect_, and page changes post a message that puts the active page back there.
bool is_wizard(const PROPSHEETHEADERW& header) {
    return header.dwFlags & (PSH_WIZARD | PSH_WIZARD97);
}

// A control's rectangle in the sheet's client area.
RECT rect_in(const CWnd& sheet, const CWnd& control) {
    RECT rect{};
    control.GetWindowRect(&rect);
    sheet.ScreenToClient(&rect);
    return rect;
}

}  // namespace

IMPLEMENT_DYNAMIC(CVxFontSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CVxFontSheet, CPropertySheet)
    ON_MESSAGE(CVxFontSheet::WM_REPOSITION_PAGE, &CVxFontSheet::OnRepositionPage)
END_MESSAGE_MAP()

CVxFontSheet::CVxFontSheet(LPCWSTR caption, CWnd* parent, UINT select_page)
    : CPropertySheet(caption, parent, select_page) {}

INT_PTR CVxFontSheet::DoModal() {
    // Frees the font of an earlier run. If the template can't be loaded or names no font, font_
    // stays without a handle and OnInitDialog skips the scaling.
    font_.DeleteObject();
    if (const CPropertyPage* first = GetPage(0)) {
        ui::DialogTemplate t;
        if (ui::load_dialog_template(first->m_psp.hInstance, first->m_psp.pszTemplate, t) == 0 &&
            !t.font_face.empty())
            font_.CreatePointFont(t.point_size * 10, t.font_face.c_str());
    }
    return CPropertySheet::DoModal();
}

void CVxFontSheet::ApplyFont(CWnd* window, CFont* font, int mode) {
    if (!window || !window->m_hWnd || !font || !font->m_hObject) return;
    const auto anchor = mode == 0 ? mfc::FontAnchor::centre
                        : mode == 1 ? mfc::FontAnchor::top_left
                                    : mfc::FontAnchor::none;
    mfc::relayout_for_font(window->m_hWnd, mfc::window_font_metrics(window->m_hWnd), *font, anchor);
}

BOOL CVxFontSheet::OnInitDialog() {
    const BOOL result = CPropertySheet::OnInitDialog();
    // Scaling comes before the layout, which measures the pages, buttons and tab control at their
    // final size.
    if (font_.m_hObject) apply_to_pages();
    if (is_wizard(m_psh))
        lay_out_wizard();
    else
        lay_out_tabs();
    move_active_page();
    return result;
}

// The sheet, then every page in turn. The pages were made in the sheet's
// own font, which they are scaled from, and at the sheet's page size: a page
// made already is a child of the sheet, so it keeps its rectangle through the
// sheet's re-layout and is scaled once, as a page, like the others.
void CVxFontSheet::apply_to_pages() {
    // Read before ApplyFont changes the sheet; the pages below still need the old metrics as their
    // starting point.
    const TEXTMETRICW sheet_font = mfc::window_font_metrics(m_hWnd);
    std::vector<std::pair<CPropertyPage*, RECT>> made;
    for (int i = 0; i < GetPageCount(); ++i)
        if (CPropertyPage* page = GetPage(i); page && page->m_hWnd) made.push_back({page, rect_in(*this, *page)});
    ApplyFont(this, &font_, 0);
    for (auto& [page, rect] : made) page->MoveWindow(&rect);
    const int active = GetActiveIndex();
    for (int i = 0; i < GetPageCount(); ++i) {
        // Activating a page creates its window if it has none yet, so pages not visited so far are
        // scaled too.
        SetActivePage(i);
        if (const CPropertyPage* page = GetPage(i); page && page->m_hWnd)
            mfc::relayout_for_font(page->m_hWnd, sheet_font, font_, mfc::FontAnchor::centre);
    }
    SetActivePage(active);
}

void CVxFontSheet::lay_out_wizard() {
    if (CTabCtrl* tab = GetTabControl()) tab->ShowWindow(SW_HIDE);
    LONG widest = 0;
    for (int i = 0; i < GetPageCount(); ++i) {
        if (const CPropertyPage* page = GetPage(i); page && page->m_hWnd) {
            RECT client{};
            page->GetClientRect(&client);
            widest = std::max(widest, client.right - client.left);
        }
    }
    RECT window{}, client{};
    GetWindowRect(&window);
    GetClientRect(&client);
    if (widest > 0) {
        // The sheet keeps its horizontal centre: with edges at 100 and 500 and a widest page of
        // 600, the centre is 300 and the new left edge 0.
        const LONG centre = window.left + (window.right - window.left) / 2;
        MoveWindow(centre - widest / 2, window.top, widest, window.bottom - window.top);
        // The buttons move by the change in width, negative when the sheet shrinks: from a client
        // width of 400 to 600 they go 200 to the right.
        const LONG shift = widest - (client.right - client.left);
        for (const int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL}) {
            if (CWnd* button = GetDlgItem(id)) {
                const RECT at = rect_in(*this, *button);
                button->MoveWindow(at.left + shift, at.top, at.right - at.left, at.bottom - at.top);
            }
        }
        GetClientRect(&client);
    }
    page_rect_ = client;
    // Pages end 2 pixels above the Back button, leaving the button row uncovered.
    if (const CWnd* back = GetDlgItem(ID_WIZBACK)) page_rect_.bottom = rect_in(*this, *back).top - 2;
}

void CVxFontSheet::lay_out_tabs() {
    CTabCtrl* tab = GetTabControl();
    if (!tab) return;
    RECT display = rect_in(*this, *tab);
    // With FALSE, the message turns the tab control's rectangle into the display area inside it,
    // still in the sheet's client coordinates.
    tab->SendMessage(TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
    page_rect_ = display;
}

void CVxFontSheet::move_active_page() {
    if (CPropertyPage* page = GetActivePage(); page && page->m_hWnd) page->MoveWindow(&page_rect_);
}

BOOL CVxFontSheet::OnCommand(WPARAM wparam, LPARAM lparam) {
    const int id = LOWORD(static_cast<DWORD>(wparam));
    // Posted, not sent, so that the move is handled after the base class has switched the page.
    if (id == ID_APPLY_NOW || id == ID_WIZBACK || id == ID_WIZNEXT) PostMessage(WM_REPOSITION_PAGE);
    return CPropertySheet::OnCommand(wparam, lparam);
}

BOOL CVxFontSheet::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
    if (reinterpret_cast<const NMHDR*>(lparam)->code == TCN_SELCHANGE) PostMessage(WM_REPOSITION_PAGE);
    return CPropertySheet::OnNotify(wparam, lparam, result);
}

LRESULT CVxFontSheet::OnRepositionPage(WPARAM, LPARAM) {
    move_active_page();
    return 0;
}
