#pragma once
// What a kernel host request does to what the host keeps, for a client whose
// connection the host dropped: which requests may go again after they ran,
// and which leave the handle holding more than its open did.

#include <cstdint>

namespace machine {

// Run twice, the request answers alike and changes nothing: a read at an
// offset, a query, a registry read, a flush, a listing from its start.
bool only_reads(std::uint16_t op, std::uint32_t code);

// After it, the host holds more for the handle than the open made (a lock,
// a listing's place, a new name, a delete at close, what a driver keeps):
// an open made again would not have it.
bool leaves_handle_state(std::uint16_t op);

}  // namespace machine
