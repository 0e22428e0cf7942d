// The strict XML document: the plain document's work, with every failure
// turned into the VXLX_error code its callers expect.

#include "vxlx/xml_document.h"

#include "util/xml_text.h"

using namespace vxlx::xml;

// Wraps the plain document so that failures leave as exceptions: the functions returning bool give
// true or throw. They call the base's _or_throw forms, which let memory failures through instead
// of turning them into false.
bool VXLX_xml_doc::load_text(const WCHAR* text) {
    if (!load_text_or_throw(text)) throw_error(error_malformed);
    return true;
}

bool VXLX_xml_doc::load_file_name(const WCHAR* path) {
    load_from_file(path);
    return true;
}

bool VXLX_xml_doc::save_file_name(const WCHAR* path) {
    write_to_file(path);
    return true;
}

VXLX_xml_element* VXLX_xml_doc::root() {
    // The qualified name reaches the base version; a plain root() would call this function again
    // without end.
    VXLX_xml_element* element = VXLX_xml_document::root();
    if (!element) throw_error(error_missing);
    return element;
}

VXLX_xml_element* VXLX_xml_doc::create_element(const WCHAR* name) {
    VXLX_xml_element* element = VXLX_xml_strict_element::make(name);
    if (!element) throw_error(error_no_memory);
    return element;
}

void VXLX_xml_doc::load_from_file(const WCHAR* path) {
    // 0 means loaded; any other value is thrown unchanged as the code.
    if (DWORD error = load_path_or_throw(path)) throw_error(error);
}

void VXLX_xml_doc::write_to_file(const WCHAR* path) {
    if (!VXLX_xml_document::root()) throw_error(error_missing);
    if (DWORD error = save_path_or_throw(path)) throw_error(error);
}
