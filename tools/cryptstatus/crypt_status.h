#pragma once
// What the driver's two crypt slots say, as lines a person reads: slot 1
// (the conversion in progress) and slot 2 (the state of each drive).

#include <cstdint>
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

// Whether the conversion `seen` (a drive's progress, read earlier) has
// ended: the drive states show the drive fully encrypted after an
// encryption, not encrypted after a decryption. The worker publishes its
// idle state as soon as a conversion ends, so a reader that comes after that
// finds the end in the drive states, not in the progress.
bool has_ended(const VXDRV_crypt_progress& seen, const VXDRV_crypt_drive_states& states);

// "drive states: C: 2, D: 0" (the state is the high 3 bits of each byte,
// the letter its low 5), or "drive states: none".
std::string states_line(const VXDRV_crypt_drive_states& states);

}  // namespace cryptstatus
