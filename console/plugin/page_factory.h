#pragma once
// The page objects of the console's pages and of the setup-wizard page, made
// by kind (the page's dialog id) through one factory table. Each page's
// feature enters its row; a kind without a factory leaves its window without
// a page object.
//
// A page object lives from its window's WM_INITDIALOG to its WM_NCDESTROY.
// The plug-in's page procedures make it, bind it to the window, and end it
// through VXLX_console_page::end_with_window.

#include <memory>

#include "mfc/dialog.h"

class CVxLxKrdClientHost;
class VXLX_crypt_status_monitor;
namespace vxlx {
class ClientManagerOps;
}

// The page kinds: their dialog ids.
inline constexpr UINT VXLX_PAGE_ABOUT = 3201;
inline constexpr UINT VXLX_PAGE_ENCRYPTION = 3202;
inline constexpr UINT VXLX_PAGE_BACKUP = 3912;
inline constexpr UINT VXLX_PAGE_SETUP_WIZARD = 5016;

// What a page object is made with (the application's objects; the host and
// manager are null outside the application's run).
struct VXLX_page_context {
    CVxLxKrdClientHost* client_host;
    vxlx::ClientManagerOps* client_manager;
    VXLX_crypt_status_monitor* monitor;
    bool admin_console;  // the Encryption page hides its setup button without it
};

// The base of every page object: a dialog object the page procedures drive.
// A derived page that overrides PostNcDestroy calls this one's.
class VXLX_console_page : public CDialog {
public:
    using CDialog::CDialog;

    BOOL init_dialog() { return OnInitDialog(); }
    LRESULT window_proc(UINT message, WPARAM wparam, LPARAM lparam) {
        return WindowProc(message, wparam, lparam);
    }
    // At the window's WM_NCDESTROY: a page still bound to `window` is in the
    // middle of its own WM_NCDESTROY handling and ends once that finished
    // (PostNcDestroy); any other page ends now.
    static void end_with_window(VXLX_console_page* page, HWND window);

protected:
    void PostNcDestroy() override;

private:
    bool end_after_window_ = false;
};

using VXLX_page_factory = std::unique_ptr<VXLX_console_page> (*)(const VXLX_page_context& context);

// The factory of a page class made from the context alone.
template <class Page>
std::unique_ptr<VXLX_console_page> VXLX_make_page_of(const VXLX_page_context& context) {
    return std::make_unique<Page>(context);
}

// The factory of `kind` (null: none); any thread.
VXLX_page_factory VXLX_page_factory_of(UINT kind);
// Replaces the factory of `kind` and returns the one it had (tests).
VXLX_page_factory VXLX_set_page_factory(UINT kind, VXLX_page_factory factory);
// A page object of `kind`, or null when the kind has no factory or it failed
// (traced). Never throws.
std::unique_ptr<VXLX_console_page> VXLX_make_page(UINT kind, const VXLX_page_context& context);
