// Published class objects: one listener thread per process accepts on each
// class's socket in run/com, one thread per connection checks the peer and
// reads its requests, and every request runs on the thread that published
// the class, when that thread dispatches its messages (ui::post_thread_call).
// So calls of all clients into one apartment run one at a time, as an
// apartment's calls do. Objects a connection was handed are kept in the
// connection's table, touched only on the apartment thread, and released
// there when the connection ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "com/activation.h"
#include "com/class_factory.h"
#include "com/com_ptr.h"
#include "com/guid_text.h"
#include "inproc_servers.h"
#include "local_server.h"
#include "machine/machine.h"
#include "marshalling.h"
#include "ui/messages.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/security.h"
#include "win32/text.h"
#include "win32/threads.h"

namespace com {

namespace {

// COM's call right and how generic rights in an access list map onto it.
constexpr ACCESS_MASK COM_RIGHTS_EXECUTE = 1;
constexpr win32::GenericMapping com_mapping{0, 0, 7, 7};

std::mutex permission_mutex;
std::optional<win32::StoredDacl> process_permission;

struct PublishedClass {
    CLSID clsid{};
    // The class object: one reference, dropped at revocation. Connections
    // may outlive it, so they take it through factory().
    std::mutex object_mutex;
    IUnknown* object = nullptr;
    DWORD thread = 0;
    DWORD flags = 0;
    DWORD cookie = 0;
    machine::UnixSocket listener;
    std::filesystem::path path;
    ino_t inode = 0;
    std::optional<win32::StoredDacl> app_permission;  // the AppID's AccessPermission

    // The class object as IClassFactory; CO_E_OBJNOTREG once revoked.
    HRESULT factory(ComPtr<IClassFactory>& out) {
        std::lock_guard lock(object_mutex);
        if (!object) return CO_E_OBJNOTREG;
        return object->QueryInterface(IID_IClassFactory, out.put_void());
    }
    IUnknown* withdraw() {
        std::lock_guard lock(object_mutex);
        return std::exchange(object, nullptr);
    }
};

// Objects one connection holds, in the apartment of its class.
struct ConnectionObjects {
    struct Held {
        IUnknown* object;
        IID iid;
    };
    std::map<std::uint32_t, Held> objects;
    std::uint32_t next = 1;
    unsigned server_locks = 0;
    std::shared_ptr<PublishedClass> published;

    void release_all() {
        auto objects_left = std::move(objects);
        objects.clear();
        for (auto& [id, held] : objects_left) held.object->Release();
        ComPtr<IClassFactory> factory;
        if (server_locks && SUCCEEDED(published->factory(factory)))
            while (server_locks) {
                --server_locks;
                factory->LockServer(FALSE);
            }
    }
};

bool admitted(const PublishedClass& published, const machine::PeerCredentials& peer) {
    const win32::Principal principal =
        win32::principal_of(win32::peer_identity(peer.uid, peer.gid, peer.pid));
    if (principal.local_system || principal.administrator) return true;
    std::optional<win32::StoredDacl> permission;
    {
        std::lock_guard lock(permission_mutex);
        permission = process_permission;
    }
    if (!permission) permission = published.app_permission;
    ACCESS_MASK granted = 0;
    return permission &&
           win32::check_access(*permission, principal, COM_RIGHTS_EXECUTE, com_mapping, granted);
}

wire::Reply fault() { return wire::Reply{RPC_E_SERVERFAULT, 0, {}}; }

HRESULT hold(ConnectionObjects& held, IUnknown* object, const IID& iid, std::uint32_t& id) {
    id = held.next++;
    held.objects[id] = {object, iid};
    return S_OK;
}

bool marshallable(const IID& iid) { return iid == IID_IUnknown || find_interface_table(iid); }

// One request, on the apartment thread.
wire::Reply serve(ConnectionObjects& held, const wire::Request& request) {
    wire::Reply reply;
    switch (request.call) {
    case wire::Call::create_instance: {
        if (!marshallable(request.iid)) return wire::Reply{E_NOINTERFACE, 0, {}};
        ComPtr<IClassFactory> factory;
        reply.status = held.published->factory(factory);
        if (FAILED(reply.status)) return reply;
        void* object = nullptr;
        reply.status = factory->CreateInstance(nullptr, request.iid, &object);
        if (SUCCEEDED(reply.status) && object)
            hold(held, static_cast<IUnknown*>(object), request.iid, reply.object);
        else if (SUCCEEDED(reply.status))
            reply.status = E_UNEXPECTED;
        return reply;
    }
    case wire::Call::lock_server: {
        ComPtr<IClassFactory> factory;
        reply.status = held.published->factory(factory);
        if (FAILED(reply.status)) return reply;
        if (request.method) {
            reply.status = factory->LockServer(TRUE);
            if (SUCCEEDED(reply.status)) ++held.server_locks;
        } else if (held.server_locks) {
            reply.status = factory->LockServer(FALSE);
            --held.server_locks;
        }
        return reply;
    }
    case wire::Call::query_interface: {
        const auto found = held.objects.find(request.object);
        if (found == held.objects.end() || !request.payload.empty()) return fault();
        if (!marshallable(request.iid)) return wire::Reply{E_NOINTERFACE, 0, {}};
        void* object = nullptr;
        reply.status = found->second.object->QueryInterface(request.iid, &object);
        if (SUCCEEDED(reply.status) && object)
            hold(held, static_cast<IUnknown*>(object), request.iid, reply.object);
        else if (SUCCEEDED(reply.status))
            reply.status = E_NOINTERFACE;
        return reply;
    }
    case wire::Call::release: {
        const auto found = held.objects.find(request.object);
        if (found == held.objects.end() || !request.payload.empty()) return fault();
        IUnknown* object = found->second.object;
        held.objects.erase(found);
        object->Release();
        return reply;
    }
    case wire::Call::method: {
        const auto found = held.objects.find(request.object);
        if (found == held.objects.end() || found->second.iid != request.iid) return fault();
        const InterfaceTable* table = find_interface_table(request.iid);
        if (!table || request.method >= table->methods.size()) return fault();
        const MethodTable& method = table->methods[request.method];
        DecodedArguments args;
        if (!args.decode(method.params, request.payload)) return fault();
        try {
            reply.status = method.invoke(found->second.object, args);
        } catch (...) {
            return fault();
        }
        wire::Writer outs;
        if (!args.encode_outs(outs)) return fault();
        reply.payload = outs.take();
        return reply;
    }
    default: return fault();
    }
}

// A request handed to the apartment thread, and its reply handed back. The
// connection thread waits for it, or for the server to stop.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool ran = false;
    wire::Reply reply;

    void finish(std::optional<wire::Reply> result) {
        {
            std::lock_guard lock(mutex);
            done = true;
            ran = result.has_value();
            if (result) reply = std::move(*result);
        }
        done_changed.notify_all();
    }
};

class ServeCall final : public ui::ThreadCall {
public:
    ServeCall(std::shared_ptr<ConnectionObjects> held, wire::Request request,
              std::shared_ptr<PendingCall> pending)
        : held_(std::move(held)), request_(std::move(request)), pending_(std::move(pending)) {}
    ~ServeCall() override {
        if (pending_) pending_->finish(std::nullopt);  // never ran: the apartment ended
    }
    void run() override {
        wire::Reply reply = serve(*held_, request_);
        std::exchange(pending_, nullptr)->finish(std::move(reply));
    }

private:
    std::shared_ptr<ConnectionObjects> held_;
    wire::Request request_;
    std::shared_ptr<PendingCall> pending_;
};

// What a lost connection held is released in its apartment; when that
// apartment is gone already, at once (the objects' module is still here).
class ReleaseAll final : public ui::ThreadCall {
public:
    explicit ReleaseAll(std::shared_ptr<ConnectionObjects> held) : held_(std::move(held)) {}
    ~ReleaseAll() override {
        if (held_) held_->release_all();
    }
    void run() override { std::exchange(held_, nullptr)->release_all(); }

private:
    std::shared_ptr<ConnectionObjects> held_;
};

class Server {
public:
    static Server& get() {
        static auto* server = new Server;  // threads are joined when the last class goes
        return *server;
    }

    HRESULT publish(std::shared_ptr<PublishedClass> published);
    HRESULT revoke(DWORD cookie);
    DWORD next_cookie() { return ++cookies_; }

private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        std::shared_ptr<PendingCall> pending;  // the call it waits for
        std::atomic<bool> finished{false};
    };

    void listen_loop();
    void accept_on(const std::shared_ptr<PublishedClass>& published);
    void connection_loop(Connection& connection, machine::UnixSocket socket,
                         std::shared_ptr<PublishedClass> published);
    void wake() {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
    void reap_finished();  // under mutex_
    void stop(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::map<DWORD, std::shared_ptr<PublishedClass>> classes_;
    std::list<Connection> connections_;
    std::thread listener_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<DWORD> cookies_{0};
};

void Server::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->finished) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::listen_loop() {
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        std::vector<std::shared_ptr<PublishedClass>> polled;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            reap_finished();
            for (const auto& [cookie, published] : classes_) {
                if (!published->listener.valid()) continue;
                fds.push_back({published->listener.fd(), POLLIN, 0});
                polled.push_back(published);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char drain[64];
            [[maybe_unused]] ssize_t n = ::read(wake_[0], drain, sizeof drain);
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) accept_on(polled[i - 1]);
    }
}

void Server::accept_on(const std::shared_ptr<PublishedClass>& published) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !published->listener.valid()) return;
    const int fd = ::accept4(published->listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (published->flags == REGCLS_SINGLEUSE) {
        // One activation only: later clients find the class unpublished.
        struct stat st{};
        if (::stat(published->path.c_str(), &st) == 0 && st.st_ino == published->inode)
            ::unlink(published->path.c_str());
        published->listener.reset();
    }
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection, fd, published] {
        connection_loop(connection, machine::UnixSocket(fd), published);
    });
}

void Server::connection_loop(Connection& connection, machine::UnixSocket socket,
                             std::shared_ptr<PublishedClass> published) {
    const auto peer = machine::peer_credentials(socket.fd());
    const bool allowed = peer && admitted(*published, *peer);
    // A refused caller hears why before the connection closes; nothing of the
    // server has been touched for it.
    if (wire::write_reply(socket, wire::Reply{allowed ? S_OK : E_ACCESSDENIED, 0, {}}) && allowed) {
        auto held = std::make_shared<ConnectionObjects>();
        held->published = published;
        while (!stopping_) {
            std::optional<wire::Request> request = wire::read_request(socket);
            if (!request) break;  // end of stream, or a header that makes no sense
            auto pending = std::make_shared<PendingCall>();
            {
                std::lock_guard lock(mutex_);
                connection.pending = pending;
            }
            bool ran = false;
            if (ui::post_thread_call(published->thread,
                                     new ServeCall(held, std::move(*request), pending))) {
                std::unique_lock lock(pending->mutex);
                pending->done_changed.wait(lock, [&] { return pending->done || stopping_; });
                ran = pending->done && pending->ran;
            }
            // The apartment ended (or is ending) before the call ran: the
            // server is on its way out, and the client may start another.
            if (!ran) {
                wire::write_reply(socket, wire::Reply{CO_E_SERVER_STOPPING, 0, {}});
                break;
            }
            if (!wire::write_reply(socket, pending->reply)) break;
        }
        // A refused post destroys the call, which releases them here.
        ui::post_thread_call(published->thread, new ReleaseAll(held));
    }
    {
        std::lock_guard lock(mutex_);
        connection.fd = -1;
        connection.pending.reset();
    }
    socket.reset();
    connection.finished = true;
    wake();
}

HRESULT Server::publish(std::shared_ptr<PublishedClass> published) {
    std::unique_lock lock(mutex_);
    for (const auto& [cookie, other] : classes_)
        if (other->clsid == published->clsid) return CO_E_OBJISREG;
    if (!listener_.joinable()) {
        if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return HRESULT_FROM_WIN32(win32::error_from_errno(errno));
        stopping_ = false;
        listener_ = std::thread([this] { listen_loop(); });
    }
    classes_[published->cookie] = std::move(published);
    wake();
    return S_OK;
}

HRESULT Server::revoke(DWORD cookie) {
    std::unique_lock lock(mutex_);
    const auto found = classes_.find(cookie);
    if (found == classes_.end()) return CO_E_OBJNOTREG;
    const std::shared_ptr<PublishedClass> published = found->second;
    classes_.erase(found);
    struct stat st{};
    if (published->listener.valid() && ::stat(published->path.c_str(), &st) == 0 &&
        st.st_ino == published->inode)
        ::unlink(published->path.c_str());
    published->listener.reset();
    if (classes_.empty()) stop(lock);
    else wake();
    lock.unlock();
    if (IUnknown* object = published->withdraw()) object->Release();
    return S_OK;
}

// The last class went: the listener and every connection end (their calls
// still queued are destroyed unrun with the apartment).
void Server::stop(std::unique_lock<std::mutex>& lock) {
    stopping_ = true;
    wake();
    std::thread listener = std::move(listener_);
    lock.unlock();
    listener.join();  // no connection is added after this
    lock.lock();
    for (Connection& connection : connections_) {
        // One waiting for its call answers "stopping" itself; the others
        // are woken from their reads.
        bool waiting = false;
        if (const auto pending = connection.pending) {
            {
                std::lock_guard call_lock(pending->mutex);  // a waiter is waiting or sees the flag
                waiting = !pending->done;
            }
            pending->done_changed.notify_all();
        }
        if (connection.fd >= 0 && !waiting) ::shutdown(connection.fd, SHUT_RDWR);
    }
    std::list<Connection> connections;
    connections.splice(connections.begin(), connections_);
    lock.unlock();
    for (Connection& connection : connections) connection.thread.join();
    lock.lock();
}

// HKCR\AppID\{appid} AccessPermission for the class, when its AppID names one.
std::optional<win32::StoredDacl> app_permission(REFCLSID clsid) {
    const auto app_id = class_registry_text(u"CLSID\\" + guid_text(clsid), u"AppID");
    if (!app_id) return std::nullopt;
    const auto sddl = class_registry_text(u"AppID\\" + *app_id, u"AccessPermission");
    if (!sddl) return std::nullopt;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), 1, &descriptor,
                                                              nullptr))
        return std::nullopt;  // an unreadable setting admits nobody beyond the defaults
    DWORD error = 0;
    auto dacl = win32::dacl_of(descriptor, error);
    LocalFree(descriptor);
    return dacl;
}

}  // namespace

void set_call_permission(std::optional<win32::StoredDacl> dacl) {
    std::lock_guard lock(permission_mutex);
    process_permission = std::move(dacl);
}

void report_activation_failure(DWORD event_id, const std::string& text) {
    std::fprintf(stderr, "COM: %s\n", text.c_str());
    win32::EventRecord record;
    record.source = u"DCOM";
    record.type = EVENTLOG_ERROR_TYPE;
    record.event_id = event_id;
    record.strings.push_back(win32::utf8_to_utf16(text));
    win32::append_event_record("System", std::move(record));  // no log: stderr is all there is
}

std::filesystem::path published_classes_dir() {
    const machine::Machine* m = machine::current_machine();
    return m ? m->run_dir() / "com" : std::filesystem::path();
}

}  // namespace com

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags,
                              LPDWORD cookie) {
    if (!object || !cookie) return E_POINTER;
    *cookie = 0;
    if (!(context & CLSCTX_LOCAL_SERVER) ||
        (context & ~(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER | CLSCTX_INPROC_SERVER)))
        return E_INVALIDARG;
    if ((flags & ~REGCLS_MULTI_SEPARATE) > REGCLS_MULTIPLEUSE) return E_INVALIDARG;
    if (!com::apartment_initialized()) return CO_E_NOTINITIALIZED;
    // run/com is made by the kernel host at boot, else by the first server.
    const machine::Machine* current = machine::current_machine();
    if (!current) return E_UNEXPECTED;
    const std::filesystem::path dir = com::published_classes_dir();
    if (!machine::make_com_dir(current->run_dir(), machine::current_config()))
        return HRESULT_FROM_WIN32(win32::error_from_errno(errno));

    auto published = std::make_shared<com::PublishedClass>();
    published->clsid = clsid;
    published->thread = GetCurrentThreadId();
    published->flags = flags;
    published->cookie = com::Server::get().next_cookie();
    published->path = dir / win32::utf16_to_utf8(com::guid_text(clsid));
    published->app_permission = com::app_permission(clsid);
    ui::ensure_thread_queue();

    // Bound under a private name, then linked into place: a live server's
    // socket is never replaced, a dead one's is.
    const std::filesystem::path bound =
        dir / ("." + published->path.filename().string() + "." + std::to_string(::getpid()) + "." +
               std::to_string(published->cookie));
    published->listener = machine::UnixSocket::listen(bound, 0666);
    if (!published->listener.valid()) {
        const int error = errno;
        com::report_activation_failure(10000, "class " + win32::utf16_to_utf8(com::guid_text(clsid)) +
                                                  " cannot be published: " +
                                                  machine::describe_socket_failure(bound, error));
        return HRESULT_FROM_WIN32(win32::error_from_errno(error));
    }
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(bound.c_str(), published->path.c_str()) == 0) {
            hr = S_OK;
            break;
        }
        hr = errno == EEXIST ? CO_E_OBJISREG : HRESULT_FROM_WIN32(win32::error_from_errno(errno));
        if (errno != EEXIST) break;
        if (machine::UnixSocket::connect(published->path).valid()) break;  // a live server
        ::unlink(published->path.c_str());
    }
    ::unlink(bound.c_str());
    if (FAILED(hr)) return hr;
    struct stat st{};
    if (::stat(published->path.c_str(), &st) == 0) published->inode = st.st_ino;

    object->AddRef();
    published->object = object;
    const DWORD number = published->cookie;
    hr = com::Server::get().publish(published);
    if (FAILED(hr)) {
        ::unlink(published->path.c_str());
        object->Release();
        return hr;
    }
    *cookie = number;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) { return com::Server::get().revoke(cookie); }
