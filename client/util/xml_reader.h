#pragma once
// The XML model's reader: turns UTF-16 text into elements under a parent,
// making each element through the document so that a strict document gets
// strict elements.

#include "win32/types.h"

class VXLX_xml_document;
class VXLX_xml_element;

namespace vxlx::xml {

// Parses the terminated text into `parent` as the document's parse slot
// describes. Returns the position after the parsed part, or null when the
// text does not parse (too deep nesting included); elements completed
// before the failure stay appended. Memory failures throw (VXLX_error
// 0xE0000001 or whatever the document's create_element throws).
const WCHAR* parse_into(VXLX_xml_document& document, VXLX_xml_element& parent,
                        const WCHAR* text);

// True for the declaration element's name.
bool is_declaration(const WCHAR* name);

}  // namespace vxlx::xml
