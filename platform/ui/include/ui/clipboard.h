#pragma once
// The clipboard, one store per process, and the movable memory blocks it
// holds. One thread at a time opens it; CF_TEXT (ISO-8859-1) and
// CF_UNICODETEXT are each made from the other when only one was set.
// SetClipboardData takes the block only when it succeeds; otherwise the block
// stays the caller's to free. Calls that need the clipboard open fail with
// ERROR_CLIPBOARD_NOT_OPEN when the calling thread has not opened it.

#include "win32/types.h"

using HGLOBAL = HANDLE;

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_UNICODETEXT = 13;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// Blocks are thread-safe; a handle that is no live block fails with
// ERROR_INVALID_HANDLE (GlobalLock: null; GlobalFree: the handle back).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL block);
// TRUE while the block stays locked; FALSE with NO_ERROR once it is not,
// ERROR_NOT_LOCKED when it was not locked.
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);  // null when freed

// FALSE with ERROR_ACCESS_DENIED while another thread has it open.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();  // frees the blocks it held
// The block is the clipboard's from now on; null (the block still the
// caller's) when the clipboard is not open or the block is no live one.
HANDLE SetClipboardData(UINT format, HANDLE block);
// The clipboard's block (not to be freed), null when the format is not there.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);  // needs no open clipboard
