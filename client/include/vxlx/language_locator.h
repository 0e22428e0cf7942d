#pragma once
// Finds the localised folder below a languages folder: the folder of the
// user's interface language, falling back to its primary language and then
// to the languages folder itself. The token information files, the user
// interface library and the console each look in their own languages folder
// this one way.

#include <string>

#include "win32/types.h"

class VXLX_language_locator {
public:
    // The token files: "<module folder>\VxTokens\Languages".
    explicit VXLX_language_locator(HMODULE module);
    // The same below a given module folder.
    explicit VXLX_language_locator(const std::u16string& module_folder);

    // Any other languages folder (no trailing backslash).
    static VXLX_language_locator in_languages_folder(const std::u16string& languages_folder);

    // "\%04x" of the user's default interface language when that folder
    // exists, else "\%04x" of the id's low eight bits when that folder
    // exists, else the languages folder; without a trailing backslash.
    const std::u16string& folder() const { return folder_; }

private:
    struct Languages {};
    VXLX_language_locator(Languages, const std::u16string& languages_folder);

    std::u16string folder_;
};
