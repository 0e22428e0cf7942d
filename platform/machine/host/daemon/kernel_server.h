#pragma once
// The data socket's conversations: one connection's frames, executed by a
// KernelSession whose caller is the connection's SO_PEERCRED identity.
// A bad header or a length over the cap closes the connection, and so does
// a request that does not arrive whole within the connection's receive
// time-out of its first byte, or a reply not taken within its send time-out;
// anything else gets a reply and the connection goes on. An ordinary user's
// requests hold at most a bound of bytes at once (those that exist for them:
// payloads, the room answers are made in, answers not yet taken); a request
// that does not fit waits its turn within its bound, and is answered
// STATUS_QUOTA_EXCEEDED only when no room came by then.

#include "machine/kernel_frame.h"
#include "machine/kernel_session.h"
#include "machine/unix_socket.h"
#include "socket_server.h"

namespace machine {

// The conversation of a new data-socket connection (SocketServer::Begin);
// null when its peer cannot be learnt.
std::unique_ptr<Conversation> begin_kernel_connection(const UnixSocket& connection);

// Tells a connection over its user's bound why it is closed: a refusal
// reply (STATUS_QUOTA_EXCEEDED) before any request.
void refuse_kernel_connection(const UnixSocket& connection);

// Executes one well-formed request; the reply's bytes follow in `data`.
ReplyHeader execute_request(KernelSession& session, const RequestHeader& header,
                            std::span<const std::byte> payload, std::vector<std::byte>& data);

}  // namespace machine
