// A small tag scanner, not a parser: it only needs to find the start tags of
// the secret elements and their matching end tags, honouring quoted attribute
// values that may contain '>'.

#include "util/trace_scope_xml.h"

#include <array>

namespace {

using View = std::u16string_view;
constexpr auto npos = View::npos;

constexpr std::array<View, 4> secret_elements = {u"SymmetricKey", u"Payload", u"PublicKey",
                                                 u"TollmereData"};

bool is_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Index of the '>' closing the tag that starts at `open`, or npos.
std::size_t tag_end(View xml, std::size_t open) {
    char16_t quote = 0;
    for (std::size_t i = open + 1; i < xml.size(); ++i) {
        const char16_t c = xml[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'>') {
            return i;
        }
    }
    return npos;
}

// The qualified name of a start tag "<name ...>" that is not self-closing;
// empty for end tags, declarations, comments and empty-element tags.
View start_tag_name(View tag) {
    if (tag.size() < 3 || tag[1] == u'/' || tag[1] == u'?' || tag[1] == u'!') return {};
    if (tag[tag.size() - 2] == u'/') return {};
    std::size_t end = 1;
    while (end < tag.size() - 1 && !is_space(tag[end]) && tag[end] != u'/') ++end;
    return tag.substr(1, end - 1);
}

bool is_secret(View qualified_name) {
    const std::size_t colon = qualified_name.find(u':');
    const View local = colon == npos ? qualified_name : qualified_name.substr(colon + 1);
    for (View secret : secret_elements) {
        if (local == secret) return true;
    }
    return false;
}

// Start of the end tag "</name>" at or after `from`, or the text's end.
std::size_t content_end(View xml, std::size_t from, View name) {
    std::u16string closing = u"</";
    closing += name;
    for (std::size_t at = xml.find(closing, from); at != npos; at = xml.find(closing, at + 1)) {
        const std::size_t after = at + closing.size();
        if (after < xml.size() && (xml[after] == u'>' || is_space(xml[after]))) return at;
    }
    return xml.size();
}

void append_count(std::u16string& out, std::size_t count) {
    const std::string text = "[" + std::to_string(count) + " characters]";
    out.append(text.begin(), text.end());
}

}  // namespace

std::u16string redact_xml_secrets(View xml) {
    std::u16string out;
    out.reserve(xml.size());
    std::size_t at = 0;
    while (at < xml.size()) {
        const std::size_t open = xml.find(u'<', at);
        const std::size_t close = open == npos ? npos : tag_end(xml, open);
        if (close == npos) {
            out += xml.substr(at);
            break;
        }
        out += xml.substr(at, close + 1 - at);
        at = close + 1;
        const View name = start_tag_name(xml.substr(open, close + 1 - open));
        if (!name.empty() && is_secret(name)) {
            const std::size_t end = content_end(xml, at, name);
            append_count(out, end - at);
            at = end;
        }
    }
    return out;
}
