#pragma once
// The library's application object and its start, the library's message
// boxes.

#include <string>

#include "mfc/app.h"

class CVxUILibApp : public CWinApp {
public:
    // The title is string 57344, the product name.
    BOOL InitInstance() override;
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

// String `id` of the current resources (empty when missing).
std::u16string load_string(UINT id);

}  // namespace vxui
