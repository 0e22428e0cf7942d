// The stub pipe server: the next instance is made before a connection is
// served, so a client that comes right after the previous reply always finds
// the pipe (unless the instance limit forbids a second one).

#include "support/stub_pipe_server.h"

#include "util/byte_buffer.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/security.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The constructor makes the first pipe instance and starts a thread that waits for a client, makes
// the next instance, serves one request and closes the served one. This goes on until the
// destructor sets stop_ and connects to the pipe itself to end the wait. Requests and failed reads
// are kept under mutex_, so a test can ask for them while the thread runs. The handler runs on the
// server's thread, so what it shares with the test needs its own guarding.
constexpr const WCHAR* pipe_sddl =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

HANDLE make_instance(DWORD max_instances) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe_sddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, TRUE};
    const HANDLE instance = CreateNamedPipeW(
        VXLX_PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
        max_instances, 4096, 4096, 0, &attributes);
    // The pipe has its security by now, so the descriptor is freed whether or not the instance was
    // made.
    LocalFree(descriptor);
    return instance;
}

// Reads one message whole, whatever its size. For 5000 bytes the first read fills 4096 and fails
// with ERROR_MORE_DATA, the peek reports 904 left in this message, and the second read must bring
// exactly those.
bool read_request(HANDLE instance, StubPipeServer::Bytes& request) {
    request.resize(4096);
    DWORD got = 0;
    if (ReadFile(instance, request.data(), 4096, &got, nullptr)) {
        request.resize(got);
        return true;
    }
    if (GetLastError() != ERROR_MORE_DATA) return false;
    DWORD left = 0;
    if (!PeekNamedPipe(instance, nullptr, 0, nullptr, nullptr, &left)) return false;
    request.resize(std::size_t{got} + left);
    DWORD more = 0;
    return ReadFile(instance, request.data() + got, left, &more, nullptr) && more == left;
}

}  // namespace

StubPipeServer::StubPipeServer(Handler handler, DWORD max_instances)
    : handler_(std::move(handler)), max_instances_(max_instances),
      listening_(make_instance(max_instances)) {
    EXPECT_NE(listening_, INVALID_HANDLE_VALUE) << "the stub could not serve the pipe";
    // Without an instance no thread starts, and the destructor then has nothing to wake or join.
    if (listening_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { serve(); });
}

StubPipeServer::~StubPipeServer() {
    // Set before the first knock, so that the thread woken by it leaves instead of serving the
    // connection as a request.
    stop_ = true;
    if (!thread_.joinable()) return;
    // The thread may be between instances: knock until it has ended.
    while (!finished_) {
        const HANDLE wake = CreateFileW(VXLX_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
}

void StubPipeServer::serve() {
    // Sets finished_ on both ways out of serve(), the return inside the loop and the loop's end
    // for want of an instance; the destructor knocks until it is set.
    struct mark_finished {
        std::atomic<bool>& finished;
        ~mark_finished() { finished = true; }
    } mark{finished_};
    HANDLE instance = listening_;
    while (instance != INVALID_HANDLE_VALUE) {
        // A client may connect between the making of the instance and this call, which then fails
        // with ERROR_PIPE_CONNECTED although the connection is good.
        const bool connected = ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (stop_ || !connected) {
            CloseHandle(instance);
            return;
        }
        HANDLE next = make_instance(max_instances_);
        serve_one(instance);
        // Waits until the client has read the reply; closing sooner could discard bytes it has not
        // read yet.
        FlushFileBuffers(instance);
        // Closed without a disconnect first: a disconnected instance listens
        // again here, and a client could connect to it just before it closes.
        CloseHandle(instance);
        // With max_instances 1 the earlier try fails because the served instance takes the only
        // place; the close has just freed it.
        if (next == INVALID_HANDLE_VALUE) next = make_instance(max_instances_);
        instance = next;
    }
}

void StubPipeServer::serve_one(HANDLE instance) {
    Bytes request;
    if (!read_request(instance, request)) {
        const std::lock_guard lock(mutex_);
        ++failed_reads_;
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    // Called after the request is recorded and with the lock released, so a handler may itself
    // call requests() without a deadlock.
    const std::optional<Bytes> answer = handler_(request);
    if (!answer) return;
    DWORD written = 0;
    WriteFile(instance, answer->data(), static_cast<DWORD>(answer->size()), &written, nullptr);
}

std::vector<StubPipeServer::Bytes> StubPipeServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

int StubPipeServer::failed_reads() const {
    const std::lock_guard lock(mutex_);
    return failed_reads_;
}

StubPipeServer::Bytes StubPipeServer::reply(std::span<const std::uint8_t> request, DWORD status,
                                            std::span<const std::uint8_t> payload) {
    VXLX_byte_buffer message;
    VXLX_build_pipe_reply(request.first<VXLX_PIPE_HEADER_SIZE>(), status, payload, message);
    return Bytes(message.data(), message.data() + message.length());
}

StubPipeServer::Bytes StubPipeServer::reply(std::span<const std::uint8_t> request, DWORD status,
                                            const VXLX_byte_buffer& payload) {
    return reply(request, status, {payload.data(), payload.length()});
}
