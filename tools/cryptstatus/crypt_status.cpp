// Formatting the crypt slots.

#include "crypt_status.h"

#include <cstdio>

namespace cryptstatus {

bool names_a_drive(const VXDRV_crypt_progress& p) { return p.drive_letter != 0 && p.drive_letter != idle_letter; }

bool is_done(const VXDRV_crypt_progress& p) { return names_a_drive(p) && p.percent >= 100; }

bool has_ended(const VXDRV_crypt_progress& seen, const VXDRV_crypt_drive_states& states) {
    if (!names_a_drive(seen) || seen.drive_letter < 'A' || seen.drive_letter > 'Z') return false;
    const unsigned index = seen.drive_letter - 'A';
    const std::uint8_t end_state = seen.encrypt ? 0xC0 : 0x80;
    for (const std::uint8_t b : states) {
        if (b == 0) break;
        if ((b & 0x1F) == index) return (b & 0xE0) == end_state;
    }
    return false;
}

std::string progress_line(const VXDRV_crypt_progress& p) {
    if (!names_a_drive(p)) return "no conversion";
    char line[96];
    const char letter = p.drive_letter >= 'A' && p.drive_letter <= 'Z' ? char(p.drive_letter) : '?';
    const char* direction = p.encrypt ? "encrypting" : "decrypting";
    if (is_done(p)) std::snprintf(line, sizeof line, "%c: %s 100 %%  done", letter, direction);
    else
        std::snprintf(line, sizeof line, "%c: %s %3u %%  about %u s left", letter, direction, unsigned(p.percent),
                      unsigned(p.seconds_left));
    return line;
}

std::string states_line(const VXDRV_crypt_drive_states& states) {
    std::string line = "drive states:";
    bool any = false;
    for (const std::uint8_t b : states) {
        if (b == 0) break;
        char item[16];
        std::snprintf(item, sizeof item, "%s %c: %u", any ? "," : "", char('A' + (b & 0x1F)), unsigned(b >> 5));
        line += item;
        any = true;
    }
    return any ? line : line + " none";
}

}  // namespace cryptstatus
