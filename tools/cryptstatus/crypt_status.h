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

// A drive's conversion at 100 %.
bool is_done(const VXDRV_crypt_progress& progress);

// "drive states: C: 2, D: 0" (the state is the high 3 bits of each byte,
// the letter its low 5), or "drive states: none".
std::string states_line(const VXDRV_crypt_drive_states& states);

}  // namespace cryptstatus
