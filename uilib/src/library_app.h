#pragma once
// The library's application object and its start, the library's message
// boxes.

#include <string>

#include "mfc/app.h"
#include "mfc/wnd.h"

class CVxUILibApp : public CWinApp {
public:
    // The base start (the title is string 57344, the product name), then the
    // language library of the library's own file (<base name>.LNG in its
    // language folder): once it loads, it is the library's current resource
    // handle, and the title is taken from it, for the rest of the process;
    // it is never freed. Other modules' resources are untouched.
    BOOL InitInstance() override;
    // An error code a handler threw is traced and the message answered 0;
    // any other exception goes on.
    LRESULT ProcessWndProcException(const MSG* msg) override;

private:
    std::u16string language_title_;
};

namespace vxui {

// Runs the application's InitInstance once, on the first export call (never
// while the library is being loaded); false when it failed, and then every
// export answers as a dialog that could not be made.
bool start_library();

// The application title every box of the library has as caption.
LPCWSTR app_title();

// The library's boxes. With a dispatch table (a Winlogon handle or not):
// WlxMessageBox with the owner (or the safe owner), the title and the type
// with MB_ICONEXCLAMATION added to an asking box that names no icon.
// Otherwise MessageBoxW with the owner and the title, or without an owner
// the application's box (AfxMessageBox: the same icon rule). The Id forms
// take the text from string `id` of the current resources.
int VxMessageBox(HWND owner, LPCWSTR text, UINT type);
int VxMessageBox(LPCWSTR text, UINT type);
int VxMessageBoxId(HWND owner, UINT id, UINT type);
int VxMessageBoxId(UINT id, UINT type);

// String `id` of the current resources; one they lack (a language library
// or the caller's resources without it) comes from the library's own, so a
// text is missing only when the library has none either (empty).
std::u16string load_string(UINT id);

// Where a resource of that name and type comes from: the current resources,
// or the library's own when they lack it (traced).
HINSTANCE resources_for(LPCWSTR name, LPCWSTR type);

// An export's parent window as the dialogs take it (a temporary object), or
// none.
inline CWnd* parent_object(HWND parent) { return parent ? CWnd::FromHandle(parent) : nullptr; }

}  // namespace vxui
