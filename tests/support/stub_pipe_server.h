#pragma once
// A stand-in for the service's pipe server in tests: it serves the service
// pipe on a thread of its own, reads each request whole, records it, and
// answers with what the test's handler returns (built with the shared reply
// builders, or any bytes at all, or no reply). Needs a TempMachine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vxlx/pipe_protocol.h"
#include "win32/pipes.h"

class VXLX_byte_buffer;

class StubPipeServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The reply message to send for one request; nullopt sends none.
    using Handler = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request)>;

    // Ready to accept a client when the constructor returns.
    explicit StubPipeServer(Handler handler, DWORD max_instances = PIPE_UNLIMITED_INSTANCES);
    // Wakes the server with one connection of its own and joins its thread.
    ~StubPipeServer();
    StubPipeServer(const StubPipeServer&) = delete;
    StubPipeServer& operator=(const StubPipeServer&) = delete;

    // Requests read whole, in order.
    std::vector<Bytes> requests() const;
    // Connections whose request could not be read (and got no reply).
    int failed_reads() const;

    // The service's reply to `request`: its header with size 28 and
    // `status`, then `payload`. The request must be at least 28 bytes.
    static Bytes reply(std::span<const std::uint8_t> request, DWORD status,
                       std::span<const std::uint8_t> payload = {});
    static Bytes reply(std::span<const std::uint8_t> request, DWORD status,
                       const VXLX_byte_buffer& payload);

private:
    void serve();
    void serve_one(HANDLE instance);

    Handler handler_;
    DWORD max_instances_;
    HANDLE listening_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    int failed_reads_ = 0;
    std::thread thread_;
};
