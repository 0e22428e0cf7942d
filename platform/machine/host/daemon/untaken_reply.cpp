// The kernel log's line for a connection closed on a reply not taken.

#include "untaken_reply.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "nt/debug.h"

namespace machine {

// Polls the socket to tell a slow peer from a vanished one, then logs the slow one with the
// time-out read back from the socket.
void say_untaken_reply(const UnixSocket& connection) {
    pollfd peer_end{connection.fd(), POLLOUT, 0};
    // The zero time-out only looks, never waits; poll reports POLLHUP and POLLERR unasked.
    if (::poll(&peer_end, 1, 0) < 0 || (peer_end.revents & (POLLHUP | POLLERR))) return;
    const auto peer = peer_credentials(connection.fd());
    timeval bound{};
    socklen_t size = sizeof bound;
    ::getsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, &size);
    // Whole seconds only: a bound of 1.5 s prints as 1.
    DbgPrint("kernel.sock: pid %u (uid %u) did not take its reply within %ld s: its connection is closed, "
             "and its handles with it\n",
             peer ? peer->pid : 0u, peer ? peer->uid : 0u, static_cast<long>(bound.tv_sec));
}

}  // namespace machine
