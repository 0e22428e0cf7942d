#pragma once
// Dialogs from templates of a module's resources, by name or id.

#include <cstdint>

#include "ui/dialogs.h"

namespace mfc::detail {

// The name that stands for template `id` (MAKEINTRESOURCE).
inline LPCWSTR template_name_of(UINT id) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id & 0xFFFF));
}

// DialogBoxParamW / CreateDialogParamW of the template in `resources`.
INT_PTR dialog_box(HINSTANCE resources, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param);
HWND create_dialog(HINSTANCE resources, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param);

}  // namespace mfc::detail
