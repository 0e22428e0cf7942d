#pragma once
// Finds the localised folder of the token information files: the language
// folder of the user's interface language beside the token modules, falling
// back to its primary language and then to the Languages folder itself.

#include <string>

#include "win32/types.h"

class VXLX_language_locator {
public:
    // "<module folder>\VxTokens\Languages", then "\%04x" of the user's
    // default interface language when that folder exists, else "\%04x" of
    // the id's low eight bits when that folder exists.
    explicit VXLX_language_locator(HMODULE module);
    // The same below a given module folder.
    explicit VXLX_language_locator(const std::u16string& module_folder);

    // The folder found, without a trailing backslash.
    const std::u16string& folder() const { return folder_; }

private:
    std::u16string folder_;
};
