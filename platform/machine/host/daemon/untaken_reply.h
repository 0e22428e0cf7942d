#pragma once
// A reply its peer did not take within the connection's send time-out costs
// the peer its connection, and the peer sees only the end of it (a process
// stopped meanwhile finds it gone when it goes on): the host's log says why.

#include "machine/unix_socket.h"

namespace machine {

// After a reply's send on `connection` failed: a line in the kernel's log
// naming the peer and the bound, unless the peer had gone (then it was no
// one's to take).
void say_untaken_reply(const UnixSocket& connection);

}  // namespace machine
