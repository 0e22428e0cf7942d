// The banner and hook flags byte of the boot code, from the host's settings.

#include "disk/boot_settings.h"

#include <array>

#include "win32/system.h"

namespace {

// Counted in 16-bit characters with the terminator, so at most 511 characters of a setting are
// kept.
constexpr std::size_t kSettingChars = 512;

std::u16string read_setting(VXTOK_host& host, const WCHAR* section, const WCHAR* key,
                            const WCHAR* fallback) {
    std::array<WCHAR, kSettingChars> value{};
    host.get_setting_string(section, key, fallback, value.data(), DWORD(value.size()));
    // The string constructor below scans for a NUL, so the last element is forced to one however
    // much the host wrote.
    value.back() = 0;
    return std::u16string(value.data());
}

}  // namespace

std::string format_boot_banner(std::string_view text) {
    const char versions[2] = {char('0' + VXLX_BOOT_VERSION_MAJOR),
                              char('0' + VXLX_BOOT_VERSION_MINOR)};
    std::string out;
    out.reserve(text.size());
    int placeholders = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("||")) {
            out += "\n\r";
            // Steps over the second character of the pair; the loop's own increment passes the
            // first. "|||" therefore gives one line break and a single bar.
            ++i;
        } else if (placeholders < 2 && rest.starts_with("%d")) {
            // The limit of two placeholders in the condition also keeps this index inside the
            // array.
            out += versions[placeholders++];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string make_boot_banner(VXTOK_host& host) {
    const std::u16string message =
        read_setting(host, u"Disk", u"Boot.Message", VXLX_DEFAULT_BOOT_MESSAGE);
    std::array<char, VXLX_BOOT_MESSAGE_BYTES> narrow{};
    host.to_narrow(message.c_str(), narrow.data(), DWORD(narrow.size()));
    narrow.back() = 0;
    // Formatting after the cut cannot lengthen the text: "||" becomes two characters and "%d"
    // becomes one. The banner stays within 255 characters.
    return format_boot_banner(narrow.data());
}

std::uint8_t hook_flags_for(unsigned major, unsigned minor, std::u16string_view setting) {
    if (setting.empty()) return major > 5 || (major == 5 && minor > 1) ? 2 : 15;
    // Kept modulo 256 as it goes, so any number of digits is safe and the
    // low byte is that of the whole value.
    std::uint8_t value = 0;
    for (char16_t c : setting) {
        if (c < u'0' || c > u'9') break;
        // The product is computed as int, at most 2559, and then cut to a byte. "258" goes 2, 25,
        // 258 and ends as 2.
        value = std::uint8_t(value * 10 + (c - u'0'));
    }
    return value;
}

std::uint8_t compute_hook_flags(VXTOK_host& host) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // A failed query leaves version 0.0, which gives 15 when there is no setting.
    if (!GetVersionExW(&version)) version = {};
    const std::u16string setting = read_setting(host, u"Boot", u"HookFlags", u"");
    return hook_flags_for(version.dwMajorVersion, version.dwMinorVersion, setting);
}
