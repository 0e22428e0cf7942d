#pragma once
// The error-text file VXERRORS.XML that an installation folder (or its
// language folder) may hold: a top element VaultrixErrors whose children
// each carry the attribute "code" ("%08x" of an error code, compared without
// case) and hold the texts Description and Notes. The host environment and
// the user interface library both look codes up in it this one way.

#include <string>

#include "win32/types.h"

// The code as eight lower-case hexadecimal digits, as the files name it (the
// XML attribute value and the INI section).
std::u16string VXLX_error_code_text(DWORD code);

enum class VXLX_error_text_lookup {
    not_read,  // the file is missing or does not parse
    no_entry,  // read, but no VaultrixErrors or no child with the code
    found,     // the child with the code exists
};

// Looks the code up in the file at `path`. When the child is found and has
// an element `field` ("Description", "Notes"; the first of that name), its
// text is copied into `out` cut to out_size - 1 characters and terminated;
// otherwise `out` is left as it is. The text is never used as a format.
// Memory failures throw.
VXLX_error_text_lookup VXLX_read_error_text(const std::u16string& path, DWORD code,
                                            const WCHAR* field, WCHAR* out, DWORD out_size);
