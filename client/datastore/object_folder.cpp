// Object folder names: formatting and the strict parse that keeps stray
// files and odd folders out of the object walk.

#include "datastore/object_folder.h"

namespace datastore {

namespace {

constexpr std::size_t id_digits = 8;

int hex_digit(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
    return -1;
}

}  // namespace

std::u16string hex8(DWORD value) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text(id_digits, u'0');
    for (std::size_t i = id_digits; i-- > 0; value >>= 4) text[i] = digits[value & 0xF];
    return text;
}

DWORD object_id_of(const WIN32_FIND_DATAW& entry) {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return 0;
    DWORD id = 0;
    std::size_t i = 0;
    for (; i < id_digits; ++i) {
        const int digit = hex_digit(entry.cFileName[i]);
        if (digit < 0) return 0;
        id = (id << 4) | DWORD(digit);
    }
    return entry.cFileName[i] == 0 ? id : 0;
}

}  // namespace datastore
