// A connection the kernel host dropped under a request, as it drops one whose
// process was stopped (the request not taken whole, or its reply not read,
// within its bound): the client opens the handle again over a new connection
// and sends again only what never ran or only reads; anything else is
// answered STATUS_IO_TIMEOUT. A stand-in host answers by a script and notes
// every request it saw, so a test sees what went twice.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/file_ops.h"
#include "machine/kernel_connection_pool.h"
#include "machine/kernel_frame.h"
#include "support/temp_machine.h"

namespace machine {
namespace {

enum class Answer { whole, unsent, cut };  // unsent: closed before taking the payload

// Serves each connection on a thread of its own; the answer set for an op
// goes to its next request, every other request is answered whole: an open
// with a new handle, any other with `out_length` bytes of 0x5A.
class ScriptedHost {
public:
    explicit ScriptedHost(const std::filesystem::path& path) : listener_(UnixSocket::listen(path, 0600)) {
        accepter_ = std::thread([this] { accept_all(); });
    }
    ~ScriptedHost() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        accepter_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : servers_) t.join();
    }
    bool listening() const { return listener_.valid(); }
    void next(std::uint16_t op, Answer answer) {
        std::lock_guard lock(mutex_);
        script_[op] = answer;
    }
    // "open", "read", ... per request seen, with how it was answered if not whole.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    Answer answer_for(std::uint16_t op) {
        std::lock_guard lock(mutex_);
        const auto it = script_.find(op);
        const Answer answer = it == script_.end() ? Answer::whole : it->second;
        if (it != script_.end()) script_.erase(it);
        static const std::map<std::uint16_t, std::string> names = {
            {std::uint16_t(KernelOp::open), "open"},
            {std::uint16_t(KernelOp::close), "close"},
            {std::uint16_t(KernelOp::device_io_control), "control"},
            {std::uint16_t(FileOp::read), "read"},
            {std::uint16_t(FileOp::write), "write"},
            {std::uint16_t(FileOp::directory), "directory"}};
        const auto name = names.find(op);
        const char* how = answer == Answer::unsent ? " (not taken whole)" : answer == Answer::cut ? " (reply cut)" : "";
        seen_.push_back((name == names.end() ? "op " + std::to_string(op) : name->second) + how);
        return answer;
    }

    // Closed under the lock, so the destructor never shuts down a number
    // the process has given to something else since.
    void serve(int fd) {
        UnixSocket c(fd);
        answer_all(c);
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        c.reset();
    }

    void answer_all(const UnixSocket& c) {
        for (;;) {
            std::array<std::byte, request_header_size> head;
            if (!c.recv_exact(head)) return;
            const RequestHeader request = decode_request(head);
            const Answer answer = answer_for(request.op);
            if (answer == Answer::unsent) return;
            std::vector<std::byte> payload(request.in_length);
            if (!c.recv_exact(payload)) return;
            ReplyHeader reply;
            reply.op = request.op;
            std::vector<std::byte> data;
            if (request.op == std::uint16_t(KernelOp::open)) reply.handle = ++handles_;
            else data.assign(request.out_length, std::byte{0x5A});
            if (request.op == std::uint16_t(FileOp::write)) reply.information = payload.size() - 8;
            else reply.information = data.size();
            reply.length = static_cast<std::uint32_t>(data.size());
            if (answer == Answer::cut) {
                c.send_all(encode(reply), std::span(data).first(data.size() / 2));
                return;
            }
            if (!c.send_all(encode(reply), data)) return;
        }
    }

    UnixSocket listener_;
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> servers_;
    std::map<std::uint16_t, Answer> script_;
    std::vector<std::string> seen_;
    std::uint32_t handles_ = 0;
};

struct Handle {
    std::unique_ptr<PooledConnection> lease;
    std::uint32_t number = 0;
};

Handle open_file(const TempMachine& m, const std::filesystem::path& socket, ULONG disposition = FILE_OPEN) {
    Handle h;
    EXPECT_EQ(PooledConnection::lease(socket, m.root(), h.lease), STATUS_SUCCESS);
    nt::OpenRequest request;
    request.path = u"\\??\\C:\\file.bin";
    request.disposition = disposition;
    std::uint64_t information = 0;
    EXPECT_EQ(h.lease->open(request, h.number, information), STATUS_SUCCESS);
    return h;
}

ControlReply read(Handle& h, std::uint32_t bytes = 64 << 10) {
    return h.lease->request(std::uint16_t(FileOp::read), h.number, 0, offset_payload(4096), bytes);
}

TEST(KernelConnectionDrop, door_ARequestWhoseConnectionTheHostDroppedGoesAgainOnlyWhenSound) {
    struct Case {
        const char* name;
        std::uint16_t dropped_op;
        Answer how;
        // Runs the requests, the one dropped first; the status the caller saw.
        std::function<NTSTATUS(const TempMachine&, const std::filesystem::path&)> run;
        NTSTATUS told;
        std::vector<std::string> seen;
    };
    const std::vector<std::byte> big(1 << 20, std::byte{7});
    const std::vector<Case> cases = {
        {"a read whose reply was cut is read again over a new open", std::uint16_t(FileOp::read), Answer::cut,
         [](const TempMachine& m, const std::filesystem::path& s) {
             Handle h = open_file(m, s);
             const ControlReply r = read(h);
             return r.output == std::vector<std::byte>(64 << 10, std::byte{0x5A}) ? r.status : STATUS_UNSUCCESSFUL;
         },
         STATUS_SUCCESS, {"open", "read (reply cut)", "open", "read"}},
        {"a write the host never took whole is sent again", std::uint16_t(FileOp::write), Answer::unsent,
         [&big](const TempMachine& m, const std::filesystem::path& s) {
             Handle h = open_file(m, s, FILE_OVERWRITE_IF);
             return h.lease->request(std::uint16_t(FileOp::write), h.number, 0, offset_payload(0, big), 0).status;
         },
         STATUS_SUCCESS, {"open", "write (not taken whole)", "open", "write"}},
        {"a control whose reply was cut is not sent twice, nor anything after it on that handle",
         std::uint16_t(KernelOp::device_io_control), Answer::cut,
         [](const TempMachine& m, const std::filesystem::path& s) {
             Handle h = open_file(m, s);
             const ControlReply first = h.lease->control(h.number, ControlMajor::device, 0x222000, {}, 64 << 10);
             const NTSTATUS then = read(h).status;
             return first.status == then ? then : STATUS_UNSUCCESSFUL;
         },
         STATUS_IO_TIMEOUT, {"open", "control (reply cut)"}},
        {"a handle sharing the dropped connection opens again at its next request", std::uint16_t(FileOp::read),
         Answer::cut,
         [](const TempMachine& m, const std::filesystem::path& s) {
             Handle first = open_file(m, s), second = open_file(m, s);
             const NTSTATUS one = read(first).status;
             return NT_SUCCESS(one) ? read(second).status : one;
         },
         STATUS_SUCCESS, {"open", "open", "read (reply cut)", "open", "read", "open", "read"}},
        {"a listing from its start whose reply was cut is listed again over a new open",
         std::uint16_t(FileOp::directory), Answer::cut,
         [](const TempMachine& m, const std::filesystem::path& s) {
             Handle h = open_file(m, s);
             return h.lease->request(std::uint16_t(FileOp::directory), h.number, file_op_restart_scan, {}, 4096)
                 .status;
         },
         STATUS_SUCCESS, {"open", "directory (reply cut)", "open", "directory"}},
        {"a handle a listing ran on is not opened again: its place went with the connection",
         std::uint16_t(FileOp::read), Answer::cut,
         [](const TempMachine& m, const std::filesystem::path& s) {
             Handle h = open_file(m, s);
             h.lease->request(std::uint16_t(FileOp::directory), h.number, file_op_restart_scan, {}, 4096);
             return read(h).status;
         },
         STATUS_IO_TIMEOUT, {"open", "directory", "read (reply cut)"}},
    };
    TempMachine m;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A host of its own per case: the pool keeps idle connections per socket.
        const std::filesystem::path socket = m.path("kernel" + std::to_string(i) + ".sock");
        ScriptedHost host(socket);
        ASSERT_TRUE(host.listening());
        host.next(c.dropped_op, c.how);
        EXPECT_EQ(c.run(m, socket), c.told);
        std::vector<std::string> seen = host.seen();
        std::erase(seen, "close");
        EXPECT_EQ(seen, c.seen);
    }
}

}  // namespace
}  // namespace machine
