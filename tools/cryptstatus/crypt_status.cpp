// Formatting the crypt slots.

#include "crypt_status.h"

#include <cstdio>

namespace cryptstatus {

// Turns the two crypt slots into text and works out from successive readings when a conversion has
// ended. A zero byte ends the list of drive states wherever it is read. ConversionWatch collects
// readings through see(), and ended() tests a later set of states against them, giving a 100 %
// record that progress_line prints as done.
bool names_a_drive(const VXDRV_crypt_progress& p) { return p.drive_letter != 0 && p.drive_letter != idle_letter; }

bool is_done(const VXDRV_crypt_progress& p) { return names_a_drive(p) && p.percent >= 100; }

namespace {

// These stay in the byte's high 3 bits, to compare with b & 0xE0 unshifted; states_line shifts
// them down, so partly prints as 7.
constexpr std::uint8_t not_encrypted = 0x80, fully_encrypted = 0xC0, first_tenth = 0xA0, partly = 0xE0;

// The state of the drive with the letter index, 0 when the states do not name it.
std::uint8_t state_of(const VXDRV_crypt_drive_states& states, unsigned index) {
    for (const std::uint8_t b : states) {
        if (b == 0) break;
        if ((b & 0x1F) == index) return b & 0xE0;
    }
    // 0 equals neither end state, so a drive that is not listed never counts as ended.
    return 0;
}

VXDRV_crypt_progress done_of(std::uint8_t letter, bool encrypt) {
    VXDRV_crypt_progress done{};
    done.drive_letter = letter;
    done.encrypt = encrypt ? 1 : 0;
    done.percent = 100;
    return done;
}

}  // namespace

void ConversionWatch::see(const VXDRV_crypt_progress& progress, const VXDRV_crypt_drive_states& states) {
    // An idle or empty reading leaves running_ alone, so the last conversion is still known after
    // the worker goes idle.
    if (names_a_drive(progress)) running_ = progress;
    for (const std::uint8_t b : states) {
        if (b == 0) break;
        const std::uint8_t state = b & 0xE0;
        // Five bits reach 31 but the array has 26 entries, hence the range check before indexing.
        if ((b & 0x1F) < part_way_.size() && (state == first_tenth || state == partly)) part_way_[b & 0x1F] = true;
    }
}

std::optional<VXDRV_crypt_progress> ConversionWatch::ended(const VXDRV_crypt_drive_states& states) const {
    // A drive named by the progress takes precedence: while it has not ended, part-way flags of
    // other drives are not consulted. The letter check keeps the index within 0 to 25.
    if (running_ && running_->drive_letter >= 'A' && running_->drive_letter <= 'Z') {
        const std::uint8_t end = running_->encrypt ? fully_encrypted : not_encrypted;
        if (state_of(states, running_->drive_letter - 'A') == end) return done_of(running_->drive_letter, running_->encrypt);
        return std::nullopt;
    }
    for (unsigned index = 0; index < part_way_.size(); ++index) {
        if (!part_way_[index]) continue;
        const std::uint8_t state = state_of(states, index);
        // No direction was seen for this drive, so the end state supplies it: 0xC0 gives an
        // encryption, 0x80 a decryption.
        if (state == fully_encrypted || state == not_encrypted)
            return done_of(std::uint8_t('A' + index), state == fully_encrypted);
    }
    return std::nullopt;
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
        // For example 0x42 has low bits 2 and high bits 2, giving "C: 2".
        std::snprintf(item, sizeof item, "%s %c: %u", any ? "," : "", char('A' + (b & 0x1F)), unsigned(b >> 5));
        line += item;
        any = true;
    }
    return any ? line : line + " none";
}

std::string paused_line(const VXDRV_crypt_progress& progress, const VXDRV_crypt_drive_states& states) {
    if (names_a_drive(progress)) return {};
    for (const std::uint8_t b : states) {
        if (b == 0) break;
        // The first match in slot order wins, not the lowest letter.
        if ((b & 0xE0) == partly || (b & 0xE0) == first_tenth) return std::string(1, char('A' + (b & 0x1F))) + ": paused: the machine's disk is full";
    }
    return {};
}

std::string preboot_wait_line(const std::string& system_drive) {
    return system_drive +
           " waits for the pre-boot logon (vxmachine ctl reboot --preboot-user USER --password-stdin)";
}

}  // namespace cryptstatus
