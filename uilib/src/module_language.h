#pragma once
// A module's folders and the files of its language: the languages folder
// beside the module, the language folder of the user's interface language,
// the language library (a resource file, never code) and the help topic
// map VXHELP.INI. The error texts, the library's start and the modules
// dialog's help each look through one of these.

#include <string>

#include "win32/types.h"

// Whether the first entry FindFirstFileW finds for `path` is a folder, or a
// file that is not a folder. A null path: false.
bool vx_folder_exists(const WCHAR* path);
bool vx_file_exists(const WCHAR* path);

class CVxModuleLanguage {
public:
    // Over `module` (null: the program file). A handle no loaded module has
    // gives empty folders, and then nothing is found.
    explicit CVxModuleLanguage(HMODULE module);

    // The module's folder, without a trailing backslash (empty: unknown).
    const std::u16string& GetModuleFolder() const { return folder_; }
    // "<module folder>\Languages" (empty: unknown).
    std::u16string GetLanguagesFolder() const;
    // "<languages folder>\%04x" of the user's interface language when that
    // folder exists, else "\%04x" of the id AND 0xFF, else the languages
    // folder itself (empty: unknown).
    std::u16string GetLanguageFolder() const;

    // In the language folder, "<base name>.LNG", else a file of the module's
    // own file name, opened as a data-only resource file
    // (LOAD_LIBRARY_AS_DATAFILE: its strings and dialogs, never its code).
    // The handle is the caller's (FreeLibrary); null when neither file
    // exists or the one found is no valid resource file (traced).
    HMODULE LoadLanguageLibrary() const;

    // Opens a help topic, owned by the desktop window (HH_DISPLAY_TOPIC):
    // VXHELP.INI of the language folder, else of the module folder, names
    // the page in its section "Defaults", key "DefaultPage" (else
    // "vaultrix.chm::/index.html"), overridden by the section of the
    // module's file name, key "DefaultPage", then by its key `help_key` (a
    // null or empty key is no key); each value cut to 256 characters. The
    // page is opened in the folder whose VXHELP.INI was looked at.
    void ShowHelp(const WCHAR* help_key) const;

private:
    std::u16string folder_;     // the module's folder
    std::u16string file_name_;  // its last path component
};
