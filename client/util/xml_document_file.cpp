// Loading and saving XML documents through files. Placeholder until the
// platform's file functions are available: every file operation fails.

#include "vxlx/xml_document.h"

#include "util/xml_text.h"
#include "win32/errors.h"

using namespace vxlx::xml;

bool VXLX_xml_document::load_file_name(const WCHAR* path) { return load_path_or_throw(path) == 0; }
bool VXLX_xml_document::load_file(HANDLE file) { return load_file_or_throw(file) == 0; }
bool VXLX_xml_document::save_file_name(const WCHAR* path) { return save_path_or_throw(path) == 0; }
bool VXLX_xml_document::save_file(HANDLE file) { return save_file_or_throw(file) == 0; }
DWORD VXLX_xml_document::load_path_or_throw(const WCHAR*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD VXLX_xml_document::load_file_or_throw(HANDLE) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD VXLX_xml_document::save_path_or_throw(const WCHAR*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD VXLX_xml_document::save_file_or_throw(HANDLE) { return ERROR_CALL_NOT_IMPLEMENTED; }
