// Internal codes to host result codes and texts, and the code table. The
// table's rows are listed as ranges of low parts per family; the row at
// position n (in code order) answers 0x86510001 + n.

#include "ob_error.h"

#include <algorithm>
#include <array>

#include "application_context.h"
#include "error_event.h"
#include "util/trace_scope.h"
#include "win32/format.h"
#include "win32/text.h"

namespace {

// Turns an internal error code into what the host is given: a result code and a text. The host
// code comes from the code's position in a table that is expanded from ranges and checked at
// compile time. The constructor asks the application context for a description, builds the text,
// maps the code and, unless the code is quiet or means not activated, reports the text as an error
// event. A failure to get the description only shortens the text.
constexpr std::uint32_t first_host_code = 0x86510001;

struct CodeRange {
    std::uint32_t first, last;  // whole codes, both included
};

// The family is the high half of the code: range(0x5C00, 0x8, 0xA) covers 0x5C000008 to
// 0x5C00000A, three rows.
constexpr CodeRange range(std::uint32_t family, std::uint32_t first, std::uint32_t last) {
    return {family << 16 | first, family << 16 | last};
}
constexpr CodeRange one(std::uint32_t family, std::uint32_t low) { return range(family, low, low); }

// In code order.
constexpr CodeRange code_ranges[] = {
    one(0x0000, 0x9), range(0x0000, 0x19, 0x1A),
    range(0x1C00, 0x1, 0x8),
    range(0x5501, 0x0, 0xA),
    one(0x5502, 0x0),
    one(0x5C00, 0x0), one(0x5C00, 0x5), range(0x5C00, 0x8, 0xA), range(0x5C00, 0xC, 0x1D),
    range(0x5C02, 0x0, 0x9),
    range(0xA100, 0x0, 0x7),
    range(0xC400, 0x0, 0x2),
    one(0xC401, 0x0),
    range(0xDB00, 0x0, 0x22),
    range(0xDB01, 0x0, 0x8), range(0xDB01, 0xF, 0x13), range(0xDB01, 0x15, 0x17),
    range(0xDB02, 0x0, 0x6),
    range(0xE000, 0x0, 0x2),
    range(0xE001, 0x0, 0x7), range(0xE001, 0x10, 0x17), range(0xE001, 0x20, 0x28),
    one(0xE001, 0x30), range(0xE001, 0x40, 0x46), range(0xE001, 0x8000, 0x8002),
    range(0xE002, 0x0, 0x21),
    range(0xE003, 0x1, 0xE),
    range(0xE004, 0x1, 0xC),
    range(0xE005, 0x1, 0x8), range(0xE005, 0xA, 0x1D), range(0xE005, 0x20, 0x28),
    range(0xE005, 0x30, 0x38), range(0xE005, 0x40, 0x4A), range(0xE005, 0x60, 0x6A),
    range(0xE006, 0x1, 0x5),
    range(0xE007, 0x1, 0x10),
    range(0xE008, 0x1, 0x3),
    range(0xE010, 0x1, 0x2),
    range(0xE011, 0x1, 0x6),
    range(0xE012, 0x1, 0x4),
    range(0xE013, 0x2, 0x10),
    range(0xE014, 0x1, 0xA),
    range(0xE015, 0x1, 0x6),
    one(0xE016, 0x1),
    range(0xE080, 0x1, 0x13), range(0xE080, 0x15, 0x1B), range(0xE080, 0x1D, 0x23),
    one(0xE080, 0x25), one(0xE080, 0x27), range(0xE080, 0x29, 0x2B), one(0xE080, 0x30),
    range(0xE081, 0x1, 0xA),
};

constexpr std::size_t row_count() {
    std::size_t count = 0;
    // Both ends belong to the range, hence the + 1; a single code counts as one row.
    for (const CodeRange& r : code_ranges) count += r.last - r.first + 1;
    return count;
}

// Host codes are positions, so adding or removing a code shifts the host code of every later row.
// The assertion makes such a change show up as a build error.
constexpr std::size_t table_rows = 411;
static_assert(row_count() == table_rows);

constexpr std::array<std::uint32_t, table_rows> make_table() {
    std::array<std::uint32_t, table_rows> table{};
    std::size_t row = 0;
    for (const CodeRange& r : code_ranges) {
        // A range must not end at 0xFFFFFFFF, where `code` would wrap to 0 and the loop never end.
        for (std::uint32_t code = r.first; code <= r.last; ++code) table[row++] = code;
    }
    return table;
}

constexpr std::array<std::uint32_t, table_rows> code_table = make_table();
// The binary search in host_code_of needs ascending order, and a repeated code would push all
// later host codes up by one.
static_assert(std::is_sorted(code_table.begin(), code_table.end()) &&
              std::adjacent_find(code_table.begin(), code_table.end()) == code_table.end());

// Returns 0 for a code that is not in the table; no row can give 0, since the host codes start at
// 0x86510001.
constexpr std::uint32_t host_code_of(std::uint32_t code) {
    const auto row = std::lower_bound(code_table.begin(), code_table.end(), code);
    // lower_bound stops at the first row not below `code`, which may be a different code: 5 lands
    // on the row of 9 and is refused here.
    if (row == code_table.end() || *row != code) return 0;
    return first_host_code + static_cast<std::uint32_t>(row - code_table.begin());
}

static_assert(host_code_of(0x00000009) == 0x86510001);
// The third row, after 0x9 and 0x19, so the first host code plus 2.
static_assert(host_code_of(0x0000001A) == 0x86510003);
static_assert(host_code_of(0xE0000000) == 0x86510080);
static_assert(host_code_of(0xE0000001) == 0x86510081);
static_assert(host_code_of(0xE0800003) == 0x8651016D);
static_assert(host_code_of(0xE0800007) == 0x86510171);
static_assert(host_code_of(0xE0800011) == 0x8651017B);
static_assert(host_code_of(0xE0800027) == 0x8651018D);
// One above the host code of 0xE0800027, because 0xE0800028 has no row: gaps in the codes leave no
// gap in the host codes.
static_assert(host_code_of(0xE0800029) == 0x8651018E);
static_assert(host_code_of(0xE0800030) == 0x86510191);
static_assert(host_code_of(0xE081000A) == 0x8651019B);
static_assert(host_code_of(0xE0800026) == 0 && host_code_of(0x80070057) == 0 &&
              host_code_of(5) == 0);

// The context's description of `code`; empty when there is none or the
// context cannot be had.
void describe(std::uint32_t code, WCHAR (&text)[VXLX_OB_ERROR_TEXT_CHARS]) noexcept {
    // Emptied first, so a call that writes nothing reads as no description.
    text[0] = u'\0';
    try {
        VXTOK_host& host = VXLX_application_context::instance();
        host.get_error_description(code, text, VXLX_OB_ERROR_TEXT_CHARS);
    } catch (...) {
        // Drops whatever was written before the throw. Nothing may leave this function: it is
        // noexcept, and an escaping exception would end the process.
        text[0] = u'\0';
    }
    text[VXLX_OB_ERROR_TEXT_CHARS - 1] = u'\0';
}

}  // namespace

std::uint32_t VXLX_ob_error::map_code(std::uint32_t code) { return host_code_of(code); }

// Code 0 is no error: it sets neither text nor host code and reports no event. A quiet code skips
// only the event and still gets its text and host code.
VXLX_ob_error::VXLX_ob_error(std::uint32_t code, std::span<const std::uint32_t> quiet_codes) {
    VXLX_trace_scope scope("VXLX_ob_error::VXLX_ob_error");
    if (code == 0) return;

    // The description is an argument, never a format; the whole is cut to the
    // text's room.
    WCHAR description[VXLX_OB_ERROR_TEXT_CHARS];
    describe(code, description);
    WCHAR text[VXLX_OB_ERROR_TEXT_CHARS] = {};
    // Without a description the text ends after the number: 0xE0000001 gives "KRD error code:
    // e0000001", with no dangling "::".
    if (description[0] != u'\0')
        win32::format_to(std::span<WCHAR>(text), u"KRD error code: %x :: %s", code, description);
    else
        win32::format_to(std::span<WCHAR>(text), u"KRD error code: %x", code);
    text_ = text;

    host_code_ = map_code(code);
    if (host_code_ == 0) host_code_ = VXLX_HOST_CODE_UNKNOWN;
    // Comes after the mapping because it replaces whatever the table gave. This code is traced but
    // never becomes an error event, whether or not it is among the quiet ones.
    if (code == VXLX_ERROR_NOT_ACTIVATED) {
        host_code_ = VXLX_HOST_CODE_NOT_ACTIVATED;
        scope.print("KRD is not activated :::: Ignoring command received from OBHost");
    } else if (std::find(quiet_codes.begin(), quiet_codes.end(), code) == quiet_codes.end()) {
        report_error_event(text_.c_str(), code);
    }
    scope.print("OBERRORSTRING: %S, %x", text_.c_str(), code);
}
