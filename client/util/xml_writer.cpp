// The XML model's writer. The declaration element has no closing tag and
// always ends its own line; every other element closes on the line where its
// text ends, or after its children on a line of its own. A first pass only
// counts, so the output grows once however large the document.

#include "util/xml_writer.h"

#include "util/xml_reader.h"
#include "util/xml_text.h"

namespace vxlx::xml {
namespace {

// Stands in for the output string in the counting pass.
struct Counter {
    std::size_t length = 0;
    void append(const WCHAR* text) { length += length_of(text); }
    void append(const WCHAR*, std::size_t count) { length += count; }
    void append(WCHAR) { ++length; }
};

template <class Out>
void indent(Out& out, int depth) {
    for (int i = 0; i < depth; ++i) out.append(u"  ", 2);
}

template <class Out>
void escaped(Out& out, const WCHAR* text) {
    for (; *text; ++text) {
        if (const WCHAR* escape = escape_of(*text)) {
            out.append(escape);
        } else {
            out.append(*text);
        }
    }
}

template <class Out>
void start_tag(Out& out, VXLX_xml_element& element) {
    out.append(u'<');
    out.append(element.name());
    for (VXLX_xml_attribute* a = element.first_attribute(); a; a = a->next_attribute()) {
        out.append(u' ');
        out.append(a->name());
        out.append(u"=\"", 2);
        escaped(out, a->value());
        out.append(u'"');
    }
}

template <class Out>
bool write(Out& out, VXLX_xml_element& element, int depth) {
    if (depth > max_depth) return false;
    const bool declaration = is_declaration(element.name());
    indent(out, depth);
    start_tag(out, element);
    if (*element.text()) {
        out.append(u'>');
        escaped(out, element.text());
        if (declaration) out.append(u"\r\n");
    } else if (element.has_children()) {
        out.append(declaration ? u"?>\r\n" : u">\r\n");
        for (VXLX_xml_element* c = element.first_child(); c; c = c->next_sibling()) {
            if (!write(out, *c, depth + 1)) return false;
        }
        indent(out, depth);
    } else if (declaration) {
        out.append(u"?>\r\n");
    } else {
        out.append(u'>');
        if (!element.first_attribute()) {
            out.append(u"\r\n");
            indent(out, depth);
        }
    }
    if (!declaration) {
        out.append(u"</", 2);
        out.append(element.name());
        out.append(u">\r\n");
    }
    return true;
}

}  // namespace

bool write_element(VXLX_xml_string& out, VXLX_xml_element& element, int depth) {
    Counter counter;
    if (!write(counter, element, depth)) return false;
    out.reserve(out.length() + counter.length);
    return write(out, element, depth);
}

}  // namespace vxlx::xml
