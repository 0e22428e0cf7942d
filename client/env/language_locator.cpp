// The language folder below a languages folder.

#include "vxlx/language_locator.h"

#include "env/module_folder.h"
#include "util/directory.h"
#include "win32/language.h"

namespace {

// Works out one folder in the constructor, so that folder() later returns a stored string without
// touching the disk. The public constructors and in_languages_folder() all hand a languages folder
// to the private constructor, which makes each candidate name with hex4().
std::u16string hex4(unsigned value) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text(4, u'0');
    for (int i = 3; i >= 0; --i, value >>= 4) text[i] = digits[value & 0xF];
    return text;
}

}  // namespace

VXLX_language_locator::VXLX_language_locator(HMODULE module)
    : VXLX_language_locator(module_folder(module)) {}

VXLX_language_locator::VXLX_language_locator(const std::u16string& module_folder)
    : VXLX_language_locator(Languages{}, module_folder + u"\\VxTokens\\Languages") {}

VXLX_language_locator VXLX_language_locator::in_languages_folder(
    const std::u16string& languages_folder) {
    return VXLX_language_locator(Languages{}, languages_folder);
}

VXLX_language_locator::VXLX_language_locator(Languages, const std::u16string& languages_folder)
    : folder_(languages_folder) {
    const LANGID language = GetUserDefaultUILanguage();
    // For 0x0407 the candidates end in 0407 and then 0007. The first one that exists wins;
    // otherwise folder_ keeps its starting value.
    for (const unsigned id : {unsigned(language), unsigned(language & 0xFF)}) {
        const std::u16string candidate = folder_ + u"\\" + hex4(id);
        if (directory_exists(candidate.c_str())) {
            folder_ = candidate;
            return;
        }
    }
}
