// The fixed locale behind the password character classes. It is made once
// and kept for the life of the process; should C.UTF-8 be missing, the "C"
// locale (ASCII classes) stands in so that the rules still decide alike.

#include "datastore/tok_config_chars.h"

#include <locale.h>
#include <wctype.h>

namespace vxlx::policy {
namespace {

locale_t fixed_locale() {
    static const locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) {
            made = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        }
        return made;
    }();
    return locale;
}

bool is_surrogate(WCHAR unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

template <int (*Test)(wint_t, locale_t)>
bool classify(WCHAR unit) {
    if (is_surrogate(unit)) return false;
    const locale_t locale = fixed_locale();
    if (locale == static_cast<locale_t>(0)) return false;
    return Test(static_cast<wint_t>(unit), locale) != 0;
}

}  // namespace

bool is_letter(WCHAR unit) { return classify<iswalpha_l>(unit); }
bool is_upper(WCHAR unit) { return classify<iswupper_l>(unit); }
bool is_lower(WCHAR unit) { return classify<iswlower_l>(unit); }
bool is_digit(WCHAR unit) { return classify<iswdigit_l>(unit); }
bool is_punctuation(WCHAR unit) { return classify<iswpunct_l>(unit); }

}  // namespace vxlx::policy
