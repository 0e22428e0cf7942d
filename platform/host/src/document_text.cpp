// Decoding input documents and masking key material in output documents.

#include "document_text.h"

#include <array>

#include "win32/text.h"

namespace host {
namespace {

// Turns a document file's bytes into UTF-16 and, on the way out, copies a document with the text
// of key-bearing elements masked. Both halves work on plain character positions and keep no state
// between calls. Masking walks from tag to tag without an XML parser and checks each start tag's
// name against the list below, matching exactly, case included.
constexpr std::array<std::u16string_view, 4> secret_elements = {
    u"SymmetricKey", u"Payload", u"PublicKey", u"TollmereData"};

// Compares what follows the first colon, so x:Payload counts as Payload.
bool secret(std::u16string_view qualified) {
    const std::size_t colon = qualified.find(u':');
    const std::u16string_view local = colon == std::u16string_view::npos ? qualified : qualified.substr(colon + 1);
    for (std::u16string_view name : secret_elements)
        if (local == name) return true;
    return false;
}

std::u16string from_utf16(std::string_view bytes, bool big_endian) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Unsigned matters where char is signed: little-endian E9 00 must give 0x00E9, while a
        // sign-extended E9 would give 0xFFE9.
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        text += static_cast<char16_t>(big_endian ? first << 8 | second : second << 8 | first);
    }
    return text;
}

}  // namespace

std::optional<std::u16string> decode_document(std::string_view bytes) {
    const bool little = bytes.starts_with("\xFF\xFE");
    if (little || bytes.starts_with("\xFE\xFF")) {
        if (bytes.size() % 2 != 0) return std::nullopt;
        return from_utf16(bytes.substr(2), !little);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    std::u16string text = win32::utf8_to_utf16(bytes);
    // Malformed input comes back changed (U+FFFD), so a round trip tells.
    if (win32::utf16_to_utf8(text) != bytes) return std::nullopt;
    return text;
}

std::u16string redact_document(std::u16string_view document) {
    std::u16string out;
    std::size_t at = 0;
    while (at < document.size()) {
        const std::size_t open = document.find(u'<', at);
        if (open == std::u16string_view::npos) break;
        const std::size_t name_end = document.find_first_of(u" \t\r\n/>", open + 1);
        const std::size_t close = document.find(u'>', open);
        if (name_end == std::u16string_view::npos || close == std::u16string_view::npos) break;
        // For an end tag the slash stops the name at once, so the name is empty and the tag is
        // simply copied.
        const std::u16string_view name = document.substr(open + 1, name_end - open - 1);
        out.append(document.substr(at, close + 1 - at));
        at = close + 1;
        // A self-closing element has no text to mask, and looking for its end tag would run on
        // into later elements.
        if (!secret(name) || document[close - 1] == u'/') continue;
        const std::u16string end_tag = u"</" + std::u16string(name) + u">";
        // For a document that is just a Payload element holding "secret", at is 9 and end is 15.
        // The end tag is left for the next pass to copy.
        const std::size_t end = document.find(end_tag, at);
        out.append(u"[redacted]");
        if (end == std::u16string_view::npos) return out;  // unterminated: nothing after it shows
        at = end;
    }
    if (at < document.size()) out.append(document.substr(at));
    return out;
}

}  // namespace host
