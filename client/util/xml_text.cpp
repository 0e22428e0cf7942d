// Character rules of the XML model: a fixed white space set and the
// platform's ordinal case-blind comparison, so that every process reads a
// document the same way whatever its locale.

#include "util/xml_text.h"

#include <new>
#include <string_view>

#include "vxlx/error.h"
#include "win32/text.h"

namespace vxlx::xml {

void throw_error(DWORD code) { VXLX_throw(code); }

bool is_no_memory(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VXLX_error& e) {
        return e.code() == error_no_memory;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_space(WCHAR c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t length_of(const WCHAR* text) {
    return text ? std::u16string_view(text).size() : 0;
}

const WCHAR* escape_of(WCHAR c) {
    switch (c) {
    case u'"': return u"&quot;";
    case u'&': return u"&amp;";
    case u'\'': return u"&#39;";
    case u'<': return u"&lt;";
    case u'>': return u"&gt;";
    default: return nullptr;
    }
}

bool equals_ignore_case(const WCHAR* a, std::size_t a_length, const WCHAR* b,
                        std::size_t b_length) {
    return win32::equals_ignore_case(std::u16string_view(a ? a : u"", a ? a_length : 0),
                                     std::u16string_view(b ? b : u"", b ? b_length : 0));
}

bool equals_ignore_case(const WCHAR* a, const WCHAR* b) {
    return equals_ignore_case(a, length_of(a), b, length_of(b));
}

}  // namespace vxlx::xml
