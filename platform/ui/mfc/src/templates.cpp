// Dialogs from templates of a module's resources, by name or id.

#include "templates.h"

#include "win32/errors.h"

namespace mfc::detail {

INT_PTR dialog_box(HINSTANCE, LPCWSTR, HWND, DLGPROC, LPARAM) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return -1;
}

HWND create_dialog(HINSTANCE, LPCWSTR, HWND, DLGPROC, LPARAM) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

}  // namespace mfc::detail
