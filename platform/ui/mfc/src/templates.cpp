// Dialogs from templates of a module's resources, by name or id.

#include "templates.h"

#include "ui/resources.h"

namespace mfc::detail {

INT_PTR dialog_box(HINSTANCE resources, LPCWSTR name, HWND owner, DLGPROC procedure,
                   LPARAM param) {
    return DialogBoxParamW(resources, name, owner, procedure, param);
}

HWND create_dialog(HINSTANCE resources, LPCWSTR name, HWND owner, DLGPROC procedure,
                   LPARAM param) {
    return CreateDialogParamW(resources, name, owner, procedure, param);
}

}  // namespace mfc::detail
