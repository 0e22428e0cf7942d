// MultiByteToWideChar and WideCharToMultiByte over the text helpers.

#include "win32/code_pages.h"

#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Converts between UTF-16 and either UTF-8 or the single-byte code page, under the Windows calling
// rules. Both entry points check arguments first, turn the source into a complete string, then
// pass it to one shared step that answers size queries or copies into the caller's buffer.
// Failures return 0 with the last error set.
bool is_ansi(UINT cp) {
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_LATIN1;
}

// Adds no terminator: the count includes one only when the source range did. A zero `out_size` is
// a size query, so `out` may then be null.
template <class Char, class Text>
int deliver(const Text& text, Char* out, int out_size) {
    if (text.size() > 0x7FFFFFFF) return fail(ERROR_INVALID_PARAMETER), 0;
    const int needed = static_cast<int>(text.size());
    if (out_size == 0) return needed;
    if (!out || out_size < needed) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(out, text.data(), text.size() * sizeof(Char));
    return needed;
}

}  // namespace
}  // namespace win32

using namespace win32;

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length, LPWSTR out,
                        int out_size) {
    if (!source || source_length == 0 || source_length < -1 || out_size < 0 ||
        (!is_ansi(code_page) && code_page != CP_UTF8))
        return fail(ERROR_INVALID_PARAMETER), 0;
    // With -1 the terminator is converted too: "ab" gives length 3, and the result is terminated.
    const std::size_t length = source_length == -1 ? std::strlen(source) + 1 : std::size_t(source_length);
    const std::string_view in(source, length);
    if (is_ansi(code_page)) return deliver(ansi_to_utf16(in), out, out_size);
    std::u16string wide = utf8_to_utf16(in);
    // Ill-formed bytes became U+FFFD, which encodes back as different bytes, so the round trip
    // exposes them. A genuine U+FFFD in the input survives it and is accepted.
    if ((flags & MB_ERR_INVALID_CHARS) && utf16_to_utf8(wide) != in)
        return fail(ERROR_NO_UNICODE_TRANSLATION), 0;
    return deliver(wide, out, out_size);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR source, int source_length, LPSTR out,
                        int out_size, LPCSTR default_char, BOOL* used_default) {
    if (!source || source_length == 0 || source_length < -1 || out_size < 0 ||
        (!is_ansi(code_page) && code_page != CP_UTF8))
        return fail(ERROR_INVALID_PARAMETER), 0;
    const std::size_t length =
        source_length == -1 ? text_length(source, 0x7FFFFFFF) + 1 : std::size_t(source_length);
    const std::u16string_view in(source, length);
    if (code_page == CP_UTF8) {
        if (default_char || used_default) return fail(ERROR_INVALID_PARAMETER), 0;
        return deliver(utf16_to_utf8(in), out, out_size);
    }
    std::string narrow;
    narrow.reserve(in.size());
    bool lossy = false;
    for (char16_t unit : in) {
        const bool fits = unit <= 0xFF;
        lossy |= !fits;
        // Only the first byte of `default_char` is used, once per code unit, so a surrogate pair
        // yields two replacements.
        narrow += fits ? static_cast<char>(unit) : (default_char ? *default_char : '?');
    }
    // Set before delivery, so a size query or a too small buffer still reports the loss.
    if (used_default) *used_default = lossy ? TRUE : FALSE;
    return deliver(narrow, out, out_size);
}
