// The pipe calls and the client side: connecting to a name's socket,
// refusing a server that is not LocalSystem, the greeting, and the pipe
// route the file front sends "\\.\Pipe\..." opens to. The route is
// registered when this unit is linked in (every pipe call lives here).

#include "win32/pipes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "pipe_pending.h"
#include "pipe_server.h"
#include "win32/errors.h"
#include "win32/file_route.h"
#include "win32/handles.h"
#include "win32/pipes_test_hooks.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace win32 {
namespace {

constexpr DWORD system_default_timeout_ms = 50;

std::mutex after_empty_peek_mutex;
std::function<void()> after_empty_peek;  // under the mutex

// The step is moved out under the lock, so it runs once, and is called after the lock is released,
// so it may install another step without deadlocking.
void run_after_empty_peek() {
    std::function<void()> step;
    {
        const std::lock_guard lock(after_empty_peek_mutex);
        step = std::exchange(after_empty_peek, nullptr);
    }
    if (step) step();
}

class PipeClient : public FileObject {
public:
    PipeClient(std::shared_ptr<PipeEnd> end, bool overlapped)
        : end_(std::move(end)), overlapped_(overlapped) {}
    // Closing the handle ends a read it left pending.
    ~PipeClient() override {
        // Reads started by any thread are cancelled, since the handle may be closed on another
        // thread than the one that started the read.
        if (overlapped_) cancel_pending_read(*end_, true);
    }
    BOOL read(void* buffer, DWORD size, DWORD& done, const std::uint64_t*) override {
        return end_->read(buffer, size, done);
    }
    // On an overlapped handle a read that finds no message waits pending.
    BOOL read_overlapped(void* buffer, DWORD size, DWORD& done, OVERLAPPED& overlapped) override {
        return read_pipe_overlapped(end_, overlapped_, buffer, size, done, overlapped);
    }
    BOOL cancel_io(bool any_thread) override {
        if (overlapped_) cancel_pending_read(*end_, any_thread);
        return TRUE;
    }
    BOOL write(const void* buffer, DWORD size, DWORD& done, const std::uint64_t*) override {
        return end_->write(buffer, size, done);
    }
    BOOL flush() override { return TRUE; }
    PipeEnd& end() { return *end_; }

private:
    std::shared_ptr<PipeEnd> end_;
    const bool overlapped_;
};

// What one greeting gave. fd is set only after a successful open, and the receiver then owns it.
// welcome matters on a busy answer too: WaitNamedPipeW takes the default time-out from it.
struct Greeting {
    DWORD error = ERROR_SUCCESS;
    int fd = -1;
    PipeWelcome welcome{};
};

// A missing socket file and a socket nobody listens on both mean there is no server. EAGAIN
// becomes ERROR_PIPE_BUSY, the result on which WaitNamedPipeW tries again.
DWORD connect_error(int e) {
    switch (e) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EAGAIN: return ERROR_PIPE_BUSY;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return error_from_errno(e);
    }
}

// fd must come in as -1, because the early returns leave it alone. Success hands the caller an
// open connection; a failed connect closes it and puts -1 back.
DWORD connect_socket(const std::u16string& folded, int& fd) {
    std::string dir;
    if (const DWORD e = pipe_dir(dir)) return e;
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return connect_error(errno);
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path(dir_fd, pipe_stem(folded) + ".sock");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int saved = errno;
    ::close(dir_fd);
    if (rc == 0) return ERROR_SUCCESS;
    if (fd >= 0) ::close(fd);
    fd = -1;
    return connect_error(saved);
}

// Only LocalSystem serves pipes: anyone else on the socket is a squatter.
bool server_is_trusted(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return principal_of(Identity{cred.uid, cred.gid, {}, 0}).local_system;
}

// The connection of this thread's last wait that was told of a free
// instance. The server holds the instance for this user while it is open:
// it closes once the thread's open has been greeted, or at the thread's next
// wait (it went on without opening).
class ToldProbe {
public:
    ~ToldProbe() { drop(); }
    void keep(int fd) {
        drop();
        fd_ = fd;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        // Cleared so that a second drop() cannot close a descriptor number the process has since
        // reused.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One per thread, so an open ends the hold only of a wait made on its own thread. A thread that
// exits closes its connection through the destructor.
ToldProbe& told_probe() {
    thread_local ToldProbe probe;
    return probe;
}

// Connects, checks the server, sends the hello and waits for the welcome. access holds the rights
// wanted for an open, but for a probe the milliseconds it may wait; an endless wait of 0xFFFFFFFF
// is cut to max_probe_wait_ms before the cast to int, which would turn it into -1.
Greeting greet_server(const std::u16string& folded, std::uint32_t kind, DWORD access) {
    Greeting g;
    if ((g.error = connect_socket(folded, g.fd))) return g;
    const PipeHello hello{pipe_hello_magic, kind, access};
    // A probe waits at the server, in its user's line, as long as it may.
    const int answer_ms =
        greeting_timeout_ms + (kind == pipe_probe ? static_cast<int>(std::min(access, max_probe_wait_ms)) : 0);
    // The server is checked before the hello, so a refused one is sent nothing. A missing, late or
    // wrong answer counts as busy, which lets WaitNamedPipeW ask again.
    if (!server_is_trusted(g.fd)) g.error = ERROR_ACCESS_DENIED;
    else if (!send_record(g.fd, &hello, sizeof hello) ||
             !receive_record(g.fd, &g.welcome, sizeof g.welcome, answer_ms) ||
             g.welcome.magic != pipe_welcome_magic)
        g.error = ERROR_PIPE_BUSY;
    else
        g.error = g.welcome.status;
    // Ownership of the connection is settled here: a told probe's moves to told_probe(), an
    // accepted open's stays in g.fd, and on an error it is closed.
    if (kind == pipe_probe && !g.error) {
        told_probe().keep(g.fd);
        g.fd = -1;
    } else if (g.error || kind == pipe_probe) {
        ::close(g.fd);
        g.fd = -1;
    }
    return g;
}

class PipeRoute : public FileRoute {
public:
    DWORD open(const OpenRequest& request, std::shared_ptr<FileObject>& file, bool& existed) override {
        std::u16string folded;
        if (!pipe_name_of(request.path, folded)) return ERROR_FILE_NOT_FOUND;
        const Greeting g = greet_server(folded, pipe_open, request.access);
        // Dropped only after the greeting, whatever its result: closing it earlier would give up
        // the held instance before this open could claim it.
        told_probe().drop();
        if (g.error) return g.error;
        file = std::make_shared<PipeClient>(std::make_shared<PipeEnd>(g.fd, g.welcome.message_cap, false),
                                            (request.flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0);
        existed = true;
        return ERROR_SUCCESS;
    }
};

// The static is initialised once even when several threads call. The pipe calls use this too, in
// case they run before route_at_start is initialised.
void ensure_route() {
    static const bool registered = [] {
        register_pipe_route(std::make_shared<PipeRoute>());
        return true;
    }();
    (void)registered;
}

[[maybe_unused]] const bool route_at_start = (ensure_route(), true);

std::u16string_view text_of(LPCWSTR text) {
    return text ? std::u16string_view(text, text_length(text, 1024)) : std::u16string_view{};
}

// Sets ERROR_INVALID_HANDLE when the handle is not a Kind, so functions that take either end use
// it for their last try only. The shared pointer keeps the object alive through the call.
template <class Kind>
std::shared_ptr<Kind> pipe_of(HANDLE h) {
    auto object = lookup_handle_as<Kind>(h);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Wait, then open; another client may take the instance the wait found free
// before the open reaches it, and the two are tried again until the time-out
// (the pipe's default one for NMPWAIT_USE_DEFAULT_WAIT) has passed.
HANDLE open_when_free(LPCWSTR name, DWORD timeout) {
    const auto start = std::chrono::steady_clock::now();
    const DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? system_default_timeout_ms : timeout;
    // The first wait gets the caller's value unchanged, so WaitNamedPipeW still sees a request for
    // the default wait; later rounds pass what remains.
    DWORD wait = timeout;
    for (;;) {
        if (!WaitNamedPipeW(name, wait)) return INVALID_HANDLE_VALUE;
        const HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
        if (limit == NMPWAIT_WAIT_FOREVER) continue;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // With a limit of 200, a race lost at 150 ms leaves a wait of 50; at 200 the call ends,
        // with the open's ERROR_PIPE_BUSY as the last error.
        if (waited.count() >= limit) return INVALID_HANDLE_VALUE;
        wait = static_cast<DWORD>(std::max<long long>(limit - waited.count(), 1));  // 0 is the default wait
    }
}

}  // namespace
}  // namespace win32

using namespace win32;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD, DWORD, DWORD default_timeout, LPSECURITY_ATTRIBUTES security) {
    ensure_route();
    std::u16string folded;
    if (!pipe_name_of(text_of(name), folded)) return SetLastError(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
    if (!(open_mode & PIPE_ACCESS_DUPLEX) || max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES)
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    PipeSettings settings{open_mode, pipe_mode, max_instances, default_timeout, {}};
    DWORD error = ERROR_SUCCESS;
    // An empty result without an error falls back to a default list for the caller's user; an
    // error ends the call instead of falling back.
    const auto given = dacl_of(security ? security->lpSecurityDescriptor : nullptr, error);
    if (error) return SetLastError(error), INVALID_HANDLE_VALUE;
    settings.dacl = given ? *given : default_dacl(principal_of(caller_identity()).user, GENERIC_READ);
    std::shared_ptr<PipeInstance> instance;
    if ((error = PipeInstance::create(folded, settings, instance))) return SetLastError(error), INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return insert_handle(std::move(instance));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED) {
    const auto instance = pipe_of<PipeInstance>(pipe);
    return instance ? instance->connect(pipe) : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
    const auto instance = pipe_of<PipeInstance>(pipe);
    return instance ? instance->disconnect() : FALSE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_available,
                   LPDWORD left_this_message) {
    if (const auto instance = lookup_handle_as<PipeInstance>(pipe)) {
        const BOOL ok = instance->peek(buffer, size, read, total_available, left_this_message);
        // Runs only after a peek at a server's end whose caller asked for the total and got 0, so
        // the step falls between that answer and the caller's next move.
        if (ok && total_available && *total_available == 0) run_after_empty_peek();
        return ok;
    }
    const auto client = pipe_of<PipeClient>(pipe);
    return client ? client->end().peek(buffer, size, read, total_available, left_this_message) : FALSE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
    ensure_route();
    std::u16string folded;
    if (!pipe_name_of(text_of(name), folded)) return fail(ERROR_FILE_NOT_FOUND);
    told_probe().drop();
    const auto start = std::chrono::steady_clock::now();
    // The server holds a probe until an instance listens or the time it may
    // wait there ends; the default wait is known after the first answer.
    DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? 0 : timeout;
    // For the default wait the first probe may wait 0 ms, just to learn the pipe's time-out from
    // the welcome. If that says 500 and 10 ms have passed, the next probe may wait 490.
    bool limit_known = timeout != NMPWAIT_USE_DEFAULT_WAIT;
    for (;;) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // With a limit of 100 and 103 ms gone after the pause below, the difference is -3; it is
        // raised to 0, as the cast to DWORD would make it a wait of many days.
        DWORD may_wait = 0;
        if (limit_known)
            may_wait = limit == NMPWAIT_WAIT_FOREVER
                           ? limit
                           : static_cast<DWORD>(std::max<long long>(limit - waited.count(), 0));
        const Greeting g = greet_server(folded, pipe_probe, may_wait);
        if (g.error == ERROR_SUCCESS) return TRUE;
        if (g.error != ERROR_PIPE_BUSY) return fail(g.error);
        if (!limit_known) {
            // A busy result that came without a welcome leaves default_timeout at 0, so the system
            // default applies and stays for the rest of the call.
            limit = g.welcome.default_timeout ? g.welcome.default_timeout : system_default_timeout_ms;
            limit_known = true;
        }
        if (limit != NMPWAIT_WAIT_FOREVER &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limit))
            return fail(ERROR_SEM_TIMEOUT);
        // Keeps the loop from spinning when the server answers busy at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

BOOL CallNamedPipeW(LPCWSTR name, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                    LPDWORD read, DWORD timeout) {
    // Set first so that a failed wait or open also reports 0 bytes.
    if (read) *read = 0;
    const HANDLE pipe = open_when_free(name, timeout);
    if (pipe == INVALID_HANDLE_VALUE) return FALSE;
    // Message mode makes a reply longer than out_size fail: 20 bytes into 16 give FALSE,
    // ERROR_MORE_DATA and a count of 16. In byte mode the read would succeed and the other 4 bytes
    // be lost unnoticed at the close.
    DWORD mode = PIPE_READMODE_MESSAGE, written = 0, got = 0;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    BOOL ok = WriteFile(pipe, in_buffer, in_size, &written, nullptr);
    if (ok) ok = ReadFile(pipe, out_buffer, out_size, &got, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(pipe);
    if (read) *read = got;
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
    // Both settings are replaced together: a mode without PIPE_NOWAIT makes reads block again. A
    // null mode changes nothing and succeeds on a valid pipe handle.
    const bool message = mode && (*mode & PIPE_READMODE_MESSAGE);
    const bool no_wait = mode && (*mode & PIPE_NOWAIT);
    if (const auto instance = lookup_handle_as<PipeInstance>(pipe))
        return mode ? instance->set_read_mode(message, no_wait) : TRUE;
    const auto client = pipe_of<PipeClient>(pipe);
    if (!client) return FALSE;
    if (mode) {
        client->end().set_message_mode(message);
        client->end().set_no_wait(no_wait);
    }
    return TRUE;
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG process_id) {
    const auto instance = pipe_of<PipeInstance>(pipe);
    if (!instance) return FALSE;
    if (!process_id) return fail(ERROR_INVALID_PARAMETER);
    return instance->client_process_id(*process_id);
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    const auto instance = pipe_of<PipeInstance>(pipe);
    return instance ? instance->impersonate_client() : FALSE;
}

namespace win32 {

ScopedAfterEmptyPeek::ScopedAfterEmptyPeek(std::function<void()> step) {
    // There is one slot for the whole process: a second object replaces the first one's step, and
    // whichever is destroyed first clears it.
    const std::lock_guard lock(after_empty_peek_mutex);
    after_empty_peek = std::move(step);
}

ScopedAfterEmptyPeek::~ScopedAfterEmptyPeek() {
    // Clears a step not yet taken; one already taken by a peek on another thread may still be
    // running, so what it captures must outlive that peek.
    const std::lock_guard lock(after_empty_peek_mutex);
    after_empty_peek = nullptr;
}

}  // namespace win32
