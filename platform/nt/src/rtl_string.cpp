// Counted strings: initialisation, copies, appends, comparisons, the ANSI
// conversions and the bounded wide print.

#include "nt/rtl_string.h"

#include <algorithm>

#include "nt/pool.h"
#include "win32/format.h"
#include "win32/text.h"

namespace {

constexpr ULONG string_tag = nt::pool_tag("Strg");
// The longest string in WCHARs whose byte count still fits the USHORT length fields.
constexpr std::size_t max_units = UNICODE_STRING_MAX_BYTES / sizeof(WCHAR);

// Length counts bytes, so an odd value would split a WCHAR. A null Buffer passes if the string is
// empty. Callers rely on Length <= MaximumLength when they subtract one from the other.
bool valid(PCUNICODE_STRING s) {
    return s && s->Length % 2 == 0 && s->Length <= s->MaximumLength && (s->Buffer || !s->Length);
}
bool valid(PCANSI_STRING s) {
    return s && s->Length <= s->MaximumLength && (s->Buffer || !s->Length);
}

// The valid part of a wide string, for the calls that return no status.
std::u16string_view view(PCUNICODE_STRING s) {
    // A null string or Buffer reads as empty. An odd Length is rounded down to whole characters,
    // since this does not call valid.
    if (!s || !s->Buffer) return {};
    return {s->Buffer, static_cast<std::size_t>(s->Length / 2)};
}

}  // namespace

// Copies no characters: the result points at SourceString, which must outlive it. Length leaves
// out the terminator and MaximumLength includes it, so "abc" gives 6 and 8. A null source gives a
// MaximumLength of 0 and a null Buffer.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    const std::size_t units = win32::text_length(SourceString, max_units);
    const auto bytes = static_cast<USHORT>(units * sizeof(WCHAR));
    DestinationString->Length = bytes;
    // At the longest length the two extra bytes would make 65536, which a USHORT turns into 0,
    // hence the cap.
    DestinationString->MaximumLength =
        SourceString ? static_cast<USHORT>(std::min<std::size_t>(bytes + 2, UNICODE_STRING_MAX_BYTES))
                     : 0;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    // Stopping at 0xFFFE leaves space for the terminator, so length + 1 still fits a USHORT.
    const std::size_t length = win32::text_length(SourceString, 0xFFFE);
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength =
        SourceString ? static_cast<USHORT>(std::min<std::size_t>(length + 1, 0xFFFF)) : 0;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

// Has no status to return, so a source that does not fit is cut to the whole characters that do. A
// null source empties the destination, while a destination without a buffer is left alone.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!DestinationString || !DestinationString->Buffer) return;
    const std::u16string_view source = view(SourceString);
    const std::size_t room = DestinationString->MaximumLength / 2;
    const std::size_t units = std::min(source.size(), room);
    std::copy_n(source.data(), units, DestinationString->Buffer);
    DestinationString->Length = static_cast<USHORT>(units * 2);
    // A copy that fills the buffer exactly gets no terminator, so readers must go by Length.
    if (units < room) DestinationString->Buffer[units] = 0;
}

// Appends the whole source or nothing; on failure the destination keeps its text and length. A
// null source counts as empty and succeeds.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!valid(Destination) || (Source && !valid(Source))) return STATUS_INVALID_PARAMETER;
    const std::u16string_view source = view(Source);
    const std::size_t have = Destination->Length / 2;
    const std::size_t room = Destination->MaximumLength / 2;
    // The subtraction cannot wrap, because valid has shown that Length is at most MaximumLength.
    // With 12 characters of room and 11 used, a source of 3 fails against the 1 that is left.
    if (source.size() > room - have) return STATUS_BUFFER_TOO_SMALL;
    if (source.empty()) return STATUS_SUCCESS;
    std::copy_n(source.data(), source.size(), Destination->Buffer + have);
    const std::size_t now = have + source.size();
    Destination->Length = static_cast<USHORT>(now * 2);
    if (now < room) Destination->Buffer[now] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

// Orders by code unit, not by any language's rules. When case matters, a null string and an empty
// one compare as equal, because view gives an empty view for both.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    const std::u16string_view a = view(String1);
    const std::u16string_view b = view(String2);
    if (CaseInSensitive) return win32::compare_ordinal_ignore_case(a, b);
    const int order = a.compare(b);
    // compare may return any positive or negative number, so the result is brought down to -1, 0
    // or 1.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return win32::to_upper(SourceCharacter); }

// Converts first, because the size of the ANSI text decides both the allocation and the fit. When
// it allocates, the destination's old Buffer is overwritten without being freed, and the new one
// belongs to the caller, to be released with RtlFreeAnsiString.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                      PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !valid(SourceString)) return STATUS_INVALID_PARAMETER;
    const std::string text = win32::utf16_to_ansi(view(SourceString));
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, text.size() + 1, string_tag));
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(text.size() + 1);
    } else if (!DestinationString->Buffer || text.size() > DestinationString->MaximumLength) {
        // Fails before anything is written. Text that fills the buffer exactly is accepted, but
        // then it has no terminator.
        return STATUS_BUFFER_OVERFLOW;
    }
    std::copy(text.begin(), text.end(), DestinationString->Buffer);
    DestinationString->Length = static_cast<USHORT>(text.size());
    if (text.size() < DestinationString->MaximumLength) DestinationString->Buffer[text.size()] = 0;
    return STATUS_SUCCESS;
}

// Widens byte by byte, so the size of the result is known before anything is converted. An
// allocated Buffer belongs to the caller, who releases it with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                      PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !valid(SourceString)) return STATUS_INVALID_PARAMETER;
    const std::size_t units = SourceString->Length;
    // Length can reach 65535, but twice that does not fit the USHORT length of the result.
    if (units > max_units) return STATUS_INVALID_PARAMETER;
    const std::size_t bytes = units * sizeof(WCHAR);
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(
            ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), string_tag));
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength =
            static_cast<USHORT>(std::min<std::size_t>(bytes + 2, UNICODE_STRING_MAX_BYTES));
    } else if (!DestinationString->Buffer || bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < units; ++i) {
        // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
        // U+00E9, not U+FFE9.
        DestinationString->Buffer[i] = static_cast<unsigned char>(SourceString->Buffer[i]);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (bytes + 2 <= DestinationString->MaximumLength) DestinationString->Buffer[units] = 0;
    return STATUS_SUCCESS;
}

// For buffers that came from the pool, such as those the conversions allocate. A string set up by
// RtlInitUnicodeString points at the caller's own text and must not come here. Clearing the
// structure leaves no pointer to the freed memory.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (!UnicodeString) return;
    ExFreePool(UnicodeString->Buffer);
    *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (!AnsiString) return;
    ExFreePool(AnsiString->Buffer);
    *AnsiString = ANSI_STRING{0, 0, nullptr};
}

// cbDest is in bytes and must be even, from 2 to 65534, which is 1 to 32767 characters including
// the terminator.
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, va_list argList) {
    const std::size_t units = cbDest / sizeof(WCHAR);
    if (!pszDest || cbDest % 2 || units == 0 || units > 32767 || !pszFormat) {
        return STATUS_INVALID_PARAMETER;
    }
    // With _TRUNCATE a result that is too long is cut, still terminated, and reported as a
    // negative count, so the caller gets usable text along with STATUS_BUFFER_OVERFLOW.
    const int written = _vsnwprintf_s(pszDest, units, _TRUNCATE, pszFormat, argList);
    return written < 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
