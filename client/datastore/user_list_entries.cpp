// Building the machine's user list: parsing stored entries within their
// bounds and putting the newest entry of a token type first.

#include "datastore/user_list_entries.h"

#include "datastore/object_folder.h"
#include "vxlx/machine_object.h"
#include "win32/text.h"

#include <cstring>

namespace datastore {

namespace {

// Returns 0 to 15, or -1 for a unit that is no hex digit. Callers test the sign before using the
// value as a digit.
int hex_value(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
    return -1;
}

// "%x": leading blanks, an optional "0x", then hex digits (at least one).
std::optional<DWORD> scan_hex(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    // The prefix is skipped only when a hex digit follows it. For "0xZ" the scan stays on the 0
    // and returns 0, having stopped at the x.
    if (text.size() - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
        hex_value(text[i + 2]) >= 0) {
        i += 2;
    }
    if (i >= text.size() || hex_value(text[i]) < 0) return std::nullopt;
    // Further digits push the high ones out, so "123456789" gives 0x23456789. Text after the last
    // digit is ignored.
    DWORD value = 0;
    for (; i < text.size() && hex_value(text[i]) >= 0; ++i) {
        value = (value << 4) | DWORD(hex_value(text[i]));
    }
    return value;
}

// Five stored bytes give two units: the odd byte is dropped and the second unit becomes NUL, even
// if it held a character. That NUL lets add_user_list_entry find an end for each entry.
std::u16string stored_units(const void* stored, std::size_t size) {
    std::u16string units(size / sizeof(char16_t), u'\0');
    if (!units.empty()) std::memcpy(units.data(), stored, units.size() * sizeof(char16_t));
    if (!units.empty()) units.back() = 0;
    return units;
}

}  // namespace

// Walks the pairs between bars. The first TokenType pair decides: if its value is unreadable the
// result is none, and later pairs are not tried.
std::optional<DWORD> entry_token_type(std::u16string_view entry) {
    const std::u16string_view wanted(VXDS_USER_LIST_TOKEN_TYPE);
    while (!entry.empty()) {
        const std::size_t bar = entry.find(u'|');
        const std::u16string_view pair = entry.substr(0, bar);
        const std::size_t equals = pair.find(u'=');
        if (equals != std::u16string_view::npos &&
            win32::equals_ignore_case(pair.substr(0, equals), wanted)) {
            return scan_hex(pair.substr(equals + 1));
        }
        if (bar == std::u16string_view::npos) break;
        entry.remove_prefix(bar + 1);
    }
    return std::nullopt;
}

std::u16string add_user_list_entry(const void* stored, std::size_t size, DWORD token_type,
                                   DWORD user_id, std::u16string_view name) {
    std::u16string list = std::u16string(VXDS_USER_LIST_TOKEN_TYPE) + u"=" + hex8(token_type) +
                          u"|" + VXDS_USER_LIST_USER_ID + u"=" + hex8(user_id) + u"|" +
                          VXDS_USER_LIST_USER_NAME + u"=";
    list.append(name);
    list.push_back(0);
    const std::u16string units = stored_units(stored, size);
    std::u16string_view rest(units);
    // An empty entry is the closing NUL, so units stored behind it are not carried over.
    while (!rest.empty() && rest.front() != 0) {
        const std::size_t end = rest.find(u'\0');  // the last unit is NUL
        const std::u16string_view entry = rest.substr(0, end);
        // An empty optional differs from every DWORD, so an entry without a readable type passes
        // this test and is kept.
        if (entry_token_type(entry) != token_type) {
            list.append(entry);
            list.push_back(0);
        }
        rest.remove_prefix(end + 1);
    }
    list.push_back(0);
    return list;
}

}  // namespace datastore
