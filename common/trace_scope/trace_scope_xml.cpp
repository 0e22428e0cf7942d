// Reads a document's markup as the message binder does (comments, CDATA
// sections and processing instructions end only at their own terminators,
// quotes count only inside tags), so that what it masks is what the binder
// takes as a secret element's content. Whatever it cannot follow it does not
// guess at: the whole document is then traced as its length.

#include "util/trace_scope_xml.h"

#include <array>
#include <optional>
#include <string>

namespace {

using View = std::u16string_view;
constexpr auto npos = View::npos;

constexpr std::array<View, 4> secret_elements = {u"SymmetricKey", u"Payload", u"PublicKey",
                                                 u"TollmereData"};

bool is_space(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool is_secret(View qualified_name) {
    const std::size_t colon = qualified_name.find(u':');
    const View local = colon == npos ? qualified_name : qualified_name.substr(colon + 1);
    for (View secret : secret_elements) {
        if (local == secret) return true;
    }
    return false;
}

enum class Kind { comment, cdata, instruction, declaration, start, empty, end };

// One piece of markup starting at a '<': its kind, its end (one past its
// last character) and, for tags, the qualified name.
struct Markup {
    Kind kind;
    std::size_t end;
    View name;
};

// The '>' closing a tag or declaration that starts at `open`; quotes count.
std::size_t tag_close(View xml, std::size_t open) {
    char16_t quote = 0;
    for (std::size_t i = open + 1; i < xml.size(); ++i) {
        const char16_t c = xml[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else if (c == u'>') {
            return i;
        } else if (c == u'<') {
            return npos;  // a tag never holds another
        }
    }
    return npos;
}

std::optional<Markup> ended_by(View xml, std::size_t open, Kind kind, View terminator) {
    const std::size_t at = xml.find(terminator, open);
    if (at == npos) return std::nullopt;
    return Markup{kind, at + terminator.size(), {}};
}

// The markup at `open`, or nothing when it does not end or is no markup the
// binder would read.
std::optional<Markup> read_markup(View xml, std::size_t open) {
    const View rest = xml.substr(open);
    if (rest.starts_with(u"<!--")) return ended_by(xml, open + 4, Kind::comment, u"-->");
    if (rest.starts_with(u"<![CDATA[")) return ended_by(xml, open + 9, Kind::cdata, u"]]>");
    if (rest.starts_with(u"<?")) return ended_by(xml, open + 2, Kind::instruction, u"?>");
    const std::size_t close = tag_close(xml, open);
    if (close == npos) return std::nullopt;
    if (rest.starts_with(u"<!")) return Markup{Kind::declaration, close + 1, {}};
    const bool end_tag = rest.starts_with(u"</");
    const std::size_t first = open + (end_tag ? 2 : 1);
    std::size_t last = first;
    while (last < close && !is_space(xml[last]) && xml[last] != u'/') ++last;
    if (last == first) return std::nullopt;
    const Kind kind = end_tag ? Kind::end : xml[close - 1] == u'/' ? Kind::empty : Kind::start;
    return Markup{kind, close + 1, xml.substr(first, last - first)};
}

// One past the content of the secret element `name` whose start tag ends at
// `from`: the start of its end tag, nested markup passed over; npos when the
// element does not end where the binder would end it.
std::size_t secret_content_end(View xml, std::size_t from, View name) {
    std::size_t depth = 0;
    for (std::size_t at = xml.find(u'<', from); at != npos; at = xml.find(u'<', at)) {
        const std::optional<Markup> markup = read_markup(xml, at);
        if (!markup) return npos;
        if (markup->kind == Kind::start) {
            ++depth;
        } else if (markup->kind == Kind::end) {
            if (depth == 0) return markup->name == name ? at : npos;
            --depth;
        }
        at = markup->end;
    }
    return npos;
}

void append_count(std::u16string& out, std::size_t count, const char* what) {
    const std::string text = "[" + std::to_string(count) + " " + what + "]";
    out.append(text.begin(), text.end());
}

}  // namespace

std::u16string redact_xml_secrets(View xml) {
    std::u16string out;
    out.reserve(xml.size());
    std::size_t at = 0;
    while (at < xml.size()) {
        const std::size_t open = xml.find(u'<', at);
        if (open == npos) {
            out += xml.substr(at);
            break;
        }
        const std::optional<Markup> markup = read_markup(xml, open);
        std::size_t next = markup ? markup->end : npos;
        const bool secret = markup && markup->kind == Kind::start && is_secret(markup->name);
        const std::size_t content_end =
            secret ? secret_content_end(xml, markup->end, markup->name) : next;
        if (next == npos || content_end == npos) {
            // What the binder would read here is unknown: no part of it goes out.
            out.clear();
            append_count(out, xml.size(), "characters of XML not traced");
            return out;
        }
        out += xml.substr(at, next - at);
        if (secret) {
            append_count(out, content_end - next, "characters");
            next = content_end;
        }
        at = next;
    }
    return out;
}
