// The personal details checks.

#include "online/details_checks.h"

#include <algorithm>
#include <array>

#include "online/online_ids.h"
#include "win32/format.h"

namespace {

// Checks a person's birth date, ZIP code and postcode, answering 0 for an accepted value or the
// string id of the first rule it breaks. The checks share no state and today's date is passed in,
// so the same input gives the same answer. The two postal checks apply only to the countries in
// their own list, matched exactly; any other country gets 0 with its code unexamined.
constexpr int kOldestAge = 120;
constexpr int kYoungestAge = 16;

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to be 1 to 12, as any other value would fall to the default and
// count 31 days.
int days_in_month(int year, int month) {
    switch (month) {
        case 2:
            return leap_year(year) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

// `date` comes after the month and day of `today` in their year.
bool later_in_year(const VXLX_calendar_date& date, const VXLX_calendar_date& today) {
    return date.month > today.month || (date.month == today.month && date.day > today.day);
}

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool letter(char16_t c) { return c >= u'A' && c <= u'Z'; }

template <std::size_t N>
bool one_of(std::u16string_view country, const std::array<std::u16string_view, N>& names) {
    return std::find(names.begin(), names.end(), country) != names.end();
}

constexpr std::array<std::u16string_view, 3> kZipCountries = {
    u"United States", u"USA", u"United States Minor Outlying Islands"};
constexpr std::array<std::u16string_view, 7> kPostcodeCountries = {
    u"England",  u"Great Britain",  u"Ireland", u"Northern Ireland",
    u"Scotland", u"United Kingdom", u"Wales"};

}  // namespace

UINT VXLX_check_date_of_birth(const VXLX_calendar_date& born, const VXLX_calendar_date& today) {
    if (born.year < today.year - kOldestAge || born.year > today.year)
        return VXLX_IDS_INVALID_YEAR;
    if (born.month < 1 || born.month > 12) return VXLX_IDS_INVALID_MONTH;
    if (born.day < 1 || born.day > days_in_month(born.year, born.month))
        return VXLX_IDS_INVALID_DATE;
    if (born.year == today.year && later_in_year(born, today)) return VXLX_IDS_DOB_IN_FUTURE;
    const int sixteenth = born.year + kYoungestAge;
    // Someone born 2008-06-15 is refused on 2024-06-14 and accepted from 2024-06-15, the birthday
    // itself.
    if (sixteenth > today.year || (sixteenth == today.year && later_in_year(born, today)))
        return VXLX_IDS_UNDER_16;
    return 0;
}

std::u16string VXLX_date_of_birth_text(const VXLX_calendar_date& born) {
    return win32::format_wide(u"%04d-%02d-%02d", born.year, born.month, born.day);
}

UINT VXLX_check_zip(std::u16string_view country, std::u16string_view zip) {
    if (!one_of(country, kZipCountries)) return 0;
    if (zip.size() != 5 && zip.size() != 10) return VXLX_IDS_INVALID_ZIP;
    for (std::size_t i = 0; i < zip.size(); ++i) {
        // Index 5 exists only in the ten-character form, so 12345-6789 passes and 1234-56789 does
        // not.
        const bool separator_place = i == 5;
        if (!digit(zip[i]) && !(separator_place && (zip[i] == u'-' || zip[i] == u' ')))
            return VXLX_IDS_INVALID_ZIP;
    }
    return 0;
}

UINT VXLX_check_postcode(std::u16string_view country, std::u16string& postcode) {
    if (!one_of(country, kPostcodeCountries)) return 0;
    // letter() below accepts capitals only, so this comes first; the caller's string stays changed
    // even when the code is refused.
    for (char16_t& c : postcode)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    const std::size_t n = postcode.size();
    const std::size_t space = postcode.find(u' ');
    bool length_fits = false;
    if (space == std::u16string::npos) {
        length_fits = n >= 5 && n <= 7;
    } else if (space >= 2 && space <= 4) {
        // M1 1AA has its space at 2 and 6 characters, SW1A 1AA at 4 and 8.
        length_fits = n == space + 4;  // the inward part's 3 characters follow
    }
    // The length is tested first: a fitting one means at least 5 characters, so n - 3 and index 0
    // stay inside the text.
    if (!length_fits || !digit(postcode[n - 3]) || !letter(postcode[n - 2]) ||
        !letter(postcode[n - 1]) || !letter(postcode[0]))
        return VXLX_IDS_INVALID_POSTCODE;
    return 0;
}
