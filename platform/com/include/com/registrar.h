#pragma once
// The registrar: registration scripts as text, run to add or remove their
// registry entries. The grammar (tokens are separated by white space; a
// token in single quotes may hold white space, '' standing for one quote):
//
//   script  := root*
//   root    := ( HKCR | HKEY_CLASSES_ROOT | HKLM | HKEY_LOCAL_MACHINE
//              | HKCU | HKEY_CURRENT_USER | HKU | HKEY_USERS ) '{' item* '}'
//   item    := key | 'val' name '=' value
//   key     := [ ForceRemove | NoRemove | Delete ] name [ '=' value ] [ '{' item* '}' ]
//   value   := s text       (REG_SZ)
//            | d number     (REG_DWORD, decimal or 0x hex)
//
// Keywords and root names ignore case. %NAME% in any token is replaced by
// the value given for NAME (%% is one %); the value is taken as it stands,
// so it can never change the script's structure. A script that does not
// parse (unbalanced braces, an unknown keyword, root or replacement, a bad
// value) is refused with DISP_E_EXCEPTION before anything is written.
//
// Registering: a ForceRemove key is removed with everything below it, then
// written anew; other keys are created or opened; values are set; a Delete
// key is removed with everything below it. Removing: ForceRemove keys go
// whole; NoRemove keys stay while the items inside them are removed; other
// keys lose the values the script names and then go when nothing is left
// in them; Delete keys are left alone; missing keys are no error. Keys are
// opened in the caller's registry view. A failing registry call stops the
// run with HRESULT_FROM_WIN32 of its error (what was written stays).

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "com/hresult.h"

namespace com {

using Replacement = std::pair<std::u16string, std::u16string>;

HRESULT run_registry_script(std::u16string_view script, std::span<const Replacement> replacements,
                            bool do_register);

}  // namespace com
