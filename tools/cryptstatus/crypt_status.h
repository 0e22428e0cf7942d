#pragma once
// What the driver's two crypt slots say, as lines a person reads: slot 1
// (the conversion in progress) and slot 2 (the state of each drive).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vaultrix/driver_records.h"

namespace cryptstatus {

// The letter the service's crypt worker publishes while no drive converts.
inline constexpr std::uint8_t idle_letter = 0xFF;

// "C: encrypting  41 %  about 13 s left", "C: encrypting 100 %  done", or
// "no conversion" for an empty slot or an idle worker.
std::string progress_line(const VXDRV_crypt_progress& progress);

// A drive's conversion, not an empty slot or the idle worker.
bool names_a_drive(const VXDRV_crypt_progress& progress);

// A drive's conversion at 100 %.
bool is_done(const VXDRV_crypt_progress& progress);

// What a follower has read of the slots, to tell the end of a conversion
// whose 100 % it did not see: the worker publishes its idle state as soon as
// a conversion ends, so a reader that comes a moment late finds the end in
// the drive states only. A conversion was seen running when the progress
// named its drive or the states showed the drive part-way (first tenth or
// partly encrypted); it has ended when its drive shows the end state of its
// direction (fully encrypted after an encryption, not encrypted after a
// decryption; for a drive seen only part-way, whichever comes).
class ConversionWatch {
public:
    // Takes one reading of both slots.
    void see(const VXDRV_crypt_progress& progress, const VXDRV_crypt_drive_states& states);
    // The 100 % progress of a conversion seen running that `states` shows
    // ended, if any.
    std::optional<VXDRV_crypt_progress> ended(const VXDRV_crypt_drive_states& states) const;

private:
    std::optional<VXDRV_crypt_progress> running_;  // the last progress that named a drive
    std::array<bool, 26> part_way_{};              // by letter index
};

// "drive states: C: 2, D: 0" (the state is the high 3 bits of each byte,
// the letter its low 5), or "drive states: none".
std::string states_line(const VXDRV_crypt_drive_states& states);

// While the machine's disk is full a conversion cannot write and stops
// part-way until it has room: "C: paused: the machine's disk is full" for
// the first drive part-way (partly encrypted, or in its first tenth, where a
// conversion of the first tenth alone also ends) when no conversion runs,
// else empty.
std::string paused_line(const VXDRV_crypt_progress& progress, const VXDRV_crypt_drive_states& states);

// The one line of a machine that waits at pre-boot, whose system drive
// (`system_drive`, "C:") opens only after the logon there.
std::string preboot_wait_line(const std::string& system_drive);

}  // namespace cryptstatus
