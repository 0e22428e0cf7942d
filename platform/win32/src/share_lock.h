#pragma once
// Share modes between every open of a real file, in this process or any
// other. Each open takes shared OFD locks on reserved bytes far past any
// real data: one byte per kind of access it holds (read, write, delete) and
// one per kind it refuses to share. A newcomer conflicts when a holder
// refuses one of its kinds, or holds a kind the newcomer refuses. Check and
// take happen under an exclusive flock on the file, so two newcomers cannot
// both pass. The kernel drops both kinds of lock when the last descriptor of
// the open closes or its process dies, so a killed holder frees the file.

#include "win32/types.h"

namespace win32 {

// Does `access` take part in sharing at all (reads, writes or deletes data)?
bool shares_access(DWORD access);

// Checks `access` and `share` against the other opens of the file behind
// `fd` and, if they agree, records this open on fd's open file description
// (fd must be open for reading). Returns ERROR_SUCCESS,
// ERROR_SHARING_VIOLATION, or the mapped errno of a failed lock call.
DWORD acquire_share(int fd, DWORD access, DWORD share);

}  // namespace win32
