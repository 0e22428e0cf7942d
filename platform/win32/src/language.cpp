// Language ids from the locale name in LANG, and the one locale fact asked for.

#include "win32/language.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "win32/errors.h"

namespace {

// Turns the LANG environment variable into a Windows language id through a fixed table, and
// answers one locale question, the order of the short date, from that id. The id calls share one
// lookup and keep no result, so a changed LANG shows on the next call. A name the table cannot
// place becomes US English.
struct Locale {
    const char* name;  // language_COUNTRY
    LANGID id;
};

// Where a language is named without a country, its first row here wins.
constexpr Locale kLocales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"fr_FR", 0x040C},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"it_IT", 0x0410}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"sv_SE", 0x041D}, {"da_DK", 0x0406},
    {"nb_NO", 0x0414}, {"fi_FI", 0x040B}, {"pl_PL", 0x0415}, {"cs_CZ", 0x0405},
    {"hu_HU", 0x040E}, {"ru_RU", 0x0419}, {"tr_TR", 0x041F}, {"el_GR", 0x0408},
    {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404},
    {"he_IL", 0x040D}, {"ar_SA", 0x0401},
};

constexpr LANGID kDefault = 0x0409;

LANGID from_lang() {
    const char* env = std::getenv("LANG");
    if (!env) return kDefault;
    std::string_view name(env);
    // Drops encoding and modifier: de_DE.UTF-8 and de_DE@euro both become de_DE. With neither, the
    // search gives npos and the whole name stays.
    name = name.substr(0, name.find_first_of(".@"));
    for (const Locale& l : kLocales)
        if (name == l.name) return l.id;
    const std::string_view language = name.substr(0, name.find('_'));
    // The length test keeps a three-letter language from matching by its first two letters. de_LU
    // gets the first de row, 0x0407; C and POSIX match nothing.
    for (const Locale& l : kLocales)
        if (language.size() == 2 && std::string_view(l.name, 2) == language) return l.id;
    return kDefault;
}

}  // namespace

LANGID GetUserDefaultLangID() { return from_lang(); }
LANGID GetSystemDefaultLangID() { return from_lang(); }
LANGID GetUserDefaultUILanguage() { return from_lang(); }
LANGID GetSystemDefaultUILanguage() { return from_lang(); }

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    if (locale != LOCALE_USER_DEFAULT || size < 0 || (size > 0 && !data))
        return SetLastError(ERROR_INVALID_PARAMETER), 0;
    if (type != LOCALE_ILDATE) return SetLastError(ERROR_INVALID_FLAGS), 0;
    const LANGID language = GetUserDefaultLangID();
    WCHAR order = u'1';
    // The primary id is the low ten bits, so 0x0804 and 0x0404 both give 0x04, year first.
    switch (PRIMARYLANGID(language)) {
    case 0x04: case 0x11: case 0x12: case 0x0E: order = u'2'; break;  // zh, ja, ko, hu
    default:
        // US English and Filipino English write the month first.
        if (language == 0x0409 || language == 0x3409) order = u'0';
    }
    // A zero size asks for the length needed: one digit and its terminator.
    if (size == 0) return 2;
    if (size < 2) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    data[0] = order;
    data[1] = 0;
    return 2;
}
