#pragma once
// Counted strings of the kernel: UNICODE_STRING and ANSI_STRING with byte
// lengths, their initialisation, copies, appends, comparisons, conversions
// and a bounded wide print. A string whose Length is odd (wide), above its
// MaximumLength, or whose Buffer is null with a non-zero length is refused
// with STATUS_INVALID_PARAMETER where the call returns a status; comparisons
// treat such a string as the part of it that is valid. "ANSI" here is the
// platform's single-byte code page (ISO-8859-1).

#include <cstdarg>

#include "nt/types.h"

struct STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using ANSI_STRING = STRING;
using PANSI_STRING = STRING*;
using PCANSI_STRING = const STRING*;
using PCSZ = const char*;

// The longest counted string in bytes (an even count for wide text).
inline constexpr USHORT UNICODE_STRING_MAX_BYTES = 0xFFFE;

// Points the string at a terminated text (null: empty); lengths above the
// counted maximum are cut to it.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);

// Copies as much as fits in Destination's MaximumLength (null source: empty).
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, Destination unchanged, when the text does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);

// < 0, 0, > 0; with CaseInSensitive the units are compared upper-cased.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// With AllocateDestinationString the buffer comes from the pool (free it with
// RtlFreeAnsiString / RtlFreeUnicodeString); without, the text must fit in
// Destination's MaximumLength (else STATUS_BUFFER_OVERFLOW, nothing written).
// The result is terminated when there is room. Wide units above 0xFF become '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                      PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                      PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// Frees a buffer the conversions allocated and empties the string.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);

// Formats into a wide buffer of `cbDest` bytes by the platform's printf rules
// (win32/format.h: `%s` wide, `%S` narrow, `%d %u %x %X %c %%`...). The result
// is always terminated; STATUS_BUFFER_OVERFLOW when it was cut,
// STATUS_INVALID_PARAMETER for no buffer, an odd size or one above 32767 units.
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, va_list argList);
