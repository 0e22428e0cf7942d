// The built-in English texts of the console.

#include "console_strings.h"

#include <algorithm>
#include <iterator>

namespace {

struct console_text {
    UINT id;
    const char16_t* text;
};

constexpr console_text texts[] = {
    {VXLX_IDS_ENCRYPTING, u"Encrypting"},
    {VXLX_IDS_DECRYPTING, u"Decrypting"},
    {4079, u"%s\tAbout %d hour %d minutes remaining"},
    {4080, u"%s\tAbout %d hour %d minute remaining"},
    {4082, u"%s\tAbout %d minutes %d seconds remaining"},
    {4083, u"%s\tAbout %d minute %d seconds remaining"},
    {4084, u"%s\tAbout %d minute %d second remaining"},
    {4085, u"%s\tAbout %d minutes %d second remaining"},
    {4086, u"%s\tAbout %d seconds remaining"},
    {4087, u"%s\tAbout %d second remaining"},
    {4088, u"%s\tAbout %d hour remaining"},
    {4089, u"%s\tOver %d hours remaining"},
    {4090, u"%s\tAbout %d minute remaining"},
    {4091, u"%s\tAbout %d minutes remaining"},
};

}  // namespace

std::u16string VXLX_console_string(UINT id) {
    const auto found = std::find_if(std::begin(texts), std::end(texts),
                                    [id](const console_text& t) { return t.id == id; });
    return found == std::end(texts) ? std::u16string() : std::u16string(found->text);
}
