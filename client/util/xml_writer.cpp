// The XML model's writer. The declaration element has no closing tag and
// always ends its own line; every other element closes on the line where its
// text ends, or after its children on a line of its own.

#include "util/xml_writer.h"

#include "util/xml_reader.h"
#include "util/xml_text.h"

namespace vxlx::xml {
namespace {

void indent(VXLX_xml_string& out, int depth) {
    for (int i = 0; i < depth; ++i) out.append(u"  ");
}

void start_tag(VXLX_xml_string& out, VXLX_xml_element& element) {
    out.append(u'<');
    out.append(element.name());
    for (VXLX_xml_attribute* a = element.first_attribute(); a; a = a->next_attribute()) {
        out.append(u' ');
        out.append(a->name());
        out.append(u"=\"");
        a->value_string().escape_into(out);
        out.append(u'"');
    }
}

}  // namespace

bool write_element(VXLX_xml_string& out, VXLX_xml_element& element, int depth) {
    if (depth > max_depth) return false;
    const bool declaration = is_declaration(element.name());
    indent(out, depth);
    start_tag(out, element);
    if (!element.text_string().empty()) {
        out.append(u'>');
        element.escaped_text(out);
        if (declaration) out.append(u"\r\n");
    } else if (element.has_children()) {
        out.append(declaration ? u"?>\r\n" : u">\r\n");
        for (VXLX_xml_element* c = element.first_child(); c; c = c->next_sibling()) {
            if (!write_element(out, *c, depth + 1)) return false;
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
        out.append(u"</");
        out.append(element.name());
        out.append(u">\r\n");
    }
    return true;
}

}  // namespace vxlx::xml
