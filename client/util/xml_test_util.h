#pragma once
// Helpers the XML model's tests share: a one-line picture of a tree that a
// table row can state, and UTF-16 <-> UTF-8 for readable failure messages.

#include <string>
#include <string_view>

#include "vxlx/xml_element.h"
#include "win32/text.h"

namespace vxlx::xml::test {

inline std::string u8(std::u16string_view text) { return win32::utf16_to_utf8(text); }

// name(attr=value,...)"text"{child child}; parts left out when empty.
inline std::string describe(VXLX_xml_element* element) {
    if (!element) return "<none>";
    std::string out = u8(element->name());
    if (VXLX_xml_attribute* a = element->first_attribute()) {
        out += '(';
        for (; a; a = a->next_attribute()) {
            out += u8(a->name()) + "=" + u8(a->value());
            if (a->next_attribute()) out += ',';
        }
        out += ')';
    }
    if (*element->text()) out += "\"" + u8(element->text()) + "\"";
    if (VXLX_xml_element* c = element->first_child()) {
        out += '{';
        for (; c; c = c->next_sibling()) {
            out += describe(c);
            if (c->next_sibling()) out += ' ';
        }
        out += '}';
    }
    return out;
}

}  // namespace vxlx::xml::test
