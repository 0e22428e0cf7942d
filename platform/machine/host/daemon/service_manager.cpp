// The kernel host's service manager. Map of this file:
//   runtime state   one Runtime per service that has handles or a process
//   manager thread  forks services (PR_SET_PDEATHSIG follows the forking
//                   thread, so it is this long-lived one), reads their
//                   control channels, reaps them
//   operations      create, open, start, control, query, delete, close
//   serving         scm.sock frames of one connection
//   boot and stop   automatic start, orderly or hard stop, power events
// One mutex guards the runtime state; every change is announced on one
// condition variable that callers wait on with a bound.

#include "service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "handle_bounds.h"
#include "service_database.h"
#include "socket_server.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/heap_policy.h"
#include "win32/identity.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/scm_frame.h"
#include "win32/text.h"

// Requests from scm.sock reach Conversation::serve, which maps handles to keys and calls the Impl
// operations. A start runs from start_service to launch, which queues a SpawnRequest and sleeps
// until the manager thread has forked. The child then talks over its socket pair, and read_channel
// turns its frames into the Runtime fields that waiting callers watch. A Runtime stays while it
// has a handle, a state other than stopped or a process, and forget_if_gone alone erases it; code
// that lets the lock go must keep one of these true. listen comes before start_automatic, and stop
// ends the threads in a fixed order.
extern char** environ;

namespace machine {
namespace {

namespace scm = win32::scm;
using Clock = std::chrono::steady_clock;

// A connection holds a thread only while a request of it is in service. An
// ordinary user may hold 16, with 4 requests in service at once; ordinary
// users together are bounded only by the descriptors, which always leave
// some for the machine's own processes and the kernel's files
// (machine_descriptors()).
constexpr ConnectionBounds connection_bounds{.per_user = 16, .busy_per_user = 4};
// The service handles a connection may hold open, and one ordinary user on
// all its connections: the product's programs hold one or two.
constexpr HandleBounds service_handle_bounds{.per_connection = 256, .per_user = 1024};
// A dependency on this name counts as met in start_service, without a lookup.
constexpr char16_t builtin_rpcss[] = u"RPCSS";
constexpr char16_t log_source[] = u"Service Control Manager";
// System log event ids.
constexpr DWORD event_start_failed = 7000;
constexpr DWORD event_bad_entry = 7002;
constexpr DWORD event_terminated = 7034;

// The map is keyed without regard to case: "Spooler" and "SPOOLER" share one entry. Runtime::name
// keeps a spelling as given, for the registry and the logs.
std::u16string key_of(std::u16string_view name) {
    std::u16string k(name);
    for (char16_t& c : k) c = win32::to_upper(c);
    return k;
}

void system_record(DWORD id, std::vector<std::u16string> strings) {
    win32::EventRecord r;
    r.source = log_source;
    r.type = EVENTLOG_ERROR_TYPE;
    r.event_id = id;
    r.strings = std::move(strings);
    (void)win32::append_event_record("System", std::move(r));
}

std::u16string number_text(DWORD n) { return win32::utf8_to_utf16(std::to_string(n)); }

// The low four bits of a service type are the driver kinds. An own-process service is 0x10 and a
// shared one 0x20, so both give 0 here, while a kernel driver (1) does not.
bool is_driver(const win32::ServiceConfig& c) { return (c.type & 0x0F) != 0; }

// Indexed by the Windows state number, from SERVICE_STOPPED (1) to SERVICE_PAUSED (7); 0 and
// anything from 8 up give "?".
const char* state_name(DWORD state) {
    static const char* const names[] = {"?", "stopped", "start-pending", "stop-pending", "running",
                                        "continue-pending", "pause-pending", "paused"};
    return state < 8 ? names[state] : "?";
}

const char* start_name(DWORD start) {
    static const char* const names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "?";
}

// What the manager knows of a service beyond its database entry. The default status is that of a
// stopped service, which query also hands out when there is no entry.
struct Runtime {
    std::u16string name;
    SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
    // Above 0 from the fork until reap has collected the process, so it can outlast a STOPPED
    // status.
    pid_t pid = 0;
    std::uint64_t launch = 0;  // which of the manager's launches this is, never reused
    // The daemon's end of the socket pair, null before a launch and once the channel has ended. It
    // is shared because the manager thread polls and reads it without the lock while another
    // thread may drop it.
    std::shared_ptr<UnixSocket> channel;
    // Set by the child's ready frame; launch sends run_service only after it.
    bool ready = false;
    // Deletion was asked for. From then on opens, starts and a create under this name are refused
    // until the entry is gone.
    bool marked = false;
    // The registry key is gone although the entry may still wait for its process; this keeps the
    // delete from being repeated on each tick.
    bool key_deleted = false;
    // Client handles, plus the short holds that start_service and deliver take while the lock is
    // free.
    int handles = 0;
    // Handlers' answers by control id, filed by read_channel and taken out by the deliver that
    // waits. An answer that comes too late stays until the next launch clears the map.
    std::map<std::uint32_t, DWORD> results;
};

// The status callers see. A service that reported STOPPED is stopping
// until its process is gone: a start waits for that (1056 before it), so
// STOPPED is told only once a start can succeed.
SERVICE_STATUS_PROCESS reported(const Runtime& rt) {
    SERVICE_STATUS_PROCESS s = rt.status;
    if (s.dwCurrentState == SERVICE_STOPPED && rt.pid > 0) s.dwCurrentState = SERVICE_STOP_PENDING;
    return s;
}

// One fork asked of the manager thread. It lives on launch's stack while the queue holds a bare
// pointer to it. `error` is an errno and counts only when `pid` is still -1.
struct SpawnRequest {
    std::string path;
    std::vector<std::string> argv, env;
    std::string log;
    int child_fd = -1;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

}  // namespace

class ServiceManager::Impl {
public:
    Impl(const Machine& machine, ServiceManagerOptions options)
        : machine_(machine), options_(options) {}

    // After a failure the caller must still call stop(), which joins the manager thread that may
    // already run and closes the pipe.
    bool listen(std::string& error);
    void start_automatic();
    void stop(Stop how);
    void power_event(DWORD event_type);
    std::string list();

private:
    // ---- manager thread
    void manager_loop();
    void run_spawns();
    void spawn(SpawnRequest& request);
    // One frame of a service's channel taken in; false once the channel is
    // done (its end, a bad frame) or no longer the service's.
    bool read_channel(const std::u16string& key, const std::shared_ptr<UnixSocket>& channel);
    void reap();
    void wake();

    // ---- operations (take the lock themselves)
    DWORD create(const win32::ServiceConfig& config, std::u16string& key);
    // On success one handle is counted for the returned key, as with create; the caller owes one
    // release() for it.
    DWORD open(std::u16string_view name, std::u16string& key);
    DWORD start_service(const std::u16string& key, const std::vector<std::u16string>& args,
                        int depth = 0);
    DWORD control(const std::u16string& key, DWORD control, bool admin,
                  SERVICE_STATUS_PROCESS& status);
    DWORD query(const std::u16string& key, SERVICE_STATUS_PROCESS& status);
    DWORD remove(const std::u16string& key);
    void release(const std::u16string& key);

    // ---- under the lock
    DWORD launch(std::unique_lock<std::mutex>& lock, Runtime& rt, const win32::ServiceConfig& config,
                 const std::vector<std::u16string>& args);
    std::optional<DWORD> deliver(std::unique_lock<std::mutex>* wait, Runtime& rt, DWORD control,
                                 DWORD event_type);
    void forget_if_gone(const std::u16string& key);
    void kill_all(std::unique_lock<std::mutex>& lock);

    // ---- serving
    class Conversation;

    const Machine& machine_;
    ServiceManagerOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // A std::map keeps references to its entries good while others come and go. launch and deliver
    // rely on that, as they use their Runtime again after a wait that let the lock go.
    std::map<std::u16string, Runtime> runtime_;
    std::deque<SpawnRequest*> spawns_;
    std::uint32_t next_control_ = 1;
    // Refuses new starts and ends the wait for readiness in launch. The manager thread runs on, as
    // it must still reap.
    bool stopping_ = false;
    // Ends the manager thread; stop() sets it only after kill_all, which needs that thread.
    bool quit_ = false;
    std::uint64_t launches_ = 0;
    // Read end and write end of a pipe that pulls the manager thread out of its poll.
    int wake_[2] = {-1, -1};
    std::thread manager_;
    std::thread automatic_;
    UserHandles user_handles_{service_handle_bounds};  // outlives the connections
    std::unique_ptr<SocketServer> server_;
    bool stopped_ = false;
};

// ---------------------------------------------------------------- manager thread

void ServiceManager::Impl::wake() {
    // When the pipe is full the write fails and nothing is lost: the bytes already in it end the
    // poll.
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
}

void ServiceManager::Impl::manager_loop() {
    for (;;) {
        // Slot 0 is the wake pipe, so fds[i] belongs to channels[i - 1] in the loop below.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        std::vector<std::pair<std::u16string, std::shared_ptr<UnixSocket>>> channels;
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
            for (auto& [key, rt] : runtime_)
                if (rt.channel) {
                    // The copied pointer keeps the socket open through the poll and the read, even
                    // if the entry drops its channel meanwhile.
                    channels.emplace_back(key, rt.channel);
                    fds.push_back({rt.channel->fd(), POLLIN, 0});
                }
        }
        // Children are reaped on a tick: their exit has no descriptor to poll.
        ::poll(fds.data(), fds.size(), 50);
        // The pipe is drained before the queue is looked at. A wake that comes after the drain
        // stays in the pipe and ends the next poll at once, so no request is missed.
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        run_spawns();
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents) read_channel(channels[i - 1].first, channels[i - 1].second);
        reap();
    }
}

void ServiceManager::Impl::run_spawns() {
    // Held across the fork, so a woken launch finds `done` together with the pid or the error.
    // Once the lock is let go the request may be gone with its caller's stack, so nothing here may
    // touch it after that.
    std::unique_lock lock(mutex_);
    while (!spawns_.empty()) {
        SpawnRequest* request = spawns_.front();
        spawns_.pop_front();
        spawn(*request);
        request->done = true;
        changed_.notify_all();
    }
}

// Everything the child needs is prepared before fork(): after it, the child
// only makes async-signal-safe calls.
void ServiceManager::Impl::spawn(SpawnRequest& r) {
    std::vector<char*> argv, env;
    // These pointers reach into the request's own strings, which must stay unchanged until execve.
    for (auto& a : r.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : r.env) env.push_back(e.data());
    env.push_back(nullptr);
    // A signal mask and ignored signals survive execve, so the child resets the mask and SIGPIPE;
    // otherwise the service would start with the daemon's settings.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        r.error = errno;
        return;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the daemon died between fork and prctl, no death signal would ever come. A changed
        // parent id shows that case, and the child leaves.
        if (::getppid() != parent) ::_exit(127);
        ::sigaction(SIGPIPE, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Neither this open nor the log's is vital: when one fails, the child keeps the
        // descriptors it inherited and still runs.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        const int log = ::open(r.log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // Nothing of the daemon's (its sockets, disk images) reaches the service.
        ::close_range(3, static_cast<unsigned>(r.child_fd) - 1, 0);
        ::close_range(static_cast<unsigned>(r.child_fd) + 1, ~0u, 0);
        ::fcntl(r.child_fd, F_SETFD, 0);
        ::execve(r.path.c_str(), argv.data(), env.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so a kill of the group never misses it
    r.pid = pid;
}

bool ServiceManager::Impl::read_channel(const std::u16string& key,
                                        const std::shared_ptr<UnixSocket>& channel) {
    // Read without the lock, since a slow sender can hold this call until the socket's receive
    // timeout.
    auto frame = scm::read_frame(*channel, scm::channel_magic);
    std::lock_guard lock(mutex_);
    const auto it = runtime_.find(key);
    // The entry may have gone or its channel changed while the frame was read. Such a frame is
    // thrown away, so an old process cannot alter the state of a newer launch.
    if (it == runtime_.end() || it->second.channel != channel) return false;
    Runtime& rt = it->second;
    bool ok = frame.has_value();
    if (ok) {
        scm::Reader r(frame->payload);
        std::u16string name;
        SERVICE_STATUS_PROCESS s{};
        std::uint32_t result = 0;
        switch (frame->op) {
        case scm::Op::ready: rt.ready = true; break;
        case scm::Op::control_done:
            ok = r.u32(result) && r.done();
            if (ok) rt.results[frame->handle] = result;
            break;
        case scm::Op::report:
            // The state must lie in 1 to 7. A report outside that range, or one with bytes left
            // over, ends the channel like any bad frame.
            ok = r.text(name) && r.status(s) && r.done() && s.dwCurrentState >= SERVICE_STOPPED &&
                 s.dwCurrentState <= SERVICE_PAUSED;
            if (ok) {
                // The pid is the manager's own record, not what the service put in its report.
                s.dwProcessId = static_cast<DWORD>(rt.pid);
                s.dwServiceFlags = 0;
                rt.status = s;
            }
            break;
        default: ok = false;
        }
    }
    // End of stream or a frame the dispatcher never sends: the channel is done.
    if (!ok) rt.channel.reset();
    changed_.notify_all();
    return ok;
}

namespace {

// Polls with a timeout of zero, so it never waits. A hang-up counts as readable, which lets the
// end of the stream be read and noticed too.
bool readable_now(const UnixSocket& channel) {
    pollfd p{channel.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace

// What an ended process wrote before it went (its last reports, the answers
// to controls) is read before its channel is dropped: a service that stopped
// and exited at once is stopped, not crashed, and the control that stopped
// it is answered. That reading can meet the channel's end and drop it, so
// a start since is told by its launch's number, not by the channel.
void ServiceManager::Impl::reap() {
    struct Ended {
        std::u16string key;
        std::shared_ptr<UnixSocket> channel;
        std::uint64_t launch;
    };
    std::vector<Ended> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, rt] : runtime_) {
            int status = 0;
            // Asks for each known pid in turn instead of any child, so the exit status of a child
            // that is not in the map is not taken.
            if (rt.pid <= 0 || ::waitpid(rt.pid, &status, WNOHANG) != rt.pid) continue;
            // The state is left as last reported. Whether this was a crash is judged only after
            // the channel has been drained below, without the lock, since read_channel takes it
            // itself.
            rt.pid = 0;
            rt.ready = false;
            rt.status.dwProcessId = 0;
            ended.push_back({key, rt.channel, rt.launch});
        }
    }
    for (const auto& [key, channel, launch] : ended)
        while (channel && readable_now(*channel) && read_channel(key, channel)) {
        }
    std::lock_guard lock(mutex_);
    for (const auto& [key, channel, launch] : ended) {
        const auto it = runtime_.find(key);
        if (it == runtime_.end()) continue;
        Runtime& rt = it->second;
        if (rt.launch != launch) continue;  // started again meanwhile
        rt.channel.reset();
        // Still not STOPPED after its last frames were read: the process ended without saying so.
        // A launch that timed out has set STOPPED beforehand and so passes by here.
        if (rt.status.dwCurrentState != SERVICE_STOPPED) {
            rt.status.dwCurrentState = SERVICE_STOPPED;
            rt.status.dwControlsAccepted = 0;
            rt.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
            system_record(event_terminated, {rt.name, number_text(ERROR_PROCESS_ABORTED)});
        }
    }
    // The keys are copied first because forget_if_gone erases from the map that would be walked.
    std::vector<std::u16string> keys;
    for (auto& [key, rt] : runtime_) keys.push_back(key);
    for (const auto& key : keys) forget_if_gone(key);
    changed_.notify_all();
}

// ---------------------------------------------------------------- operations

void ServiceManager::Impl::forget_if_gone(const std::u16string& key) {
    // Needs the lock, and belongs after each change that may take away the last reason to keep an
    // entry. A reference to the entry must not be used after this call.
    const auto it = runtime_.find(key);
    if (it == runtime_.end()) return;
    Runtime& rt = it->second;
    if (rt.handles > 0 || rt.status.dwCurrentState != SERVICE_STOPPED) return;
    // A deleted service goes from the database as soon as it reported
    // STOPPED; its entry stays until its process is reaped.
    if (rt.marked && !rt.key_deleted) rt.key_deleted = delete_service_key(rt.name) == ERROR_SUCCESS;
    if (rt.pid > 0) return;
    runtime_.erase(it);
}

DWORD ServiceManager::Impl::create(const win32::ServiceConfig& config, std::u16string& key) {
    if (win32::check_service_name(config.name)) return ERROR_INVALID_NAME;
    if (config.image_path.empty()) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    key = key_of(config.name);
    // A name stays taken while its deleted service still has an entry, for instance an open handle
    // or a process that has not been reaped.
    if (const auto it = runtime_.find(key); it != runtime_.end() && it->second.marked)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    win32::ServiceConfig existing;
    std::u16string bad;
    // A damaged entry gives ERROR_INVALID_DATA and so counts as existing. Only an absent key, or
    // one without Type, is written to.
    if (read_service(config.name, existing, bad) != ERROR_SERVICE_DOES_NOT_EXIST)
        return ERROR_SERVICE_EXISTS;
    if (const DWORD error = write_service(config)) return error;
    Runtime& rt = runtime_[key];
    rt.name = config.name;
    ++rt.handles;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::Impl::open(std::u16string_view name, std::u16string& key) {
    if (win32::check_service_name(name)) return ERROR_INVALID_NAME;
    std::lock_guard lock(mutex_);
    key = key_of(name);
    win32::ServiceConfig config;
    std::u16string bad;
    // Only a missing service is turned away. One with a value of the wrong type can be opened,
    // which lets it be queried and deleted; a start reports the bad value.
    if (read_service(name, config, bad) == ERROR_SERVICE_DOES_NOT_EXIST)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    // This may make a new entry, but a new one is never marked, so the refusal below leaves no
    // empty entry behind.
    Runtime& rt = runtime_[key];
    if (rt.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (rt.name.empty()) rt.name = name;
    ++rt.handles;
    return ERROR_SUCCESS;
}

void ServiceManager::Impl::release(const std::u16string& key) {
    // Gives back one handle. If it was the last and the service is stopped, a deletion that waited
    // for it happens here.
    std::lock_guard lock(mutex_);
    const auto it = runtime_.find(key);
    if (it == runtime_.end()) return;
    --it->second.handles;
    forget_if_gone(key);
}

DWORD ServiceManager::Impl::query(const std::u16string& key, SERVICE_STATUS_PROCESS& status) {
    std::lock_guard lock(mutex_);
    const auto it = runtime_.find(key);
    win32::ServiceConfig config;
    std::u16string bad;
    // Without an entry the upper-cased key stands in for the name, which relies on the registry
    // finding keys regardless of case.
    const std::u16string name = it != runtime_.end() ? it->second.name : key;
    const DWORD read = read_service(name, config, bad);
    if (read == ERROR_SERVICE_DOES_NOT_EXIST) return ERROR_SERVICE_DOES_NOT_EXIST;
    // A driver has no process of its own here and is told as running for as long as its database
    // entry exists.
    if (read == ERROR_SUCCESS && is_driver(config)) {
        status = SERVICE_STATUS_PROCESS{config.type, SERVICE_RUNNING, 0, 0, 0, 0, 0, 0, 0};
        return ERROR_SUCCESS;
    }
    // An entry with a bad value also gets here and is answered with the status the manager holds,
    // or the stopped default.
    status = it != runtime_.end() ? reported(it->second) : Runtime{}.status;
    return ERROR_SUCCESS;
}

DWORD ServiceManager::Impl::start_service(const std::u16string& key,
                                          const std::vector<std::u16string>& args, int depth) {
    std::unique_lock lock(mutex_);
    if (stopping_) return ERROR_SERVICE_REQUEST_TIMEOUT;
    const auto found = runtime_.find(key);
    const std::u16string name = found != runtime_.end() ? found->second.name : key;
    win32::ServiceConfig config;
    std::u16string bad;
    if (const DWORD error = read_service(name, config, bad)) {
        if (error == ERROR_INVALID_DATA) system_record(event_bad_entry, {name, bad});
        return error;
    }
    if (is_driver(config)) return ERROR_SERVICE_ALREADY_RUNNING;
    Runtime& rt = runtime_[key];
    if (rt.name.empty()) rt.name = config.name;
    // The refusal is collected rather than returned at once, so that an entry made just above for
    // this call can be dropped again.
    DWORD refused = ERROR_SUCCESS;
    if (rt.marked) refused = ERROR_SERVICE_MARKED_FOR_DELETE;
    else if (rt.status.dwCurrentState != SERVICE_STOPPED || rt.pid > 0)
        refused = ERROR_SERVICE_ALREADY_RUNNING;
    else if (config.start == SERVICE_DISABLED) refused = ERROR_SERVICE_DISABLED;
    if (refused) {
        forget_if_gone(key);
        return refused;
    }
    // Dependencies first; the lock is let go so each start is a start of its own.
    ++rt.handles;  // keeps the entry while unlocked
    lock.unlock();
    DWORD dependency_error = ERROR_SUCCESS;
    for (const auto& dependency : config.dependencies) {
        if (win32::equals_ignore_case(dependency, builtin_rpcss)) continue;
        // The depth also ends circular dependencies. With A needing B and B needing A, neither has
        // a pending status yet, so the calls nest until the one at depth 8 fails, and each caller
        // passes on ERROR_SERVICE_DEPENDENCY_FAIL.
        if (depth >= 8) {
            dependency_error = ERROR_SERVICE_DEPENDENCY_FAIL;
            break;
        }
        SERVICE_STATUS_PROCESS s{};
        const std::u16string dep_key = key_of(dependency);
        if (query(dep_key, s) != ERROR_SUCCESS) {
            dependency_error = ERROR_SERVICE_DEPENDENCY_FAIL;
            break;
        }
        // Only a stopped dependency is started; one that is pending or paused is taken as it
        // stands.
        if (s.dwCurrentState == SERVICE_STOPPED) {
            const DWORD e = start_service(dep_key, {}, depth + 1);
            // ERROR_SERVICE_ALREADY_RUNNING here means that another caller started the dependency
            // after the query, which serves as well.
            if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) {
                dependency_error = ERROR_SERVICE_DEPENDENCY_FAIL;
                break;
            }
        }
    }
    lock.lock();
    // The hold taken above guarantees that the entry is still there. Its state and stopping_ are
    // judged again, because other starts, reports or a stop may have come while the lock was free.
    Runtime& again = runtime_[key];
    --again.handles;
    DWORD error = dependency_error;
    if (!error && (again.status.dwCurrentState != SERVICE_STOPPED || again.pid > 0))
        error = ERROR_SERVICE_ALREADY_RUNNING;
    if (!error && stopping_) error = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (!error) error = launch(lock, again, config, args);
    // Losing a race to another start is no failed start, so it leaves no log record.
    if (error && error != ERROR_SERVICE_ALREADY_RUNNING)
        system_record(event_start_failed, {config.name, number_text(error)});
    forget_if_gone(key);
    return error;
}

DWORD ServiceManager::Impl::launch(std::unique_lock<std::mutex>& lock, Runtime& rt,
                                   const win32::ServiceConfig& config,
                                   const std::vector<std::u16string>& args) {
    // The image is resolved and its owner checked before anything in `rt` changes, so a failure up
    // to the socket pair leaves the last status as it was.
    const auto command = win32::parse_image_path(config.image_path, win32::names_a_local_file);
    if (!command) return ERROR_FILE_NOT_FOUND;
    std::string local;
    if (const DWORD e = win32::local_image(command->path, local)) return e;
    if (const DWORD e = win32::check_module_owner(command->path)) return e;
    int pair[2];
    // Close-on-exec from birth, so a program executed from another thread inherits neither end. A
    // stray copy of the child's end would hide the end of the stream when the service exits.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return win32::error_from_errno(errno);
    auto channel = std::make_shared<UnixSocket>(pair[0]);
    UnixSocket child_end(pair[1]);
    // A dispatcher that writes half a frame cannot hold the manager thread.
    const timeval patience{2, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    SpawnRequest request;
    request.path = local;
    request.argv.push_back(local);
    for (const auto& a : command->arguments) request.argv.push_back(win32::utf16_to_utf8(a));
    // These three variables are left out of the copied environment and set anew below. With a name
    // given twice, the service could see the daemon's value instead of its own.
    const std::string heap_prefix = std::string(win32::heap_settings_variable) + "=";
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("VX_MACHINE=") && !entry.starts_with(win32::service_channel_variable) &&
            !entry.starts_with(heap_prefix))
            request.env.emplace_back(entry);
    }
    request.env.push_back(heap_prefix +
                          win32::with_service_heap_policy(std::getenv(win32::heap_settings_variable)));
    request.env.push_back("VX_MACHINE=" + machine_.root().string());
    request.env.push_back(std::string(win32::service_channel_variable) + "=" +
                          std::to_string(pair[1]));
    // A directory that cannot be made does not stop the start; the child then fails to open its
    // log and goes on.
    std::error_code ignored;
    std::filesystem::create_directories(machine_.eventlog_dir() / "services", ignored);
    request.log = (machine_.eventlog_dir() / "services" /
                   (win32::utf16_to_utf8(config.name) + ".log")).string();
    // Above the standard three, this is the one descriptor that survives in the child, which takes
    // close-on-exec off it before execve. The service finds its number in the environment.
    request.child_fd = pair[1];

    // Set before the first wait lets the lock go. START_PENDING turns away a second start and
    // controls, and keeps forget_if_gone from erasing the entry that `rt` refers to.
    rt.status = SERVICE_STATUS_PROCESS{config.type, SERVICE_START_PENDING, 0, 0, 0, 0, 0, 0, 0};
    rt.launch = ++launches_;
    rt.results.clear();
    rt.ready = false;
    spawns_.push_back(&request);
    wake();
    // This wait has no time limit, since the queue points at a local variable: returning before
    // the manager thread is done with it would leave a dangling pointer.
    changed_.wait(lock, [&] { return request.done; });
    // The daemon's copy of the child's end must be closed now, or the channel would never show an
    // end of stream after the service exits.
    child_end.reset();
    if (request.pid < 0) {
        rt.status.dwCurrentState = SERVICE_STOPPED;
        return win32::error_from_errno(request.error);
    }
    rt.pid = request.pid;
    rt.status.dwProcessId = static_cast<DWORD>(request.pid);
    rt.channel = channel;
    wake();  // the manager thread polls the new channel from now on
    const auto deadline = Clock::now() + options_.start_timeout;
    // Ends on the ready frame, on the loss of the channel or on a stop. A program that could not
    // be executed closes its end as it exits, so that failure need not sit out the whole timeout.
    changed_.wait_until(lock, deadline, [&] { return rt.ready || !rt.channel || stopping_; });
    if (!rt.ready) {
        ::kill(-rt.pid, SIGKILL);
        rt.status.dwCurrentState = SERVICE_STOPPED;  // the reaper then records no crash
        rt.status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // The service's name and arguments go out only now that its dispatcher listens. The start
    // returns without waiting for RUNNING; the status stays START_PENDING until a report changes
    // it.
    scm::Writer w;
    w.text(config.name).texts(args);
    scm::write_frame(*rt.channel, scm::channel_magic, scm::Op::run_service, 0, w);
    return ERROR_SUCCESS;
}

// Sends a control; with `wait`, waits for the handler's answer (nullopt:
// none in time).
std::optional<DWORD> ServiceManager::Impl::deliver(std::unique_lock<std::mutex>* wait, Runtime& rt,
                                                   DWORD control, DWORD event_type) {
    if (!rt.channel) return ERROR_SERVICE_NOT_ACTIVE;
    // The id goes out with the request and comes back in the control_done frame, so several
    // callers can wait on one service and each finds its own answer.
    const std::uint32_t id = next_control_++;
    scm::Writer w;
    w.text(rt.name).u32(control).u32(event_type).blob({});
    if (!scm::write_frame(*rt.channel, scm::channel_magic, scm::Op::control_request, id, w))
        return ERROR_SERVICE_NOT_ACTIVE;
    if (!wait) return ERROR_SUCCESS;
    // Holding the old channel keeps its address from being used again, so the comparison below
    // cannot take a new channel for this one.
    const std::shared_ptr<UnixSocket> channel = rt.channel;
    ++rt.handles;  // keeps the entry while the lock is let go
    // A dropped or replaced channel ends the wait as well, because no answer to this id can come
    // from it any more.
    const bool answered = changed_.wait_for(*wait, options_.control_timeout, [&] {
        return rt.results.count(id) > 0 || rt.channel != channel;
    });
    --rt.handles;
    if (!answered) return std::nullopt;
    const auto it = rt.results.find(id);
    if (it == rt.results.end()) return ERROR_SERVICE_NOT_ACTIVE;  // the process went
    const DWORD result = it->second;
    rt.results.erase(it);
    return result;
}

DWORD ServiceManager::Impl::control(const std::u16string& key, DWORD control, bool admin,
                                    SERVICE_STATUS_PROCESS& status) {
    // query takes the lock itself and the mutex is not recursive, so this must come before the
    // lock below. It also answers for a deleted service and a driver before any entry is looked
    // for.
    if (const DWORD e = query(key, status)) return e;
    if (status.dwServiceType & 0x0F) return ERROR_INVALID_SERVICE_CONTROL;  // the driver
    // Whoever holds a handle may ask for the status; every other control needs an administrator.
    if (control != SERVICE_CONTROL_INTERROGATE && !admin) return ERROR_ACCESS_DENIED;
    std::unique_lock lock(mutex_);
    const auto it = runtime_.find(key);
    if (it == runtime_.end()) return ERROR_SERVICE_NOT_ACTIVE;
    Runtime& rt = it->second;
    status = reported(rt);
    // Answered as the status is told: a service that reported STOPPED while
    // its process lives on is stopping, and takes no control, until reaped.
    if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    // The reported state differs from the stored one only when STOPPED is shown as STOP_PENDING,
    // so the first test catches exactly a service that has stopped while its process lives on.
    if (status.dwCurrentState != rt.status.dwCurrentState ||
        rt.status.dwCurrentState == SERVICE_START_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD accepted = rt.status.dwControlsAccepted;
    // Codes from 128 up are the service's own and need no accept bit. A service that accepts only
    // SERVICE_ACCEPT_STOP passes STOP here, while PAUSE gets ERROR_INVALID_SERVICE_CONTROL.
    const bool allowed = control == SERVICE_CONTROL_INTERROGATE || control >= 128 ||
                         (control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP)) ||
                         ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                          (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE));
    if (!allowed) return ERROR_INVALID_SERVICE_CONTROL;
    const auto answer = deliver(&lock, rt, control, 0);
    // Taken again after the answer, so the caller sees a state that the handler reported while it
    // dealt with the control. A timeout also returns the current status.
    status = reported(rt);
    if (!answer) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // A handler that does not know the control looks to the caller like a service that does not
    // accept it.
    if (*answer == ERROR_CALL_NOT_IMPLEMENTED) return ERROR_INVALID_SERVICE_CONTROL;
    return *answer;
}

DWORD ServiceManager::Impl::remove(const std::u16string& key) {
    std::lock_guard lock(mutex_);
    const auto it = runtime_.find(key);
    if (it == runtime_.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    Runtime& rt = it->second;
    win32::ServiceConfig config;
    std::u16string bad;
    const DWORD read = read_service(rt.name, config, bad);
    if (read == ERROR_SERVICE_DOES_NOT_EXIST) return read;
    if (read == ERROR_SUCCESS && is_driver(config)) return ERROR_ACCESS_DENIED;
    if (rt.marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // Only the mark is set here. The caller's own handle keeps the entry, and forget_if_gone
    // deletes the registry key once the last handle is closed and the service is stopped.
    rt.marked = true;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- serving

// One connection's handles and who its peer is, between its requests.
class ServiceManager::Impl::Conversation : public machine::Conversation {
public:
    Conversation(Impl& manager, bool admin, std::optional<std::uint32_t> ordinary)
        : manager_(manager), admin_(admin), held_(manager.user_handles_, ordinary) {}
    // A client that goes without closing its handles gives them back here, so its exit can also
    // complete a pending deletion.
    ~Conversation() override {
        for (const auto& [id, key] : handles_) manager_.release(key);
    }
    bool serve(const UnixSocket& connection) override;

private:
    // A handle for `key` when the manager opened one: kept under the next
    // number.
    void keep(DWORD error, const std::u16string& key, scm::Writer& out);

    Impl& manager_;
    const bool admin_;
    // Handle numbers belong to this connection alone and count up from 1; a closed number is not
    // handed out again.
    std::map<std::uint32_t, std::u16string> handles_;
    ConnectionHandles held_;
    std::uint32_t next_handle_ = 1;
    // Until open_manager has been served, other requests are answered with ERROR_INVALID_HANDLE.
    bool opened_ = false;
};

void ServiceManager::Impl::Conversation::keep(DWORD error, const std::u16string& key, scm::Writer& out) {
    if (!error) {
        handles_[next_handle_] = key;
        out.u32(next_handle_++);
    }
    // Called after a failure too: reserve() came before the attempt, and this states the number of
    // handles really open.
    held_.hold(handles_.size());
}

// One request; false when the connection ends (a malformed or unknown
// request, or one not read or answered within the bounds).
bool ServiceManager::Impl::Conversation::serve(const UnixSocket& connection) {
    auto frame = scm::read_frame(connection, scm::request_magic);
    if (!frame) return false;
    scm::Reader r(frame->payload);
    scm::Writer reply;
    DWORD error = ERROR_SUCCESS;
    bool well_formed = true;
    const auto handle = handles_.find(frame->handle);
    // Relies on scm::Op numbering the operations that need a service handle in one run from start
    // to close. A new one outside that run would reach its case without the check on `handle`.
    const bool needs_service = frame->op >= scm::Op::start && frame->op <= scm::Op::close;
    std::u16string key;
    scm::Writer out;
    // A missing handle is answered with an error and the connection goes on; the payload is not
    // parsed then. Past these two tests, the cases below may use handle->second.
    if (frame->op != scm::Op::open_manager && !opened_) error = ERROR_INVALID_HANDLE;
    else if (needs_service && handle == handles_.end()) error = ERROR_INVALID_HANDLE;
    else switch (frame->op) {
    case scm::Op::open_manager: opened_ = well_formed = r.done(); break;
    case scm::Op::create: {
        win32::ServiceConfig config;
        well_formed = scm::read_config(r, config) && r.done();
        if (!well_formed) break;
        if (!admin_) error = ERROR_ACCESS_DENIED;
        else if (!held_.reserve()) error = ERROR_NOT_ENOUGH_QUOTA;
        else {
            error = manager_.create(config, key);
            keep(error, key, out);
        }
        break;
    }
    case scm::Op::open: {
        std::u16string name;
        well_formed = r.text(name) && r.done();
        if (!well_formed) break;
        // Opening needs no special rights. The administrator check comes with each operation that
        // changes something.
        if (!held_.reserve()) error = ERROR_NOT_ENOUGH_QUOTA;
        else {
            error = manager_.open(name, key);
            keep(error, key, out);
        }
        break;
    }
    case scm::Op::start: {
        std::vector<std::u16string> args;
        well_formed = r.texts(args) && r.done();
        if (well_formed) error = admin_ ? manager_.start_service(handle->second, args) : ERROR_ACCESS_DENIED;
        break;
    }
    case scm::Op::control: {
        std::uint32_t code = 0;
        SERVICE_STATUS_PROCESS status{};
        well_formed = r.u32(code) && r.done();
        if (!well_formed) break;
        error = win32::is_valid_user_control(code) ? manager_.control(handle->second, code, admin_, status)
                                                   : ERROR_INVALID_PARAMETER;
        // The status is sent after an error as well, zeroed if nothing filled it, so the reply to
        // this operation keeps one layout.
        out.status(status);
        break;
    }
    case scm::Op::query: {
        SERVICE_STATUS_PROCESS status{};
        well_formed = r.done();
        error = manager_.query(handle->second, status);
        out.status(status);
        break;
    }
    case scm::Op::remove:
        well_formed = r.done();
        error = admin_ ? manager_.remove(handle->second) : ERROR_ACCESS_DENIED;
        break;
    case scm::Op::close:
        well_formed = r.done();
        manager_.release(handle->second);
        handles_.erase(handle);
        held_.hold(handles_.size());
        break;
    default: well_formed = false;
    }
    if (!well_formed) return false;
    // The error always comes first, followed by what the operation wrote to `out`, such as a new
    // handle's number. The frame's own handle field just repeats the request's.
    reply.u32(error);
    std::vector<std::byte> payload = reply.bytes();
    payload.insert(payload.end(), out.bytes().begin(), out.bytes().end());
    return connection.send_all(scm::encode_frame(scm::reply_magic, frame->op, frame->handle, payload));
}

namespace {

// A connection over its user's bound: the answer to the OPEN_MANAGER every
// client sends first, before it is read, then the close.
void refuse(const UnixSocket& connection) {
    scm::Writer w;
    w.u32(ERROR_NOT_ENOUGH_QUOTA);
    // Sent once and without waiting, so a client that does not read cannot hold up the caller; it
    // then sees only the close.
    const auto frame = scm::encode_frame(scm::reply_magic, scm::Op::open_manager, 0, w.bytes());
    (void)!::send(connection.fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// ---------------------------------------------------------------- boot and stop

bool ServiceManager::Impl::listen(std::string& error) {
    // Both ends must be non-blocking: manager_loop reads until the pipe is empty, and wake() is
    // called with the lock held.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot make the manager's wake pipe";
        return false;
    }
    // Runs before the socket exists, so that the first request to start a service already finds a
    // thread that can fork it.
    manager_ = std::thread([this] { manager_loop(); });
    const std::filesystem::path path = machine_.run_dir() / "scm.sock";
    // The peer's rights are worked out once, when the connection begins, and hold for all its
    // requests. A peer whose credentials cannot be read gets no conversation.
    const auto begin = [this](const UnixSocket& c) -> std::unique_ptr<machine::Conversation> {
        const auto peer = peer_credentials(c.fd());
        if (!peer) return nullptr;
        const win32::Principal who =
            win32::principal_of(win32::peer_identity(peer->uid, peer->gid, peer->pid));
        return std::make_unique<Conversation>(*this, who.administrator || who.local_system,
                                              machine_own(*peer) ? std::nullopt : std::optional(peer->uid));
    };
    ConnectionBounds bounds = connection_bounds;
    bounds.kept_descriptors = machine_descriptors();
    // Mode 0666 lets every local user connect; what a user may do is decided per request in
    // serve().
    server_ = SocketServer::start(path, 0666, bounds, begin, refuse);
    if (!server_) {
        error = "cannot listen: " + describe_socket_failure(path, errno);
        return false;
    }
    return true;
}

void ServiceManager::Impl::start_automatic() {
    // On a thread of its own, because each start can wait up to start_timeout. Services start one
    // after another in the registry's order, except that start_service pulls dependencies forward.
    automatic_ = std::thread([this] {
        for (const auto& name : service_key_names()) {
            win32::ServiceConfig config;
            std::u16string bad;
            const DWORD read = read_service(name, config, bad);
            // A damaged entry is logged at each boot, whatever its start type.
            if (read == ERROR_INVALID_DATA) system_record(event_bad_entry, {name, bad});
            if (read != ERROR_SUCCESS || is_driver(config) || config.start != SERVICE_AUTO_START)
                continue;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            SERVICE_STATUS_PROCESS s{};
            // A service that an earlier one already brought up as its dependency is no longer
            // stopped and is passed over.
            if (query(key_of(name), s) == ERROR_SUCCESS && s.dwCurrentState == SERVICE_STOPPED)
                (void)start_service(key_of(name), {});
        }
    });
}

void ServiceManager::Impl::kill_all(std::unique_lock<std::mutex>& lock) {
    for (auto& [key, rt] : runtime_)
        if (rt.pid > 0) ::kill(-rt.pid, SIGKILL);
    // The wait lets the lock go so that the manager thread can reap, which is what sets each pid
    // to 0; that thread must still be running. After ten seconds the stop goes on regardless.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (auto& [key, rt] : runtime_)
            if (rt.pid > 0) return false;
        return true;
    });
}

void ServiceManager::Impl::stop(Stop how) {
    {
        std::lock_guard lock(mutex_);
        // Later calls return at once. The destructor counts on that, as it calls stop() even after
        // an explicit stop.
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        changed_.notify_all();
    }
    // Requests are cut off before the services are told to stop, so clients cannot ask for more
    // starts meanwhile.
    if (server_) server_->disconnect();
    // stopping_ has ended any wait for readiness in that thread, so this need not sit out
    // start_timeout. After the join no automatic start can add a process behind kill_all's back.
    if (automatic_.joinable()) automatic_.join();
    {
        std::unique_lock lock(mutex_);
        if (how == Stop::orderly) {
            // Without a wait, all services are told at once and share one shutdown_wait instead of
            // using it up in turn. The lock also stays held, so the map cannot change during the
            // walk.
            for (auto& [key, rt] : runtime_)
                if (rt.pid > 0 && (rt.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
                    deliver(nullptr, rt, SERVICE_CONTROL_SHUTDOWN, 0);
            changed_.wait_for(lock, options_.shutdown_wait, [&] {
                for (auto& [key, rt] : runtime_)
                    if (rt.pid > 0) return false;
                return true;
            });
        }
        kill_all(lock);
        // Set only now, since both waits above need the manager thread to reap what has ended.
        quit_ = true;
    }
    if (manager_.joinable()) {
        wake();
        manager_.join();
    }
    if (server_) server_->join();
    // Closed after both joins, when no thread is left that could read or write a number the system
    // might already have given to another file.
    for (int& fd : wake_)
        if (fd >= 0) ::close(std::exchange(fd, -1));
}

void ServiceManager::Impl::power_event(DWORD event_type) {
    // Services are told one at a time, and each may take up to control_timeout, so three silent
    // ones cost three timeouts. deliver lets the lock go while it waits, but its hold keeps the
    // current entry, and with it the loop's place in the map. Answers are not looked at.
    std::unique_lock lock(mutex_);
    for (auto& [key, rt] : runtime_)
        if (rt.pid > 0 && rt.status.dwCurrentState != SERVICE_STOPPED &&
            (rt.status.dwControlsAccepted & SERVICE_ACCEPT_POWEREVENT))
            (void)deliver(&lock, rt, SERVICE_CONTROL_POWEREVENT, event_type);
}

std::string ServiceManager::Impl::list() {
    std::string out;
    for (const auto& name : service_key_names()) {
        win32::ServiceConfig config;
        std::u16string bad;
        // Keys that are no service, or have a value of the wrong type, are left out of the list
        // without a word.
        if (read_service(name, config, bad) != ERROR_SUCCESS) continue;
        SERVICE_STATUS_PROCESS s{};
        if (query(key_of(name), s) != ERROR_SUCCESS) continue;
        // One line for each service, for example "Spooler state=running pid=812 start=auto".
        out += win32::utf16_to_utf8(name) + " state=" + state_name(s.dwCurrentState) +
               " pid=" + std::to_string(s.dwProcessId) + " start=" + start_name(config.start) + "\n";
    }
    return out;
}

// ---------------------------------------------------------------- the public face

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceManager::~ServiceManager() { impl_->stop(Stop::kill); }

std::unique_ptr<ServiceManager> ServiceManager::start(const Machine& machine,
                                                      ServiceManagerOptions options,
                                                      std::string& error) {
    auto impl = std::make_unique<Impl>(machine, options);
    if (!impl->listen(error)) {
        // Needed before `impl` is destroyed: listen may have started the manager thread, and
        // destroying a std::thread that was not joined ends the whole process.
        impl->stop(Stop::kill);
        return nullptr;
    }
    // Comes after listen, because launch waits without limit for the manager thread that listen
    // starts.
    impl->start_automatic();
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::move(impl)));
}

void ServiceManager::stop(Stop how) { impl_->stop(how); }
void ServiceManager::power_event(DWORD event_type) { impl_->power_event(event_type); }
std::string ServiceManager::list() { return impl_->list(); }

}  // namespace machine
