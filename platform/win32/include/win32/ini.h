#pragma once
// Private-profile (INI) files. Section and key names match ignoring case and
// surrounding blanks; values are trimmed and lose one pair of surrounding
// quotes. Files are read through the file front, so routed volumes work, as
// ANSI (ISO-8859-1) or UTF-16LE with a byte-order mark; a write keeps the
// encoding, the line ends and every other line as they were, and replaces
// the file in one step (readers see the old file or the new one). Lines
// starting with ';' and lines without '=' are neither keys nor values but are
// kept. A file name without a folder lives in the Windows folder.

#include "win32/types.h"

// With both names: the value (or `default_value`, null meaning "") copied
// into `out`, cut to size - 1 characters; returns the characters copied and
// sets ERROR_FILE_NOT_FOUND when the default was used. With a null section:
// the section names; with a null key: the key names of the section; each
// name ends with NUL and the list with a second NUL; a list that does not
// fit is cut, ends with two NULs, and the result is size - 2.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR default_value, LPWSTR out,
                               DWORD size, LPCWSTR file_name);

// The value's leading signed decimal number ("12abc" is 12, "abc" is 0);
// a missing or empty value gives `default_value`.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value, LPCWSTR file_name);

// Sets a value, creating the file and section as needed. A null value
// deletes the key, a null key the whole section. FALSE with the last error of
// the failed read or replace (a read-only file: ERROR_ACCESS_DENIED).
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file_name);
