#pragma once
// The personal details page's checks of a date of birth, a US zip code and
// a UK postcode, apart from the page: each answers the string id of its
// message, or 0 when the value passes.

#include <string>
#include <string_view>

#include "win32/types.h"

struct VXLX_calendar_date {
    int year = 0, month = 0, day = 0;
};

// A date of birth against today: the year within the last 120 years, a
// month and a day that exist (Gregorian leap years), not after today, and
// a sixteenth birthday reached by today.
UINT VXLX_check_date_of_birth(const VXLX_calendar_date& born, const VXLX_calendar_date& today);
// "%04d-%02d-%02d".
std::u16string VXLX_date_of_birth_text(const VXLX_calendar_date& born);

// Only for the United States and its outlying islands: 5 or 10 characters,
// digits but for one "-" or blank at the sixth position.
UINT VXLX_check_zip(std::u16string_view country, std::u16string_view zip);
// Only for the United Kingdom and its parts: `postcode` is turned to upper
// case (and stays so), then needs an outward part of 2 to 4 characters, an
// optional single blank, and an inward part of a digit and two letters,
// starting with a letter.
UINT VXLX_check_postcode(std::u16string_view country, std::u16string& postcode);
