#pragma once
// The recovery wizard's property sheet: gives the sheet, its pages and all
// their controls the font of the first page's dialog template (a sheet
// otherwise shows its pages in its own font) and re-lays everything out
// for it, then keeps the active page where it belongs after every page
// change. A first page whose template names no font leaves the sheet in
// its own font.

#include "mfc/gdi.h"
#include "mfc/property_sheet.h"

class CVxFontSheet : public CPropertySheet {
    DECLARE_DYNAMIC(CVxFontSheet)
public:
    explicit CVxFontSheet(LPCWSTR caption, CWnd* parent = nullptr, UINT select_page = 0);

    // Reads the first page's template font, then runs the sheet.
    INT_PTR DoModal() override;

    // Rescales `window` and its children from the window's current font to
    // `font`, and gives them `font`. Mode 0 keeps the window centred, 1 its
    // top-left corner; 2 leaves the window's own rectangle alone.
    static void ApplyFont(CWnd* window, CFont* font, int mode);

    // Posted to itself after a page change: the active page moves back to
    // the page rectangle.
    static constexpr UINT WM_REPOSITION_PAGE = WM_APP + 1;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
    BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
    LRESULT OnRepositionPage(WPARAM, LPARAM);

    DECLARE_MESSAGE_MAP()

private:
    void apply_to_pages();
    void lay_out_wizard();
    void lay_out_tabs();
    void move_active_page();

    CFont font_;
    RECT page_rect_{};  // in the sheet's client area
};
