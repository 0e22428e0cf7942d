// Activation of a class another process serves: connect to the class's
// socket in run/com, check that the server is the system's (LocalSystem or
// an Administrator) and that it admits us, else start the server its AppID
// names and wait for the class to appear.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "com/activation.h"
#include "com/class_factory.h"
#include "com/com_test_hooks.h"
#include "com/guid_text.h"
#include "com/object.h"
#include "inproc_servers.h"
#include "local_server.h"
#include "machine/machine.h"
#include "marshalling.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/services.h"
#include "win32/text.h"

extern char** environ;

namespace com {

namespace {

std::atomic<long long> start_timeout_ms{30000};

// The class object of a published class, as its clients see it.
class ClassFactoryProxy final : public Object<IClassFactory, IID_IClassFactory> {
public:
    explicit ClassFactoryProxy(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        wire::Request request;
        request.call = wire::Call::create_instance;
        request.iid = iid;
        const std::optional<wire::Reply> reply = channel_->exchange(request);
        if (!reply) return RPC_S_SERVER_UNAVAILABLE_HRESULT;
        if (FAILED(reply->status)) return reply->status;
        return make_proxy(channel_, reply->object, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        wire::Request request;
        request.call = wire::Call::lock_server;
        request.method = lock ? 1 : 0;
        const std::optional<wire::Reply> reply = channel_->exchange(request);
        return reply ? reply->status : RPC_S_SERVER_UNAVAILABLE_HRESULT;
    }

private:
    std::shared_ptr<Channel> channel_;
};

constexpr HRESULT not_published = S_FALSE;

// S_OK with the channel; not_published when no server answers at the
// class's socket; E_ACCESSDENIED when the server refuses us or is not the
// system's.
std::filesystem::path class_path(REFCLSID clsid) {
    const std::filesystem::path dir = published_classes_dir();
    return dir.empty() ? dir : dir / win32::utf16_to_utf8(guid_text(clsid));
}

// The socket file the class's name stands for now (0: none).
ino_t published_inode(REFCLSID clsid) {
    struct stat st{};
    const std::filesystem::path path = class_path(clsid);
    return !path.empty() && ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

HRESULT connect_published(REFCLSID clsid, std::shared_ptr<Channel>& channel) {
    const std::filesystem::path path = class_path(clsid);
    if (path.empty()) return not_published;
    machine::UnixSocket socket = machine::UnixSocket::connect(path);
    // Past a limit of the socket's path no server could ever answer there.
    if (!socket.valid() && errno == ENAMETOOLONG) {
        report_activation_failure(10000, "class " + win32::utf16_to_utf8(guid_text(clsid)) +
                                             " cannot be reached: " +
                                             machine::describe_socket_failure(path, ENAMETOOLONG));
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    if (!socket.valid()) return not_published;
    const auto peer = machine::peer_credentials(socket.fd());
    if (!peer) return not_published;
    const win32::Principal server =
        win32::principal_of(win32::peer_identity(peer->uid, peer->gid, peer->pid));
    if (!server.local_system && !server.administrator) return E_ACCESSDENIED;
    const std::optional<wire::Reply> hello = wire::read_reply(socket);
    if (!hello) return not_published;  // a server on its way out
    if (FAILED(hello->status)) return hello->status;
    channel = std::make_shared<Channel>(std::move(socket));
    return S_OK;
}

// What COM started: a process (its pidfd tells when it ends) or a service.
struct StartedServer {
    pid_t pid = -1;
    int pidfd = -1;
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    std::vector<std::u16string> arguments;

    StartedServer() = default;
    StartedServer(const StartedServer&) = delete;
    StartedServer& operator=(const StartedServer&) = delete;
    ~StartedServer() {
        if (pidfd >= 0) ::close(pidfd);
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
    bool ended() const {
        if (pidfd < 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // A service that was still stopping when it was asked to start is
    // started again once it has stopped.
    void restart_if_stopped() const {
        SERVICE_STATUS status{};
        if (!service || !QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOPPED)
            return;
        std::vector<LPCWSTR> argv;
        for (const auto& a : arguments) argv.push_back(a.c_str());
        StartServiceW(service, static_cast<DWORD>(argv.size()), argv.data());
    }
};

// Children COM started are reaped whenever COM starts another or notices
// one ended, so none stays a zombie for long.
std::mutex children_mutex;
std::vector<pid_t> children;

void reap_children() {
    std::lock_guard lock(children_mutex);
    std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

std::optional<std::u16string> app_id_value(const std::u16string& app_id, const char16_t* name) {
    return class_registry_text(u"AppID\\" + app_id, name);
}

std::vector<std::u16string> split_blanks(std::u16string_view text) {
    std::vector<std::u16string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != u' ' && text[i] != u'\t') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

HRESULT start_service(const std::u16string& name, const std::u16string& app_id,
                      StartedServer& started) {
    const win32::Principal caller = win32::principal_of(win32::process_identity());
    if (!caller.local_system && !caller.administrator) return E_ACCESSDENIED;
    // ServiceParameters of another type than a string is ignored.
    started.arguments = split_blanks(app_id_value(app_id, u"ServiceParameters").value_or(u""));
    started.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!started.manager) return HRESULT_FROM_WIN32(GetLastError());
    started.service = OpenServiceW(started.manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    if (!started.service) return HRESULT_FROM_WIN32(GetLastError());
    std::vector<LPCWSTR> argv;
    for (const auto& a : started.arguments) argv.push_back(a.c_str());
    if (!StartServiceW(started.service, static_cast<DWORD>(argv.size()), argv.data())) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT spawn_server(const std::u16string& command_line, StartedServer& started) {
    const auto command = win32::parse_image_path(command_line, win32::names_a_local_file);
    std::string local;
    if (!command || win32::local_image(command->path, local) != ERROR_SUCCESS)
        return CO_E_SERVER_EXEC_FAILURE;
    std::vector<std::string> args{local};
    for (const auto& a : command->arguments) args.push_back(win32::utf16_to_utf8(a));
    args.emplace_back("-Embedding");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("VX_MACHINE=")) env.emplace_back(*e);
    if (const machine::Machine* m = machine::current_machine())
        env.push_back("VX_MACHINE=" + m->root().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: the caller's terminal signals are not the server's.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, local.c_str(), nullptr, &attributes, argv.data(),
                                    envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return CO_E_SERVER_EXEC_FAILURE;
    {
        std::lock_guard lock(children_mutex);
        children.push_back(pid);
    }
    started.pid = pid;
    started.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return S_OK;
}

// Starts the class's server as its AppID says. S_OK when a start was asked
// for (or the service runs already).
HRESULT start_server(REFCLSID clsid, StartedServer& started) {
    const std::u16string class_key = u"CLSID\\" + guid_text(clsid);
    if (const auto app_id = class_registry_text(class_key, u"AppID")) {
        if (const auto service = app_id_value(*app_id, u"LocalService"); service && !service->empty())
            return start_service(*service, *app_id, started);
    }
    const auto server = class_registry_text(class_key + u"\\LocalServer32", nullptr);
    if (!server) return REGDB_E_CLASSNOTREG;
    return spawn_server(*server, started);
}

// Waits for the class to be published: woken by changes in run/com (or in
// run/ until run/com exists), with a coarse tick as a safety net.
HRESULT wait_published(REFCLSID clsid, const StartedServer& started,
                       std::shared_ptr<Channel>& channel) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms.load());
    const std::filesystem::path dir = published_classes_dir();
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool watching_dir = false;
    for (;;) {
        if (watch >= 0 && !watching_dir) {
            watching_dir = ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
            if (!watching_dir) ::inotify_add_watch(watch, dir.parent_path().c_str(), IN_CREATE);
        }
        // Whether the server had ended is read before the class is looked
        // for: a server that lost the class to one another client started
        // ends at once, and the class may be published just before that.
        const bool ended = started.ended();
        HRESULT hr = connect_published(clsid, channel);
        if (hr != not_published) {
            if (watch >= 0) ::close(watch);
            return hr;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (ended || left.count() <= 0) break;
        started.restart_if_stopped();
        pollfd fds[2] = {{watch, POLLIN, 0}, {started.pidfd, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (watch >= 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    if (watch >= 0) ::close(watch);
    // A server that did not publish its class in time is of no use to
    // anyone: it is ended rather than left behind.
    const bool ended = started.ended();
    if (started.pid > 0 && !ended) ::kill(started.pid, SIGKILL);
    reap_children();
    report_activation_failure(
        10010, "the server of class " + win32::utf16_to_utf8(guid_text(clsid)) +
                   (ended ? std::string(" ended without publishing it")
                          : " did not publish it within " + std::to_string(start_timeout_ms.load()) + " ms") +
                   " in " + dir.string() + " (its own log tells why)");
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT reach_server(REFCLSID clsid, std::shared_ptr<Channel>& channel) {
    reap_children();
    HRESULT hr = connect_published(clsid, channel);
    if (hr != not_published) return hr;
    StartedServer started;
    hr = start_server(clsid, started);
    if (FAILED(hr)) return hr;
    return wait_published(clsid, started, channel);
}

}  // namespace

std::chrono::milliseconds server_start_timeout() {
    return std::chrono::milliseconds(start_timeout_ms.load());
}

HRESULT local_class_object(REFCLSID clsid, REFIID iid, void** object) {
    std::shared_ptr<Channel> channel;
    if (const HRESULT hr = reach_server(clsid, channel); FAILED(hr)) return hr;
    auto* factory = new ClassFactoryProxy(std::move(channel));
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}

// A server answered that it is stopping: waits (bounded) until its socket
// is no longer the class's, so the next activation starts or finds another.
void wait_unpublished(REFCLSID clsid, ino_t stopping,
                      std::chrono::steady_clock::time_point deadline) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0)
        ::inotify_add_watch(watch, published_classes_dir().c_str(), IN_DELETE | IN_CREATE | IN_MOVED_TO);
    // Until the name stands for another socket, or for one nobody serves.
    while (published_inode(clsid) == stopping && machine::UnixSocket::connect(class_path(clsid)).valid()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{watch, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        char events[4096];
        while (watch >= 0 && ::read(watch, events, sizeof events) > 0) {
        }
    }
    if (watch >= 0) ::close(watch);
}

HRESULT local_create_instance(REFCLSID clsid, REFIID iid, void** object) {
    const auto deadline = std::chrono::steady_clock::now() + server_start_timeout();
    for (;;) {
        const ino_t reached = published_inode(clsid);
        std::shared_ptr<Channel> channel;
        if (const HRESULT hr = reach_server(clsid, channel); FAILED(hr)) return hr;
        ClassFactoryProxy factory(std::move(channel));
        const HRESULT hr = factory.CreateInstance(nullptr, iid, object);
        // An activation that met a server on its way out goes to the next one.
        if ((hr != CO_E_SERVER_STOPPING && hr != RPC_S_SERVER_UNAVAILABLE_HRESULT) || !reached ||
            std::chrono::steady_clock::now() >= deadline)
            return hr;
        wait_unpublished(clsid, reached, deadline);
    }
}

ScopedServerStartTimeout::ScopedServerStartTimeout(std::chrono::milliseconds limit)
    : previous_(start_timeout_ms.exchange(limit.count())) {}

ScopedServerStartTimeout::~ScopedServerStartTimeout() { start_timeout_ms = previous_; }

}  // namespace com
