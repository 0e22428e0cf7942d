#pragma once
// Conversions between wide text and the narrow code pages the system uses:
// the "ANSI" code page, which is ISO-8859-1 here (every byte is the code
// unit of the same value, so narrow text round-trips exactly), and UTF-8.

#include "win32/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_LATIN1 = 28591;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// The platform's rules: a source length of -1 includes the terminator;
// an output size of 0 returns the size needed; a too-small output gives 0
// with ERROR_INSUFFICIENT_BUFFER; an unknown code page, a null source or a
// zero source length give 0 with ERROR_INVALID_PARAMETER. With
// MB_ERR_INVALID_CHARS, ill-formed UTF-8 gives 0 with
// ERROR_NO_UNICODE_TRANSLATION; without it each bad sequence becomes U+FFFD.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length,
                        LPWSTR out, int out_size);

// Units the ANSI code page cannot hold become `default_char` (or '?') and set
// *used_default. For UTF-8 both of those must be null (else
// ERROR_INVALID_PARAMETER); a lone surrogate becomes U+FFFD.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_length,
                        LPSTR out, int out_size, LPCSTR default_char, BOOL* used_default);
