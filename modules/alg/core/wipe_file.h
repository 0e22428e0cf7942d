#pragma once
// Overwriting and deleting a file that held key material: every sector the
// file touches, plus one, is written five times (0xFF, 0x55, 0xAA, noise,
// 0x00) with write-through and no buffering, then the file is deleted.

#include <string_view>

namespace vxalg {

// True when all passes were written in full and the file was deleted. A
// file that cannot be opened for writing is left alone (false); a failed
// write stops the wipe, and the file is still deleted.
bool wipe_file(std::u16string_view path);

}  // namespace vxalg
