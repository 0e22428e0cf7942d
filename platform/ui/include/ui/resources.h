#pragma once
// The user-interface side of module resources (win32/resources.h): strings
// and dialog templates by id. `instance` is a module handle as
// FindResourceW takes it: the program (null), a loaded module or a data-file
// handle (LOAD_LIBRARY_AS_DATAFILE), so a language file's texts and dialogs
// replace the module's own when its handle is passed.

#include "ui/dialogs.h"
#include "win32/resources.h"

namespace ui {

// Reads the dialog template `name` (RT_DIALOG) into `out`; its resource_id
// is the number of a numeric name. ERROR_SUCCESS, the FindResourceW error,
// or ERROR_RESOURCE_DATA_NOT_FOUND when the record is damaged.
DWORD load_dialog_template(HINSTANCE instance, LPCWSTR name, DialogTemplate& out);

}  // namespace ui

// The string `id` into `buffer` of `size` units: at most size - 1 units and
// a terminator; returns the units copied. A size of 1 gets an empty,
// terminated text and 0. A size of 0 stores, in the place `buffer` points to,
// a read-only pointer to the text in the resources (not terminated) and
// returns its length. 0 with the last error for a missing string
// (ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND, ...).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

// The template-id forms of CreateDialogIndirectParamW and
// DialogBoxIndirectParamW. A template that cannot be read: null / -1 with
// the last error of load_dialog_template.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC procedure,
                        LPARAM param);
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR template_name, HWND owner, DLGPROC procedure,
                        LPARAM param);
