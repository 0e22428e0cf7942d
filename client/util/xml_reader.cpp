// The XML model's reader. It is deliberately forgiving about what lies
// between tags (comments, "//" lines, stray text) and strict about tags
// themselves: quoted values, matching closing tags, no text cut off.

#include "util/xml_reader.h"

#include <memory>
#include <string_view>

#include "util/xml_text.h"
#include "vxlx/xml_document.h"
#include "vxlx/xml_element.h"
#include "vxlx/xml_string.h"

namespace vxlx::xml {
namespace {

struct DestroyElement {
    void operator()(VXLX_xml_element* element) const { element->destroy(); }
};
using OwnedElement = std::unique_ptr<VXLX_xml_element, DestroyElement>;

bool is_line_break(WCHAR c) { return c == u'\r' || c == u'\n'; }

class Reader {
public:
    Reader(VXLX_xml_document& document, const WCHAR* begin, const WCHAR* end)
        : document_(document), begin_(begin), end_(end) {}

    // Elements of one parent, up to the end or the next closing tag.
    // `depth` is the nesting of those elements below the top parent.
    const WCHAR* content(VXLX_xml_element& parent, const WCHAR* p, int depth, bool top);

private:
    bool starts(const WCHAR* p, std::u16string_view prefix) const {
        return static_cast<std::size_t>(end_ - p) >= prefix.size() &&
               std::u16string_view(p, prefix.size()) == prefix;
    }
    const WCHAR* skip_space(const WCHAR* p) const {
        while (p < end_ && is_space(*p)) ++p;
        return p;
    }
    const WCHAR* find(const WCHAR* p, std::u16string_view what) const {
        while (p < end_ && !starts(p, what)) ++p;
        return p;
    }
    bool at_line_start(const WCHAR* p) const;
    const WCHAR* skip_between(const WCHAR* p) const;
    const WCHAR* next_tag(const WCHAR* p) const;
    const WCHAR* tag_name(const WCHAR* p, VXLX_xml_string& name) const;
    const WCHAR* element(VXLX_xml_element& parent, const WCHAR* p, int depth, bool top);
    const WCHAR* attributes(VXLX_xml_element& element, const WCHAR* p, bool declaration,
                            bool& empty) const;
    const WCHAR* attribute(VXLX_xml_element& element, const WCHAR* p) const;
    const WCHAR* text_end(const WCHAR* p) const;
    bool read_text(VXLX_xml_element& element, const WCHAR* p) const;
    const WCHAR* closing_tag(const WCHAR* p, VXLX_xml_element& element) const;

    VXLX_xml_document& document_;
    const WCHAR* begin_;
    const WCHAR* end_;
};

// A "//" only starts a comment line when nothing but blanks precede it.
bool Reader::at_line_start(const WCHAR* p) const {
    while (p > begin_ && is_space(p[-1]) && !is_line_break(p[-1])) --p;
    return p == begin_ || is_line_break(p[-1]);
}

// White space, comments (an unclosed one runs to the end) and "//" lines.
const WCHAR* Reader::skip_between(const WCHAR* p) const {
    for (;;) {
        p = skip_space(p);
        if (starts(p, u"<!--")) {
            p = find(p + 4, u"-->");
            p = p < end_ ? p + 3 : end_;
        } else if (starts(p, u"//") && at_line_start(p)) {
            while (p < end_ && !is_line_break(*p)) ++p;
        } else {
            return p;
        }
    }
}

// The next "<" that opens a tag; text, comments and CDATA sections (which
// may hold "<") in between are passed over.
const WCHAR* Reader::next_tag(const WCHAR* p) const {
    p = skip_between(p);
    while (p < end_) {
        if (starts(p, u"<!--")) {
            p = skip_between(p);
        } else if (starts(p, u"<![CDATA[")) {
            p = find(p + 9, u"]]>");
            p = p < end_ ? p + 3 : end_;
        } else if (*p == u'<') {
            return p;
        } else {
            ++p;
        }
    }
    return end_;
}

const WCHAR* Reader::content(VXLX_xml_element& parent, const WCHAR* p, int depth, bool top) {
    for (;;) {
        p = next_tag(p);
        if (p == end_ || starts(p, u"</")) return p;
        p = element(parent, p, depth, top);
        if (!p) return nullptr;
    }
}

// A name runs to a blank, ">" or "/>"; tabs and line breaks belong to it.
const WCHAR* Reader::tag_name(const WCHAR* p, VXLX_xml_string& name) const {
    p = skip_space(p);
    const WCHAR* start = p;
    while (p < end_ && *p != u' ' && *p != u'>' && !starts(p, u"/>")) ++p;
    if (p == end_) return nullptr;
    name.assign(start, p - start);
    return p;
}

const WCHAR* Reader::element(VXLX_xml_element& parent, const WCHAR* p, int depth, bool top) {
    if (depth > max_depth) return nullptr;
    VXLX_xml_string name;
    p = tag_name(p + 1, name);
    if (!p) return nullptr;
    OwnedElement element(document_.create_element(name.c_str()));
    if (!element) return nullptr;
    const bool declaration = is_declaration(name.c_str());
    bool empty = false;
    p = attributes(*element, p, declaration, empty);
    if (!p) return nullptr;
    if (!empty) {
        // The document's own declaration holds the document rather than
        // nesting it, so its children do not count as one level deeper.
        const bool holds_document = declaration && top && !parent.has_children();
        const int child_depth = holds_document ? depth : depth + 1;
        const WCHAR* after = content(*element, p, child_depth, false);
        if (!after) return nullptr;
        if (!declaration) {
            if (!element->has_children() && !read_text(*element, p)) return nullptr;
            after = closing_tag(after, *element);
            if (!after) return nullptr;
        }
        p = after;
    }
    parent.append_child(element.release());
    return p;
}

const WCHAR* Reader::attributes(VXLX_xml_element& element, const WCHAR* p, bool declaration,
                                bool& empty) const {
    for (;;) {
        p = skip_space(p);
        if (p == end_) return nullptr;
        if (*p == u'>') return p + 1;
        if (starts(p, u"/>")) {
            empty = true;
            return p + 2;
        }
        // The declaration closes with "?>", and only after an attribute.
        if (declaration && element.first_attribute() && starts(p, u"?>")) return p + 2;
        p = attribute(element, p);
        if (!p) return nullptr;
    }
}

// name = "value": only double quotes; line breaks inside are dropped.
const WCHAR* Reader::attribute(VXLX_xml_element& element, const WCHAR* p) const {
    const WCHAR* start = p;
    while (p < end_ && *p != u'=') {
        if (*p == u'>' || starts(p, u"/>")) return nullptr;
        ++p;
    }
    if (p == end_) return nullptr;
    VXLX_xml_string name;
    name.assign(start, p - start);
    name.trim_trailing_space();
    p = skip_space(p + 1);
    if (p == end_ || *p != u'"') return nullptr;
    const WCHAR* value_start = ++p;
    while (p < end_ && *p != u'"') {
        if (*p == u'>') return nullptr;
        ++p;
    }
    if (p == end_) return nullptr;
    VXLX_xml_string value;
    value.reserve(p - value_start);
    for (const WCHAR* c = value_start; c < p; ++c) {
        if (!is_line_break(*c)) value.append(*c);
    }
    value.decode_entities();
    if (!element.set_attribute(name.c_str(), value.c_str())) throw_error(error_no_memory);
    return p + 1;
}

// Where the text that starts at p ends: at the "<" after it, CDATA sections
// passed over; null when the input ends first.
const WCHAR* Reader::text_end(const WCHAR* p) const {
    for (;;) {
        while (p < end_ && *p != u'<') ++p;
        if (p == end_) return nullptr;
        if (!starts(p, u"<![CDATA[")) return p;
        p = find(p + 9, u"]]>");
        if (p == end_) return nullptr;
        p += 3;
    }
}

// The text of an element without children, from just after its start tag.
bool Reader::read_text(VXLX_xml_element& element, const WCHAR* p) const {
    p = skip_space(p);
    const WCHAR* stop = text_end(p);
    if (!stop) return false;
    VXLX_xml_string text;
    text.reserve(stop - p);
    while (p < stop) {
        if (starts(p, u"<![CDATA[")) {
            const WCHAR* raw = p + 9;
            p = find(raw, u"]]>");
            text.append(raw, p - raw);
            p += 3;
        } else {
            if (!is_line_break(*p)) text.append(*p);
            ++p;
        }
    }
    text.trim_trailing_space();
    element.set_decoded_text(text.c_str());
    return true;
}

const WCHAR* Reader::closing_tag(const WCHAR* p, VXLX_xml_element& element) const {
    if (!starts(p, u"</")) return nullptr;
    VXLX_xml_string name;
    p = tag_name(p + 2, name);
    if (!p || !name.equals_ignore_case(element.name())) return nullptr;
    p = skip_space(p);
    if (p == end_ || *p != u'>') return nullptr;
    return p + 1;
}

}  // namespace

bool is_declaration(const WCHAR* name) { return equals_ignore_case(name, u"?xml"); }

const WCHAR* parse_into(VXLX_xml_document& document, VXLX_xml_element& parent,
                        const WCHAR* text) {
    const WCHAR* end = text + length_of(text);
    Reader reader(document, text, end);
    return reader.content(parent, text, 1, true);
}

}  // namespace vxlx::xml
