// Named pipes: message boundaries and what is left of a message, missing and
// busy servers, the client's identity as the server sees it, the descriptor
// refusing guests, the size cap on both sides, squatters, ending a wait,
// overlapped reads and their cancelling, and raw connections that never say
// hello.

#include "win32/pipes.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/pipe_socket.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/fork_signal.h"
#include "support/temp_machine.h"
#include "support/thread_states.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/identity_test_hooks.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

constexpr const char16_t* pipe_name = u"\\\\.\\Pipe\\Vaultrix.Lx.Client";
constexpr const char16_t* pipe_sddl =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

HANDLE serve(DWORD max_instances = PIPE_UNLIMITED_INSTANCES, const char16_t* name = pipe_name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe_sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, TRUE};
    const HANDLE h = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                      max_instances, 4096, 4096, 0, &sa);
    LocalFree(sd);
    return h;
}

HANDLE open_client(const char16_t* name = pipe_name, DWORD flags = 0) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// Connected: TRUE, or the client came first.
bool connected(HANDLE server) {
    return ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
}

// A second client opens the instance `accept` connects, and every end closes.
void second_client_then_close(std::thread& accept, HANDLE first, HANDLE server) {
    const HANDLE second = open_client();
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    accept.join();
    CloseHandle(second);
    CloseHandle(first);
    CloseHandle(server);
}

std::vector<BYTE> pattern(std::size_t size, BYTE seed) {
    std::vector<BYTE> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<BYTE>(seed + i * 7);
    return v;
}

bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

int wait_child(pid_t child) { return exit_code_within(child); }

TEST(Pipes, MessagesKeepTheirBoundaries) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(server));

    const auto request = pattern(6000, 1);
    DWORD done = 0, left = 99;
    ASSERT_TRUE(WriteFile(client, request.data(), 6000, &done, nullptr));
    ASSERT_TRUE(WriteFile(client, nullptr, 0, &done, nullptr));  // an empty message
    std::vector<BYTE> got(6000);
    EXPECT_FALSE(ReadFile(server, got.data(), 4096, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(done, 4096u);
    ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, &left));
    EXPECT_EQ(left, 1904u);
    ASSERT_TRUE(ReadFile(server, got.data() + 4096, 4096, &done, nullptr));
    EXPECT_EQ(done, 1904u);
    EXPECT_EQ(got, request);
    EXPECT_TRUE(ReadFile(server, got.data(), 4096, &done, nullptr));
    EXPECT_EQ(done, 0u);

    // The client reads in byte mode: a short read succeeds and the rest waits.
    const auto exact = pattern(4096, 2), longer = pattern(6000, 3);
    ASSERT_TRUE(WriteFile(server, exact.data(), 4096, &done, nullptr));
    ASSERT_TRUE(ReadFile(client, got.data(), 4096, &done, nullptr));
    EXPECT_EQ(done, 4096u);
    ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, nullptr, &left));
    EXPECT_EQ(left, 0u);
    ASSERT_TRUE(WriteFile(server, longer.data(), 6000, &done, nullptr));
    ASSERT_TRUE(ReadFile(client, got.data(), 4096, &done, nullptr));
    ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, nullptr, &left));
    EXPECT_EQ(left, 1904u);
    ASSERT_TRUE(ReadFile(client, got.data() + 4096, left, &done, nullptr));
    EXPECT_EQ(got, longer);

    CloseHandle(client);
    EXPECT_FALSE(ReadFile(server, got.data(), 10, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(server);
}

TEST(Pipes, MissingAndBusyServers) {
    TempMachine m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeW(pipe_name, 10000));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    const HANDLE server = serve(1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serve(1), INVALID_HANDLE_VALUE);  // one instance allowed
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_TRUE(WaitNamedPipeW(pipe_name, 0));
    const HANDLE first = open_client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(server));
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    const auto waited_from = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeW(pipe_name, 100));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(100));
    // The server holds a waiting probe no longer than its client allows.
    EXPECT_LT(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(900));

    ASSERT_TRUE(DisconnectNamedPipe(server));
    DWORD done = 0;
    BYTE byte;
    EXPECT_FALSE(ReadFile(first, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // Disconnected is not listening: the server may be about to close it.
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeW(pipe_name, 50));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    std::thread accept([server] { EXPECT_TRUE(connected(server)); });
    EXPECT_TRUE(WaitNamedPipeW(pipe_name, 5000));
    second_client_then_close(accept, first, server);
}

// A client waiting for a free instance waits at the server: a short wait
// behind a longer one still ends at its own time, and a waiter is told as
// soon as an instance listens again.
TEST(Pipes, load_WaitersAreToldAtTheirOwnTimeOrWhenAnInstanceListens) {
    TempMachine m;
    const HANDLE server = serve(1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE first = open_client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(server));
    std::atomic<bool> long_wait_ended{false};
    BOOL long_wait = FALSE;
    std::thread waiter([&] {
        long_wait = WaitNamedPipeW(pipe_name, 10000);
        long_wait_ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto from = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeW(pipe_name, 100));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(600));
    EXPECT_FALSE(long_wait_ended);

    ASSERT_TRUE(DisconnectNamedPipe(server));
    const auto listening_from = std::chrono::steady_clock::now();
    std::thread accept([server] { EXPECT_TRUE(connected(server)); });
    waiter.join();
    EXPECT_TRUE(long_wait);
    // Told when the instance listened, not at the end of its wait at the
    // server (a second).
    EXPECT_LT(std::chrono::steady_clock::now() - listening_from, std::chrono::milliseconds(500));
    second_client_then_close(accept, first, server);
}

TEST(Pipes, ServerSeesTheClientAndTheDescriptorRefusesGuests) {
    struct Case {
        const char* name;
        const char* ini;
        bool admitted;
    };
    const Case cases[] = {
        {"plain user", "", true},
        {"guest", "[identity]\nGuestUids = 65534\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine m(c.ini);
        const HANDLE server = serve();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        const pid_t child = test_support::fork_when_others_sleep();
        if (child == 0) {
            if (!drop_to_nobody()) ::_exit(10);
            const HANDLE client = open_client();
            if (client == INVALID_HANDLE_VALUE) ::_exit(GetLastError() == ERROR_ACCESS_DENIED ? 20 : 11);
            DWORD done = 0;
            BYTE reply = 0;
            if (!WriteFile(client, "hi", 2, &done, nullptr) || !ReadFile(client, &reply, 1, &done, nullptr)) ::_exit(12);
            ::_exit(reply == 'k' ? 0 : 13);
        }
        if (!c.admitted) {
            EXPECT_EQ(wait_child(child), 20);
            CloseHandle(server);
            continue;
        }
        ASSERT_TRUE(connected(server));
        ULONG pid = 0;
        ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
        EXPECT_EQ(pid, static_cast<ULONG>(child));
        // A server learns who its client is only once it has read from it.
        EXPECT_FALSE(ImpersonateNamedPipeClient(server));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_IMPERSONATE));
        char request[2];
        DWORD done = 0;
        ASSERT_TRUE(ReadFile(server, request, 2, &done, nullptr));
        ASSERT_TRUE(ImpersonateNamedPipeClient(server));
        EXPECT_EQ(win32::utf16_to_utf8(win32::principal_of(win32::caller_identity()).user.text()),
                  "S-1-5-21-1004336348-1177238915-682003330-65534");
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        CloseHandle(token);
        RevertToSelf();
        EXPECT_TRUE(win32::principal_of(win32::caller_identity()).local_system);
        ASSERT_TRUE(WriteFile(server, "k", 1, &done, nullptr));
        EXPECT_EQ(wait_child(child), 0);
        CloseHandle(server);
    }
    // The server's view of its peers can be overridden, for tests without a second uid.
    TempMachine m("[identity]\nGuestUids = 1500\n");
    const HANDLE server = serve();
    {
        win32::ScopedPeerIdentity guest({1500, 1500, {}, 0});
        EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    const HANDLE client = open_client();
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    CloseHandle(server);
}

TEST(Pipes, OversizedMessagesFailOnBothSides) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(server));
    const std::vector<BYTE> big(2 * 1024 * 1024, 0x5A);
    DWORD done = 7;
    EXPECT_FALSE(WriteFile(client, big.data(), DWORD(big.size()), &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(done, 0u);
    const std::vector<BYTE> at_cap(win32::default_pipe_message_cap, 0x33);
    ASSERT_TRUE(WriteFile(client, at_cap.data(), DWORD(at_cap.size()), &done, nullptr));
    std::vector<BYTE> got(at_cap.size());
    ASSERT_TRUE(ReadFile(server, got.data(), DWORD(got.size()), &done, nullptr));
    EXPECT_EQ(got, at_cap);
    CloseHandle(client);
    ASSERT_TRUE(DisconnectNamedPipe(server));
    std::thread accept([server] { EXPECT_TRUE(connected(server)); });
    ASSERT_TRUE(WaitNamedPipeW(pipe_name, 5000));

    // A peer that ignores the cap: greeted like a client, then one 2 MiB message.
    const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = m.path("run/pipe/" + win32::pipe_stem(u"VAULTRIX.LX.CLIENT") + ".sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const win32::PipeHello hello{win32::pipe_hello_magic, win32::pipe_open, GENERIC_READ | GENERIC_WRITE};
    ASSERT_TRUE(win32::send_record(raw, &hello, sizeof hello));
    win32::PipeWelcome welcome{};
    ASSERT_TRUE(win32::receive_record(raw, &welcome, sizeof welcome, 2000));
    ASSERT_EQ(welcome.status, ERROR_SUCCESS);
    const int size = 8 * 1024 * 1024;
    ASSERT_EQ(::setsockopt(raw, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size), 0);
    std::vector<BYTE> message(big.size() + 1, 0x5A);
    message[0] = 0x4D;
    // The kernel must find room for the whole message at once; on a busy
    // machine it can answer ENOBUFS for a moment.
    ssize_t sent = ::send(raw, message.data(), message.size(), 0);
    for (int i = 0; i < 100 && sent < 0 && (errno == ENOBUFS || errno == ENOMEM); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sent = ::send(raw, message.data(), message.size(), 0);
    }
    const int send_error = errno;
    accept.join();
    ASSERT_EQ(sent, ssize_t(message.size())) << std::strerror(send_error);
    EXPECT_FALSE(ReadFile(server, got.data(), DWORD(got.size()), &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    BYTE byte;
    EXPECT_EQ(::recv(raw, &byte, 1, 0), 0);  // the server ended the connection
    ::close(raw);
    CloseHandle(server);
}

TEST(Pipes, SquattersAndUntrustedServersAreRefused) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const pid_t child = test_support::fork_when_others_sleep();
    if (child == 0) {
        if (!drop_to_nobody()) ::_exit(10);
        if (serve() != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(11);
        if (serve(1, u"\\\\.\\pipe\\Other") != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(12);
        ::_exit(0);
    }
    EXPECT_EQ(wait_child(child), 0);
    const pid_t second = test_support::fork_when_others_sleep();
    if (second == 0) ::_exit(serve() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    EXPECT_EQ(wait_child(second), 0);  // another process serving the name, even root

    m.reload("[identity]\nLocalSystemUids = 4242\n");  // root no longer counts as LocalSystem
    EXPECT_EQ(open_client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WaitNamedPipeW(pipe_name, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(server);
}

// No-wait mode on either end: a read with nothing waiting fails at once, a
// waiting message (an empty one too) is read, and blocking mode comes back.
TEST(Pipes, NoWaitReadsAnswerAtOnce) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE client = open_client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(server));
    for (const HANDLE end : {server, client}) {
        const HANDLE other = end == server ? client : server;
        DWORD mode = PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
        ASSERT_TRUE(SetNamedPipeHandleState(end, &mode, nullptr, nullptr));
        BYTE buffer[8];
        DWORD done = 7;
        EXPECT_FALSE(ReadFile(end, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
        EXPECT_EQ(done, 0u);
        ASSERT_TRUE(WriteFile(other, buffer, 0, &done, nullptr));
        done = 7;
        EXPECT_TRUE(ReadFile(end, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(done, 0u);
        mode = PIPE_READMODE_MESSAGE | PIPE_WAIT;
        ASSERT_TRUE(SetNamedPipeHandleState(end, &mode, nullptr, nullptr));
        std::thread writer([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            DWORD sent = 0;
            WriteFile(other, "late", 4, &sent, nullptr);
        });
        EXPECT_TRUE(ReadFile(end, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "late");
        writer.join();
    }
    CloseHandle(client);
    CloseHandle(server);
}

// A client opened with FILE_FLAG_OVERLAPPED, in message read mode, and the
// server's end; `event` is a manual-reset event for the client's reads.
struct OverlappedPipe {
    TempMachine machine;
    HANDLE server = serve();
    HANDLE client = open_client(pipe_name, FILE_FLAG_OVERLAPPED);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OverlappedPipe() {
        DWORD mode = PIPE_READMODE_MESSAGE;
        EXPECT_TRUE(connected(server));
        EXPECT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    }
    ~OverlappedPipe() {
        CloseHandle(event);
        CloseHandle(client);
        CloseHandle(server);
    }
    void send(const void* bytes, DWORD size) const {
        DWORD sent = 0;
        EXPECT_TRUE(WriteFile(server, bytes, size, &sent, nullptr));
    }
    // ReadFile with `o`, which must stay pending.
    void start_pending(OVERLAPPED& o, BYTE* buffer, DWORD size) const {
        o = OVERLAPPED{};
        o.hEvent = event;
        DWORD done = 7;
        EXPECT_FALSE(ReadFile(client, buffer, size, &done, &o));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(done, 0u);
    }
};

// A read with nothing waiting stays pending (its event reset) and completes
// when the message comes, with ERROR_MORE_DATA for a longer one; a message
// already waiting completes the read at once and sets the event.
TEST(Pipes, OverlappedReadsWaitForTheirMessage) {
    OverlappedPipe p;
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    std::vector<BYTE> got(6000);
    OVERLAPPED o{};
    SetEvent(p.event);
    p.start_pending(o, got.data(), 4096);
    EXPECT_EQ(WaitForSingleObject(p.event, 20), WAIT_TIMEOUT);
    DWORD done = 7;
    EXPECT_FALSE(GetOverlappedResult(p.client, &o, &done, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    const auto message = pattern(6000, 4);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.send(message.data(), 6000);
    });
    EXPECT_EQ(WaitForSingleObject(p.event, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(p.client, &o, &done, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(done, 4096u);
    writer.join();
    ASSERT_TRUE(ReadFile(p.client, got.data() + 4096, 4096, &done, nullptr));
    EXPECT_EQ(done, 1904u);
    EXPECT_EQ(got, message);

    p.send("now", 3);
    o = OVERLAPPED{};
    o.hEvent = p.event;
    ResetEvent(p.event);
    EXPECT_TRUE(ReadFile(p.client, got.data(), 4096, &done, &o));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(WaitForSingleObject(p.event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(p.client, &o, &done, FALSE));
    EXPECT_EQ(done, 3u);

    o = OVERLAPPED{};  // no event to signal: refused on an overlapped pipe
    EXPECT_FALSE(ReadFile(p.client, got.data(), 4096, &done, &o));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// CancelIo ends only the caller's own pending read, which then reports
// ERROR_OPERATION_ABORTED and leaves the buffer alone; the pipe stays
// usable and the next read gets the message whole. The server's end or
// closing the client's handle ends a pending read too.
TEST(Pipes, CancelIoEndsAPendingReadAndThePipeStaysUsable) {
    OverlappedPipe p;
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    BYTE buffer[16] = {};
    OVERLAPPED o{};
    p.start_pending(o, buffer, sizeof buffer);
    std::thread([&] { EXPECT_TRUE(CancelIo(p.client)); }).join();
    EXPECT_EQ(WaitForSingleObject(p.event, 20), WAIT_TIMEOUT) << "another thread's CancelIo";
    EXPECT_TRUE(CancelIo(p.client));
    EXPECT_EQ(WaitForSingleObject(p.event, 0), WAIT_OBJECT_0);
    DWORD done = 7;
    EXPECT_FALSE(GetOverlappedResult(p.client, &o, &done, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done, 0u);
    p.send("after", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(buffer[0], 0) << "a cancelled read wrote its buffer";
    ASSERT_TRUE(ReadFile(p.client, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "after");

    p.start_pending(o, buffer, sizeof buffer);
    ASSERT_TRUE(DisconnectNamedPipe(p.server));
    EXPECT_EQ(WaitForSingleObject(p.event, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(p.client, &o, &done, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    const HANDLE instance = serve();
    const HANDLE second = open_client(pipe_name, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(instance));
    o = OVERLAPPED{};
    o.hEvent = p.event;
    EXPECT_FALSE(ReadFile(second, buffer, sizeof buffer, &done, &o));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    CloseHandle(second);
    EXPECT_EQ(WaitForSingleObject(p.event, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(o.Internal, ERROR_OPERATION_ABORTED);
    CloseHandle(instance);
}

TEST(Pipes, CallNamedPipeAndClosingEndsAWaitingConnect) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread echo([server] {
        BYTE buffer[64];
        DWORD done = 0;
        if (!connected(server) || !ReadFile(server, buffer, sizeof buffer, &done, nullptr)) return;
        WriteFile(server, buffer, done, &done, nullptr);
        FlushFileBuffers(server);
        DisconnectNamedPipe(server);
    });
    char reply[16] = {};
    DWORD read = 0;
    EXPECT_TRUE(CallNamedPipeW(pipe_name, const_cast<char*>("ping"), 4, reply, sizeof reply, &read,
                               NMPWAIT_WAIT_FOREVER));
    echo.join();
    EXPECT_EQ(std::string(reply, read), "ping");

    BOOL result = TRUE;
    std::thread waiter([&] { result = ConnectNamedPipe(server, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CloseHandle(server);
    waiter.join();
    EXPECT_FALSE(result);
}

// A raw connection to the name's socket that sends nothing.
int connect_silently() {
    std::string dir;
    if (win32::pipe_dir(dir) != ERROR_SUCCESS) return -1;
    std::u16string folded;
    if (!win32::pipe_name_of(pipe_name, folded)) return -1;
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = win32::socket_path(dir_fd, win32::pipe_stem(folded) + ".sock");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = dir_fd >= 0 && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    if (!ok && fd >= 0) ::close(fd);
    return ok ? fd : -1;
}

// The server has closed it (or `wait_ms` passes first).
bool closed_by_server(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Connections that never say hello hold up nobody: a client that comes after
// them is greeted and served while they are still open (past the greeter's
// room for waiting newcomers too), and each is closed once its time is up.
TEST(Pipes, hostile_SilentConnectionsDoNotHoldUpOtherClients) {
    TempMachine m;
    for (const int silent_count : {1, 100}) {
        SCOPED_TRACE(silent_count);
        const HANDLE server = serve();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        std::vector<int> silent;
        for (int i = 0; i < silent_count; ++i) {
            silent.push_back(connect_silently());
            ASSERT_GE(silent.back(), 0) << i;
        }
        const HANDLE client = open_client();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(connected(server));
        BYTE buffer[16] = {};
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(client, "ping", 4, &done, nullptr));
        ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &done, nullptr));
        ASSERT_TRUE(WriteFile(server, buffer, done, &done, nullptr));
        ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "ping");
        EXPECT_FALSE(closed_by_server(silent.back(), 0))
            << "the client was served only once the silent connection's time was up";
        for (const int fd : silent) {
            EXPECT_TRUE(closed_by_server(fd, 30000));
            ::close(fd);
        }
        CloseHandle(client);
        CloseHandle(server);
    }
}

// Plain users of the tests of the door's order: a prober or a flood, and
// the user who must keep being served beside it.
constexpr std::uint32_t crowd_uid = 1001, served_uid = 1002;

using test_support::ForkSignal;

// A WaitNamedPipe's hello sent by hand on a connection of its own, which the
// server answers when an instance listens or the probe's `wait_ms` ends.
// The kernel stamps the answer as it is sent.
int send_probe(std::uint32_t wait_ms) {
    const int fd = connect_silently();
    const int on = 1;
    const win32::PipeHello hello{win32::pipe_hello_magic, win32::pipe_probe, wait_ms};
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
                    !win32::send_record(fd, &hello, sizeof hello))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// When the server sent the probe's welcome (ns of the real-time clock, as
// the kernel stamped it, so a busy machine's late reader does not reorder
// welcomes sent a moment apart), 0 if none came or it did not say an
// instance listens.
std::int64_t told_at(int probe) {
    pollfd ready{probe, POLLIN, 0};
    if (probe < 0 || ::poll(&ready, 1, 30000) != 1) return 0;
    win32::PipeWelcome welcome{};
    iovec part{&welcome, sizeof welcome};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(probe, &message, MSG_DONTWAIT) != ssize_t(sizeof welcome) ||
        welcome.magic != win32::pipe_welcome_magic || welcome.status != ERROR_SUCCESS)
        return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec sent{};
            std::memcpy(&sent, CMSG_DATA(c), sizeof sent);
            return std::int64_t(sent.tv_sec) * 1000000000 + sent.tv_nsec;
        }
    return 0;
}

// Once a probe that waits for nothing is answered, every probe whose hello
// was sent before it waits in line: the greeter greets in the order hellos
// come.
bool probes_sent_before_wait() {
    const int fd = send_probe(0);
    win32::PipeWelcome welcome{};
    const bool answered = fd >= 0 && win32::receive_record(fd, &welcome, sizeof welcome, 30000);
    if (fd >= 0) ::close(fd);
    return answered;
}

// Clients waiting for a free instance are told of one by rank, whatever
// order they came in: the system's own first, then the user with fewest
// connections, though another user's waited longer.
TEST(Pipes, fairness_TheWaitingClientOfTheUserWithFewestConnectionsIsToldFirst) {
    TempMachine m;
    const HANDLE server = serve();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    ForkSignal waiting, other_go, other_waiting, done;
    // Both children are forked before any thread of this test runs.
    test_support::ChildAs holder(crowd_uid, crowd_uid, [&] {
        const HANDLE mine = open_client();  // the only instance
        const int probe = send_probe(20000);
        waiting.send();
        const auto told = told_at(probe);
        done.receive();
        if (probe >= 0) ::close(probe);
        CloseHandle(mine);
        return std::to_string(told);
    });
    test_support::ChildAs other(served_uid, served_uid, [&] {
        if (!other_go.receive()) return std::string("never let go");
        const int probe = send_probe(20000);
        other_waiting.send();
        const auto told = told_at(probe);
        done.receive();
        if (probe >= 0) ::close(probe);
        return std::to_string(told);
    });
    ASSERT_TRUE(connected(server));
    ASSERT_TRUE(waiting.receive());
    ASSERT_TRUE(probes_sent_before_wait());
    other_go.send();
    ASSERT_TRUE(other_waiting.receive());
    ASSERT_TRUE(probes_sent_before_wait());
    const int mine = send_probe(20000);  // root's, the last to come
    ASSERT_TRUE(probes_sent_before_wait());
    // One instance: each told client goes on without opening it, and the
    // next in line is told.
    const HANDLE second = serve();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    const auto root_told = told_at(mine);
    ::close(mine);
    done.send();
    done.send();
    const auto other_told = std::stoll("0" + other.result()), holder_told = std::stoll("0" + holder.result());
    ASSERT_NE(root_told, 0);
    ASSERT_NE(other_told, 0);
    ASSERT_NE(holder_told, 0);
    EXPECT_LT(root_told, other_told) << "the system's own waiting client was not told first";
    EXPECT_LT(other_told, holder_told) << "the user holding a connection was told first";
    CloseHandle(second);
    CloseHandle(server);
}

// A client told of a free instance that never opens it holds nothing the
// next time: another user's client that opens right after it was told again
// gets the instance, not a busy pipe. The prober waits with probes sent by
// hand, each in line before an instance listens, and keeps its told
// connection open until its next wait, as WaitNamedPipe does.
TEST(Pipes, fairness_AUserToldOfAnInstanceThatDoesNotOpenItHoldsNothingNextTime) {
    TempMachine m;
    const HANDLE first = serve();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    const HANDLE mine = open_client();  // no instance listens
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(first));
    ForkSignal waiting, told, again, open_now;
    // Both children are forked before any thread of this test runs.
    test_support::ChildAs prober(crowd_uid, crowd_uid, [&] {
        std::string out;
        int probe = -1;
        for (int round = 0; round < 2; ++round) {
            if (round == 1 && !again.receive()) return std::string("never asked again");
            if (probe >= 0) ::close(probe);  // goes on without opening
            probe = send_probe(10000);
            waiting.send();
            out += told_at(probe) ? "told " : "not told ";
            told.send();
        }
        again.receive();  // the told connection stays open while the other user opens
        if (probe >= 0) ::close(probe);
        return out;
    });
    test_support::ChildAs other(served_uid, served_uid, [&] {
        if (!open_now.receive()) return std::string("never let go");
        const HANDLE pipe = open_client();
        if (pipe == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
        CloseHandle(pipe);
        return std::string("opened");
    });
    ASSERT_TRUE(waiting.receive());
    ASSERT_TRUE(probes_sent_before_wait());
    const HANDLE second = serve();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(told.receive());
    // The instance is this process's once the prober's hold is over.
    HANDLE mine_too = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 600 && mine_too == INVALID_HANDLE_VALUE; ++i) {
        mine_too = open_client();
        if (mine_too == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(mine_too, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(connected(second));
    again.send();
    ASSERT_TRUE(waiting.receive());
    ASSERT_TRUE(probes_sent_before_wait());
    const HANDLE third = serve();
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(told.receive());
    open_now.send();
    std::thread accept([third] { connected(third); });
    EXPECT_EQ(other.result(), "opened");
    again.send();
    EXPECT_EQ(prober.result(), "told told ");
    CloseHandle(third);  // ends the connect if no one came
    accept.join();
    for (const HANDLE h : {mine_too, mine, second, first}) CloseHandle(h);
}

// The descriptors a test's processes may hold, as many as the system lets.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One user's waiting clients past its bound are told the pipe is busy at
// once; another user's client still waits in line, and is told first when
// an instance listens, since it holds fewer connections.
TEST(Pipes, fairness_AUserPastItsWaitingBoundIsToldBusyAndNoOtherUser) {
    TempMachine m;
    raise_descriptor_limit();
    const HANDLE first = serve();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    constexpr std::size_t bound = 1024, past = 8;
    ForkSignal flooding, done, other_go;
    test_support::ChildAs crowd(crowd_uid, crowd_uid, [&] {
        const HANDLE held = open_client();  // the only instance
        if (held == INVALID_HANDLE_VALUE) return std::string("no instance");
        std::vector<int> probes;
        for (std::size_t i = 0; i < bound + past; ++i) probes.push_back(send_probe(20000));
        // The answers past the bound are awaited (a loaded machine may take a
        // while), then a short while more shows that no other probe has one.
        std::size_t answered = 0, failed = 0;
        std::vector<bool> heard(probes.size());
        const auto sweep = [&] {
            for (std::size_t i = 0; i < probes.size(); ++i) {
                pollfd p{probes[i], POLLIN, 0};
                win32::PipeWelcome welcome{};
                if (probes[i] < 0 || heard[i] || ::poll(&p, 1, 0) != 1) continue;
                heard[i] = true;
                if (win32::receive_record(probes[i], &welcome, sizeof welcome, 0) &&
                    welcome.status == ERROR_PIPE_BUSY)
                    ++answered;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // < the probes' 20 s
        for (sweep(); answered < past && std::chrono::steady_clock::now() < deadline; sweep())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sweep();
        for (const int fd : probes) failed += fd < 0;
        flooding.send();
        done.receive();
        for (const int fd : probes) ::close(fd);
        CloseHandle(held);
        return "busy " + std::to_string(answered) + " failed " + std::to_string(failed);
    });
    test_support::ChildAs other(served_uid, served_uid, [&] {
        if (!other_go.receive()) return std::string("never let go");
        if (!WaitNamedPipeW(pipe_name, 5000)) return "not told " + std::to_string(GetLastError());
        // As a client does, it waits again should another take the instance first.
        HANDLE pipe = open_client();
        for (int i = 0; i < 10 && pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY; ++i)
            if (WaitNamedPipeW(pipe_name, 5000)) pipe = open_client();
        if (pipe == INVALID_HANDLE_VALUE) return "open failed " + std::to_string(GetLastError());
        CloseHandle(pipe);
        return std::string("opened");
    });
    ASSERT_TRUE(connected(first));
    ASSERT_TRUE(flooding.receive(std::chrono::seconds(60)));
    other_go.send();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other user's client waits
    const HANDLE second = serve();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    std::thread accept([second] { connected(second); });
    EXPECT_EQ(other.result(), "opened");
    done.send();
    EXPECT_EQ(crowd.result(), "busy " + std::to_string(past) + " failed 0");
    CloseHandle(second);  // ends the connect if no one came
    accept.join();
    CloseHandle(first);
}


// A service of the pipe as the product's is: one instance listens at a time,
// the next made as soon as a client connects; each connection gets its
// request answered by one of a few workers. Stops when it goes.
class EchoService {
public:
    // The name is served once this returns.
    EchoService() : listening_(serve()) {
        for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { work(); });
        listener_ = std::thread([this] { listen(); });
    }
    ~EchoService() {
        {
            // Closing the listening instance ends its connect.
            std::lock_guard lock(mutex_);
            stop_ = true;
            CloseHandle(listening_);
        }
        listener_.join();
        changed_.notify_all();
        for (auto& w : workers_) w.join();
    }

private:
    // The next instance is made before the connected one is handed over, so
    // the name is never without one (a client would find no server).
    void listen() {
        HANDLE instance = INVALID_HANDLE_VALUE;
        {
            std::lock_guard lock(mutex_);
            instance = listening_;
        }
        while (connected(instance)) {
            const HANDLE next = serve();
            std::lock_guard lock(mutex_);
            queue_.push_back(instance);
            changed_.notify_one();
            if (stop_) {
                CloseHandle(next);
                return;
            }
            listening_ = instance = next;
        }
    }
    void work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const HANDLE pipe = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            BYTE buffer[64];
            DWORD done = 0;
            if (ReadFile(pipe, buffer, sizeof buffer, &done, nullptr)) WriteFile(pipe, buffer, done, &done, nullptr);
            FlushFileBuffers(pipe);
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
    }

    std::mutex mutex_;
    bool stop_ = false;
    HANDLE listening_ = INVALID_HANDLE_VALUE;
    std::condition_variable changed_;
    std::vector<HANDLE> queue_;
    std::vector<std::thread> workers_;
    std::thread listener_;
};

// One call as the product's client makes it: wait for the pipe and open it
// within 10 s, asking again when another took the instance first, then a
// request and its answer. The client's thread runs `late` behind when told:
// the first time, or `every` time.
bool call(std::chrono::milliseconds late, bool every) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (bool first = true; pipe == INVALID_HANDLE_VALUE; first = false) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitNamedPipeW(pipe_name, DWORD(std::max<long long>(left.count(), 1)))) return false;
        if (first || every) std::this_thread::sleep_for(late);
        pipe = open_client();
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) return false;
    }
    BYTE answer[8] = {};
    DWORD done = 0;
    const bool ok = WriteFile(pipe, "ping", 4, &done, nullptr) && ReadFile(pipe, answer, sizeof answer, &done, nullptr) &&
                    done == 4;
    CloseHandle(pipe);
    return ok;
}

// One user's clients at the door: each calls `calls` times, or (0) until
// the user is told to stop; one that does not open only waits for the pipe.
struct Calling {
    std::uint32_t uid;
    unsigned clients;
    std::chrono::milliseconds late{0};
    bool late_every = false;
    bool opens = true;
    unsigned calls = 0;
};

// "answered A lost L" of a user's calling clients, or "told T" of clients
// that only wait. Without a count of calls they go on until `stop` comes;
// `measured`, they go on until its third word, the first two marking the
// part alone and the part beside others: ", B in M ms beside, C in N ms
// alone" is added.
std::string clients_calling(const Calling& c, ForkSignal& stop, bool measured) {
    using Clock = std::chrono::steady_clock;
    std::atomic<unsigned> answered{0}, lost{0}, told{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < c.clients; ++i)
        threads.emplace_back([&] {
            for (unsigned n = 0; c.calls ? n < c.calls : !stopping; ++n) {
                if (!c.opens) told += WaitNamedPipeW(pipe_name, 1000) ? 1 : 0;
                else if (call(c.late, c.late_every)) ++answered;
                else ++lost;
            }
        });
    std::string parts;
    if (!c.calls) {
        unsigned at[3] = {};
        Clock::time_point when[3];
        for (int word = 0; word < (measured ? 3 : 1); ++word) {
            (void)stop.receive(std::chrono::minutes(2));
            at[word] = answered;
            when[word] = Clock::now();
        }
        const auto ms = [](Clock::duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        if (measured)
            parts = ", " + std::to_string(at[2] - at[1]) + " in " + ms(when[2] - when[1]) + " ms beside, " +
                    std::to_string(at[1] - at[0]) + " in " + ms(when[1] - when[0]) + " ms alone";
        stopping = true;
    }
    for (auto& t : threads) t.join();
    if (!c.opens) return "told " + std::to_string(told);
    return "answered " + std::to_string(answered) + " lost " + std::to_string(lost) + parts;
}

// What the users of one round said, `others` first, then the row's.
struct Said {
    std::vector<std::string> others, row;
};

// `others` (prompt users calling until told to stop) at a service of the
// pipe, alone for a second once started, then beside the row's users until
// every row user that opens has made its calls (and a second at least), each
// saying its answers alone and beside them.
Said calling_beside(const std::vector<Calling>& others, const std::vector<Calling>& row) {
    using namespace std::chrono_literals;
    ForkSignal go_others, go_row;
    std::vector<std::unique_ptr<ForkSignal>> stops;
    std::vector<std::unique_ptr<test_support::ChildAs>> children;
    // Forked before the service's threads start, each waits for the word.
    const auto fork_user = [&](const Calling& c, ForkSignal& go, bool measured) {
        stops.push_back(std::make_unique<ForkSignal>());
        ForkSignal* stop = stops.back().get();
        children.push_back(std::make_unique<test_support::ChildAs>(c.uid, c.uid, [&go, c, stop, measured] {
            if (!go.receive()) return std::string("never let go");
            return clients_calling(c, *stop, measured);
        }));
    };
    for (const Calling& c : others) fork_user(c, go_others, true);
    for (const Calling& c : row) fork_user(c, go_row, false);
    const auto tell_others = [&] {
        for (std::size_t i = 0; i < others.size(); ++i) stops[i]->send();
    };
    const EchoService service;
    for (std::size_t i = 0; i < others.size(); ++i) go_others.send();
    std::this_thread::sleep_for(500ms);  // their threads started and calling
    tell_others();
    std::this_thread::sleep_for(1s);
    tell_others();
    const auto beside = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < row.size(); ++i) go_row.send();
    Said said;
    said.row.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i].calls) said.row[i] = children[others.size() + i]->result();
    std::this_thread::sleep_until(beside + 1s);
    tell_others();
    for (std::size_t i = 0; i < row.size(); ++i)
        if (!row[i].calls) {
            stops[others.size() + i]->send();
            said.row[i] = children[others.size() + i]->result();
        }
    for (std::size_t i = 0; i < others.size(); ++i) said.others.push_back(children[i]->result());
    return said;
}

// Each of `others` lost nothing and, beside the row's users, was answered
// at least half its even share among every user of the round of what it got
// alone, in the same minutes. (The door's model holds each to its even
// share; here the processes' own cost on a shared machine comes on top, and
// a late user whose clients always wait takes its whole share.)
void expect_half_even_shares(const Said& said, std::size_t users) {
    for (const std::string& text : said.others) {
        SCOPED_TRACE(text);
        unsigned answered = 0, lost = 0, beside = 0, alone = 0;
        long long beside_ms = 0, alone_ms = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "answered %u lost %u, %u in %lld ms beside, %u in %lld ms alone",
                              &answered, &lost, &beside, &beside_ms, &alone, &alone_ms),
                  6);
        EXPECT_EQ(lost, 0u);
        ASSERT_GT(beside_ms, 0);
        ASSERT_GT(alone, 0u);
        const double share = (double(beside) / double(beside_ms)) / (double(alone) / double(alone_ms));
        EXPECT_GE(share, double(said.others.size()) / double(users) / 2) << "the share of what it gets alone";
    }
}

// Users whose told clients open late (or never) beside two users' crowds
// of looping clients that outlast them: every call of a user that opens is
// answered, and each crowd loses nothing, gets about what the other does,
// and keeps half its even share of what the two get alone beside users that
// open; root the same.
TEST(Pipes, door_ClientsOpeningLateBesideTwoCrowdsAreAllAnswered) {
    TempMachine m;
    raise_descriptor_limit();
    struct Case {
        const char* name;
        std::vector<Calling> row;
    };
    using std::chrono::milliseconds;
    constexpr unsigned crowd = 32, calls = 4;
    const Case cases[] = {
        {"a user opening at once", {{1003, 1, milliseconds(0), false, true, calls}}},
        {"a user opening 150 ms late", {{1003, 1, milliseconds(150), false, true, calls}}},
        {"a user opening 30 ms late at every tell", {{1003, 1, milliseconds(30), true, true, calls}}},
        {"a user of 16 clients opening 19 ms late", {{1003, 16, milliseconds(19), false, true, calls}}},
        {"two users opening 240 ms late",
         {{1003, 1, milliseconds(240), false, true, calls}, {1004, 1, milliseconds(240), false, true, calls}}},
        {"a user never opening", {{1003, 8, milliseconds(0), false, false}}},
        {"root opening 150 ms late", {{0, 1, milliseconds(150), false, true, calls}}},
        {"root never opening", {{0, 8, milliseconds(0), false, false}}},
    };
    const std::vector<Calling> crowds = {{crowd_uid, crowd}, {served_uid, crowd}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Said said = calling_beside(crowds, c.row);
        for (std::size_t i = 0; i < c.row.size(); ++i) {
            if (c.row[i].opens) EXPECT_EQ(said.row[i], "answered " + std::to_string(c.row[i].clients * calls) + " lost 0");
            else EXPECT_EQ(said.row[i].rfind("told ", 0), 0u) << said.row[i];
        }
        // A user that only waits for the pipe costs the greeter's rounds (a
        // share of the processors), not the door's time.
        if (c.row[0].opens) expect_half_even_shares(said, crowds.size() + c.row.size());
        unsigned answered[2] = {};
        for (int i = 0; i < 2; ++i) (void)std::sscanf(said.others[i].c_str(), "answered %u", &answered[i]);
        EXPECT_LE(answered[0], 2 * answered[1]);
        EXPECT_LE(answered[1], 2 * answered[0]);
    }
}

// A victim of 8 clients beside users whose told clients open late keeps half
// its even share of what it gets alone, in the same minutes.
TEST(Pipes, door_AVictimBesideLateUsersKeepsHalfItsEvenShare) {
    TempMachine m;
    raise_descriptor_limit();
    using std::chrono::milliseconds;
    constexpr unsigned calls = 4;
    const std::vector<std::vector<Calling>> rows = {
        {{1003, 16, milliseconds(19), false, true, calls}},
        {{1003, 1, milliseconds(240), false, true, calls}, {1004, 1, milliseconds(240), false, true, calls}},
        {{1003, 1, milliseconds(30), true, true, calls},
         {1004, 1, milliseconds(30), true, true, calls},
         {1005, 1, milliseconds(30), true, true, calls}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size()) + " late users, the first of " + std::to_string(row[0].clients) +
                     " clients " + std::to_string(row[0].late.count()) + " ms late");
        const Said said = calling_beside({{served_uid, 8}}, row);
        for (std::size_t i = 0; i < row.size(); ++i)
            EXPECT_EQ(said.row[i], "answered " + std::to_string(row[i].clients * calls) + " lost 0");
        expect_half_even_shares(said, 1 + row.size());
    }
}

}  // namespace
