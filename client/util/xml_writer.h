#pragma once
// The XML model's writer: an element and its subtree as indented text with
// escaped values and texts and CR LF line ends.

#include "vxlx/xml_element.h"
#include "vxlx/xml_string.h"

namespace vxlx::xml {

// Appends the element (at `depth`, two blanks of indent per level) to out.
// False when the subtree nests deeper than max_depth below the element at
// depth 0. Memory failures throw VXLX_error 0xE0000001.
bool write_element(VXLX_xml_string& out, VXLX_xml_element& element, int depth);

}  // namespace vxlx::xml
