#pragma once
// The file dialogs' own form on screen, for a person when no file responder
// answers: a dialog of the layer with the folder, its entries and the name.

#include <optional>
#include <string>

#include "ui/ui_test_hooks.h"

namespace ui::detail {

// Runs the form modally over the request's owner. The path the person
// chose (canonical, in the Windows form; a folder never), or nullopt when
// cancelled. The request's file name, when it holds a folder, is where the
// form opens; else its initial folder, else the current one.
std::optional<std::u16string> file_dialog_form(const ui::test::FileDialogRequest& request);

}  // namespace ui::detail
