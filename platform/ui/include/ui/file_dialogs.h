#pragma once
// The open and save file dialogs. The process's file responder
// (ui/ui_test_hooks.h) chooses the file; without one, a process on screen
// shows a person the layer's own form (folder, entries, name), and a
// headless one has the dialog cancelled (FALSE, CommDlgExtendedError 0).
// Every call is recorded. The checks the flags ask for run on the chosen
// name: a save over an existing file with OFN_OVERWRITEPROMPT asks a
// message box first, a missing file (OFN_FILEMUSTEXIST) or folder
// (OFN_PATHMUSTEXIST) is told in a box, and in each case the responder (or
// the form) is asked again.

#include "ui/windows.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;  // pairs of description and pattern, each terminated, then an empty text
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;  // 1-based; the chosen pair on return
    LPWSTR lpstrFile;    // the initial name in, the chosen path out
    DWORD nMaxFile;      // characters of lpstrFile
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;     // of the name in the path
    WORD nFileExtension;  // of the extension (after the dot); 0 without one
    LPCWSTR lpstrDefExt;  // added to a name without an extension
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr DWORD OFN_EXPLORER = 0x00080000;

inline constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
inline constexpr DWORD CDERR_INITIALIZATION = 0x0002;
inline constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// TRUE with the chosen path in lpstrFile (and its name in lpstrFileTitle);
// FALSE when cancelled or on error (CommDlgExtendedError: CDERR_STRUCTSIZE,
// FNERR_BUFFERTOOSMALL with lpstrFile untouched, or 0 for a cancel).
BOOL GetOpenFileNameW(LPOPENFILENAMEW dialog);
BOOL GetSaveFileNameW(LPOPENFILENAMEW dialog);
// The calling thread's last file dialog error.
DWORD CommDlgExtendedError();
