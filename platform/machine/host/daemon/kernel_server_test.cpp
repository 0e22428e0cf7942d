// The data socket's conversations, served in this process with no kernel
// booted (every request is answered, none executed): what a connection keeps
// of its requests once it rests.

#include "kernel_server.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <vector>

#include "support/temp_machine.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's entry (its header does not ship with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace machine {
namespace {

// Heap bytes in use now (the sanitizer's allocator counts none it holds
// back after a free).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Connections that each sent a request carrying 60 KiB and got its answer
// keep no block for their next: the heap holds what resting connections
// need, not their last payloads.
TEST(KernelServer, fairness_RestingConnectionsKeepNoPayloadBlock) {
    TempMachine machine;
    const auto path = machine.path("kernel.sock");
    auto server = SocketServer::start(path, 0600, {}, begin_kernel_connection);
    ASSERT_NE(server, nullptr);
    constexpr std::size_t connections = 32, payload = 60 << 10;
    const std::vector<std::byte> bytes(payload, std::byte{0x5A});
    RequestHeader head;
    head.op = static_cast<std::uint16_t>(KernelOp::device_io_control);
    head.in_length = payload;
    std::vector<UnixSocket> resting;
    resting.reserve(connections + 1);
    std::size_t before = 0;
    // One first, so what serving costs once (its thread) is in `before`.
    for (std::size_t i = 0; i <= connections; ++i) {
        if (i == 1) before = heap_in_use();
        UnixSocket c = UnixSocket::connect(path);
        std::array<std::byte, reply_header_size> reply;
        ASSERT_TRUE(c.send_all(encode(head), bytes));
        ASSERT_TRUE(c.recv_exact(reply, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        resting.push_back(std::move(c));
    }
    const std::size_t growth = heap_in_use() - before;
    EXPECT_LT(growth, connections * payload / 4) << growth << " bytes for " << connections << " resting";
}

}  // namespace
}  // namespace machine
