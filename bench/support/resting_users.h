#pragma once
// Plain users at their bounds on the kernel host's sockets, as hostile local
// users would be: each holds every connection it may (64 on kernel.sock, 16
// on scm.sock), each connection having had one small request answered and
// then resting.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "nt/status.h"
#include "support/child_as_user.h"
#include "win32/scm_frame.h"

namespace bench_support {

inline constexpr std::size_t kernel_sock_bound = 64, scm_sock_bound = 16;

// One request the host answers: a control of no handle on kernel.sock,
// OPEN_MANAGER on scm.sock.
inline bool answered(bool kernel, const machine::UnixSocket& c) {
    namespace scm = win32::scm;
    if (kernel) {
        machine::RequestHeader h;
        h.op = static_cast<std::uint16_t>(machine::KernelOp::device_io_control);
        std::array<std::byte, machine::reply_header_size> reply;
        return c.send_all(machine::encode(h)) &&
               c.recv_exact(reply, std::chrono::steady_clock::now() + std::chrono::seconds(10)) &&
               machine::decode_reply(reply).status == std::uint32_t(STATUS_INVALID_HANDLE);
    }
    if (!scm::write_frame(c, scm::request_magic, scm::Op::open_manager, 0, {})) return false;
    const auto r = scm::read_frame(c, scm::reply_magic);
    std::uint32_t error = 1;
    return r && scm::Reader(r->payload).u32(error) && error == 0;
}

// The connections of `users` users (uids from `first_uid`) to the sockets
// in `run`, each answered once: those held. The caller's descriptor limit
// must allow them.
inline std::vector<machine::UnixSocket> resting_at_bounds(const std::filesystem::path& run,
                                                          std::uint32_t first_uid, std::uint32_t users) {
    std::vector<machine::UnixSocket> held;
    for (std::uint32_t u = first_uid; u < first_uid + users; ++u)
        for (const bool kernel : {true, false})
            for (const int fd : test_support::connections_as(u, u, run / (kernel ? "kernel.sock" : "scm.sock"),
                                                             kernel ? kernel_sock_bound : scm_sock_bound)) {
                machine::UnixSocket c(fd);
                if (answered(kernel, c)) held.push_back(std::move(c));
            }
    return held;
}

}  // namespace bench_support
