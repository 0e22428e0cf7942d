/*
 * Maps a page kind to the function that makes it, and settles when a page object is deleted
 * relative to its window. Factories can be replaced at run time, and the atomic rows let that
 * happen while another thread makes a page.
 */
#include "page_factory.h"

#include <array>
#include <atomic>

#include "about_page.h"
#include "backup/backup_page.h"
#include "drive_selection_page.h"
#include "encryption_page.h"
#include "vxlx/error.h"

namespace {

struct FactoryRow {
    UINT kind;
    std::atomic<VXLX_page_factory> make;
};

// One row per page kind; each page's feature sets its factory here.
std::array<FactoryRow, 4> factories{{
    {VXLX_PAGE_ABOUT, &VXLX_make_page_of<CVxLxKrdTab1>},
    {VXLX_PAGE_ENCRYPTION, &VXLX_make_page_of<CVxLxKrdTab2>},
    {VXLX_PAGE_BACKUP, &CVxLxKrdTab4::make},
    {VXLX_PAGE_SETUP_WIZARD, VXLX_make_drive_selection_page},
}};

FactoryRow* row_of(UINT kind) {
    for (FactoryRow& row : factories)
        if (row.kind == kind) return &row;
    return nullptr;
}

}  // namespace

void VXLX_console_page::end_with_window(VXLX_console_page* page, HWND window) {
    if (!page) return;
    // The page is still attached, so WM_NCDESTROY has yet to finish in it; deletion waits for
    // PostNcDestroy().
    if (page->m_hWnd == window && window) {
        page->end_after_window_ = true;
        return;
    }
    if (page->m_hWnd) page->Detach();
    delete page;
}

void VXLX_console_page::PostNcDestroy() {
    CDialog::PostNcDestroy();
    if (end_after_window_) delete this;
}

VXLX_page_factory VXLX_page_factory_of(UINT kind) {
    FactoryRow* row = row_of(kind);
    return row ? row->make.load() : nullptr;
}

// Returns the factory it replaces, so a caller can put it back; null also means an unknown kind.
VXLX_page_factory VXLX_set_page_factory(UINT kind, VXLX_page_factory factory) {
    FactoryRow* row = row_of(kind);
    return row ? row->make.exchange(factory) : nullptr;
}

std::unique_ptr<VXLX_console_page> VXLX_make_page(UINT kind, const VXLX_page_context& context) {
    const VXLX_page_factory make = VXLX_page_factory_of(kind);
    if (!make) return nullptr;
    try {
        return make(context);
    } catch (...) {
        // No exception leaves here: a failed factory looks to the caller like a missing one.
        VXLX_swallow_current();
        return nullptr;
    }
}
