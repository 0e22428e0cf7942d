// A page taking back the font of its own dialog template.

#include "template_font.h"

#include "mfc/font_relayout.h"
#include "mfc/gdi.h"
#include "mfc/property_sheet.h"
#include "ui/resources.h"

void VXLX_apply_template_font(CPropertyPage& page, CFont& font) {
    if (!page.m_hWnd) return;
    ui::DialogTemplate dialog;
    if (ui::load_dialog_template(page.m_psp.hInstance, page.m_psp.pszTemplate, dialog) != 0 ||
        dialog.font_face.empty())
        return;
    // Made apart and kept only once the page shows it: the page may still
    // show the font `font` holds from an earlier call, and is measured in it.
    CFont made;
    if (!made.CreatePointFont(static_cast<int>(dialog.point_size) * 10, dialog.font_face.c_str()))
        return;
    mfc::relayout_for_font(page.m_hWnd, mfc::window_font_metrics(page.m_hWnd), made,
                           mfc::FontAnchor::centre);
    font.DeleteObject();
    font.Attach(made.Detach());
}
