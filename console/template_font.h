#pragma once
// A wizard page shown in a sheet takes the sheet's font; the backup
// wizard's pages put back the font of their own dialog template and scale
// themselves to it, with the same re-layout the font-scaling sheet uses.

class CFont;
class CPropertyPage;

// Makes `font` (released first) the face and point size named in the
// page's template (m_psp's module and template), sends it to the page and
// its children and re-lays them out: the page resized about its centre by
// the ratio of the new font's metrics to its current font's, every child
// moved and scaled alike (pictures, frames and right-aligned statics keep
// their far edges; combo boxes by their dropped-down rectangle). `font`
// must outlive the page's windows (a member of the page). A page without
// a window, or a template that cannot be read or names no font, is left as
// it is. Call from the page's OnInitDialog.
void VXLX_apply_template_font(CPropertyPage& page, CFont& font);
