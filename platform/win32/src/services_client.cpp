// The manager half of the service API: argument checks the platform makes
// before any manager sees a call, the handles, and the connection to the
// kernel host's manager on run/scm.sock (or the test hooks' link).

#include <cstring>
#include <mutex>
#include <utility>

#include "machine/machine.h"
#include "machine/unix_socket.h"
#include "services_internal.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/scm_frame.h"
#include "win32/services_test_hooks.h"
#include "win32/system.h"
#include "win32/text.h"

namespace win32 {
namespace {

// One scm.sock connection; requests go one at a time.
class SocketManagerLink : public ServiceManagerLink {
public:
    explicit SocketManagerLink(machine::UnixSocket socket) : socket_(std::move(socket)) {}

    // Handle 0 is sent because no service exists yet; on success `service` receives the manager's
    // id, which the later calls send back.
    DWORD create_service(const ServiceConfig& config, std::uint32_t& service) override {
        scm::Writer w;
        scm::write_config(w, config);
        return call_for_handle(scm::Op::create, 0, w, service);
    }
    DWORD open_service(std::u16string_view name, std::uint32_t& service) override {
        scm::Writer w;
        w.text(name);
        return call_for_handle(scm::Op::open, 0, w, service);
    }
    // A start reply carries nothing needed beyond its error, so the remaining payload is dropped.
    DWORD start_service(std::uint32_t service, const std::vector<std::u16string>& args) override {
        scm::Writer w;
        w.texts(args);
        std::vector<std::byte> reply;
        return call(scm::Op::start, service, w, reply);
    }
    DWORD control_service(std::uint32_t service, DWORD control,
                          SERVICE_STATUS_PROCESS& status) override {
        scm::Writer w;
        w.u32(control);
        return call_for_status(scm::Op::control, service, w, status);
    }
    DWORD query_service(std::uint32_t service, SERVICE_STATUS_PROCESS& status) override {
        return call_for_status(scm::Op::query, service, scm::Writer{}, status);
    }
    DWORD delete_service(std::uint32_t service) override {
        std::vector<std::byte> reply;
        return call(scm::Op::remove, service, scm::Writer{}, reply);
    }
    // The result is ignored because the caller is a handle's destructor, which has nobody to
    // report to.
    void close_service(std::uint32_t service) override {
        std::vector<std::byte> reply;
        call(scm::Op::close, service, scm::Writer{}, reply);
    }

    // The request's error, the rest of the reply's payload in `reply`.
    DWORD call(scm::Op op, std::uint32_t handle, const scm::Writer& w, std::vector<std::byte>& reply) {
        // Held from the write until the reply has been read, so that a reply cannot be taken for
        // another thread's request. A slow request therefore holds up every other user of this
        // link.
        std::lock_guard lock(mutex_);
        if (!socket_.valid()) return lost();
        // A manager that turned the connection away answered before it was
        // asked and closed: the write may fail then, the answer is still
        // there to read (and nothing is, when the manager went).
        const bool sent = scm::write_frame(socket_, scm::request_magic, op, handle, w);
        // After a failed write, just the opening request goes on to look for an answer; for any
        // other operation the connection is given up at once.
        if (!sent && op != scm::Op::open_manager) return lost();
        auto frame = scm::read_frame(socket_, scm::reply_magic);
        // The early answer is still used, but the connection is dropped, since the manager has
        // closed its end.
        if (!sent && frame) socket_.reset();
        std::uint32_t error = 0;
        // A reply for another operation means that the two sides are out of step, so the
        // connection is dropped rather than read further.
        if (!frame || frame->op != op) return lost();
        scm::Reader r(frame->payload);
        if (!r.u32(error)) return lost();
        // Skips the four bytes of the error just read. The rest is kept even when the error is
        // nonzero, because call_for_status needs it.
        reply.assign(frame->payload.begin() + 4, frame->payload.end());
        return error;
    }

private:
    // Runs with `mutex_` held by call(). The link does not reconnect: once the socket is reset,
    // each later call returns the same error, and the program has to open the manager again.
    DWORD lost() {
        socket_.reset();
        return RPC_S_SERVER_UNAVAILABLE;
    }
    // Success needs a payload of exactly one 32-bit id; a short or longer one becomes
    // RPC_S_SERVER_UNAVAILABLE. When the manager reports an error, `out` is left alone.
    DWORD call_for_handle(scm::Op op, std::uint32_t handle, const scm::Writer& w,
                          std::uint32_t& out) {
        std::vector<std::byte> reply;
        DWORD error = call(op, handle, w, reply);
        scm::Reader r(reply);
        if (error == ERROR_SUCCESS && (!r.u32(out) || !r.done())) error = RPC_S_SERVER_UNAVAILABLE;
        return error;
    }
    // Tries to read a status whatever the error was. A missing status turns success into a failure
    // but does not replace an error that was already there.
    DWORD call_for_status(scm::Op op, std::uint32_t handle, const scm::Writer& w,
                          SERVICE_STATUS_PROCESS& status) {
        std::vector<std::byte> reply;
        DWORD error = call(op, handle, w, reply);
        scm::Reader r(reply);
        // A refused control still carries the service's status.
        if (!r.status(status) && error == ERROR_SUCCESS) error = RPC_S_SERVER_UNAVAILABLE;
        return error;
    }

    std::mutex mutex_;
    // Guarded by `mutex_`, and invalid once the connection has been lost.
    machine::UnixSocket socket_;
};

std::unique_ptr<ServiceManagerLink> connect_socket(DWORD& error) {
    // Set first, so that the early returns below report an unreachable manager without setting it
    // themselves.
    error = RPC_S_SERVER_UNAVAILABLE;
    const machine::Machine* m = machine::current_machine();
    if (!m) return nullptr;
    machine::UnixSocket socket = machine::UnixSocket::connect(m->run_dir() / "scm.sock");
    // The process behind the socket is checked against the machine's root before the first request
    // is sent to it.
    if (!socket.valid() || !machine::trusted_server(socket.fd(), m->root())) return nullptr;
    auto link = std::make_unique<SocketManagerLink>(std::move(socket));
    std::vector<std::byte> reply;
    // The manager has to accept this request before the link is handed out. If it refuses, its
    // error reaches the caller and the link is destroyed, which closes the socket.
    error = link->call(scm::Op::open_manager, 0, scm::Writer{}, reply);
    return error == ERROR_SUCCESS ? std::move(link) : nullptr;
}

// Shares the link with the service handles opened through it, so closing the manager handle does
// not cut off services that are still open.
class ManagerHandle : public HandleObject {
public:
    explicit ManagerHandle(std::shared_ptr<ServiceManagerLink> link) : link(std::move(link)) {}
    std::shared_ptr<ServiceManagerLink> link;
};

class ServiceHandle : public HandleObject {
public:
    ServiceHandle(std::shared_ptr<ServiceManagerLink> link, std::uint32_t id)
        : link(std::move(link)), id(id) {}
    // Tells the manager when the last reference goes, which may be after the handle was closed if
    // another call still holds the object. The link outlives this body because members are
    // destroyed after it.
    ~ServiceHandle() override { link->close_service(id); }
    std::shared_ptr<ServiceManagerLink> link;
    std::uint32_t id;
};

SC_HANDLE sc_handle(std::shared_ptr<HandleObject> object) {
    return reinterpret_cast<SC_HANDLE>(insert_handle(std::move(object)));
}

// Null when the handle is unknown or belongs to another kind of object, so a manager handle passed
// where a service is expected is refused.
template <class T>
std::shared_ptr<T> sc_object(SC_HANDLE handle) {
    return lookup_handle_as<T>(reinterpret_cast<HANDLE>(handle));
}

SC_HANDLE fail_handle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

BOOL result(DWORD error) { return error == ERROR_SUCCESS ? TRUE : fail(error); }

// Drops the process id and the service flags, the two fields that SERVICE_STATUS does not have.
void narrow_status(const SERVICE_STATUS_PROCESS& in, SERVICE_STATUS& out) {
    out = SERVICE_STATUS{in.dwServiceType, in.dwCurrentState, in.dwControlsAccepted,
                         in.dwWin32ExitCode, in.dwServiceSpecificExitCode, in.dwCheckPoint,
                         in.dwWaitHint};
}

// A double-NUL-terminated list, bounded so a missing end cannot run away.
std::optional<std::vector<std::u16string>> multi_text(LPCWSTR list) {
    std::vector<std::u16string> out;
    // A null list counts as an empty one, not as an error.
    if (!list) return out;
    std::size_t total = 0;
    while (*list) {
        // Looking one character past the limit tells a name of exactly the maximum length from one
        // that is too long, without scanning further.
        const std::size_t n = text_length(list, max_service_name + 1);
        // The total includes each name's NUL. For "A", "BC" and the final NUL it goes to 2, then
        // 5, and the loop ends at the empty name.
        if (n > max_service_name || (total += n + 1) > scm::max_payload / 4) return std::nullopt;
        out.emplace_back(list, n);
        list += n + 1;
    }
    return out;
}

}  // namespace

ServiceHooks*& service_hooks() {
    // Returned by reference so that ScopedServiceHooks can swap the pointer itself; null means the
    // real socket is used.
    static ServiceHooks* hooks = nullptr;
    return hooks;
}

ScopedServiceHooks::ScopedServiceHooks(ServiceHooks& hooks)
    : previous_(std::exchange(service_hooks(), &hooks)) {}
// Restores whatever was installed before, so nested scopes work as long as they end in reverse
// order.
ScopedServiceHooks::~ScopedServiceHooks() { service_hooks() = previous_; }

// Returns an error code and not a bool, so a nonzero result means the name was refused. Slashes,
// backslashes and characters below 0x20 are not allowed.
DWORD check_service_name(std::u16string_view name) {
    if (name.empty() || name.size() > max_service_name) return ERROR_INVALID_NAME;
    for (const char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20) return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

// Besides the four named controls, callers may send the user-defined range from 128 to 255.
// Others, such as shutdown, are refused here before the manager is asked.
bool is_valid_user_control(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE: return true;
    default: return control >= 128 && control <= 255;
    }
}

}  // namespace win32

using namespace win32;

// Only the local computer and the ServicesActive database are served; a null database name means
// the same one. The requested access is not looked at.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database, DWORD) {
    if (!is_local_computer(machine_name)) return fail_handle(RPC_S_SERVER_UNAVAILABLE);
    if (database && !equals_ignore_case(database, u"ServicesActive"))
        return fail_handle(ERROR_INVALID_NAME);
    DWORD error = 0;
    std::unique_ptr<ServiceManagerLink> link =
        service_hooks() ? service_hooks()->connect_manager(error) : connect_socket(error);
    // The fallback covers a connector that returns no link and sets no error, so a null handle
    // does not come with a last error of success.
    if (!link) return fail_handle(error ? error : RPC_S_SERVER_UNAVAILABLE);
    return sc_handle(std::make_shared<ManagerHandle>(std::move(link)));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR, LPDWORD tag_id, LPCWSTR dependencies,
                         LPCWSTR account, LPCWSTR) {
    const auto m = sc_object<ManagerHandle>(manager);
    if (!m) return fail_handle(ERROR_INVALID_HANDLE);
    if (!name || check_service_name({name, text_length(name, max_service_name + 1)}))
        return fail_handle(ERROR_INVALID_NAME);
    // The interactive flag is masked off for the check of the kind alone; the configuration keeps
    // the type as the caller gave it.
    const DWORD kind = service_type & ~SERVICE_INTERACTIVE_PROCESS;
    const auto deps = multi_text(dependencies);
    // Start types run from automatic to disabled, so the boot and system starts used by drivers
    // are refused. A request for a tag is refused as well.
    if (!binary_path || !*binary_path || tag_id || !deps ||
        (kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
        start_type < SERVICE_AUTO_START || start_type > SERVICE_DISABLED || error_control > 3)
        return fail_handle(ERROR_INVALID_PARAMETER);
    ServiceConfig config;
    config.name = name;
    // Without a display name the service name is shown instead.
    config.display_name = display_name ? display_name : name;
    config.type = service_type;
    config.start = start_type;
    config.error_control = error_control;
    config.image_path = std::u16string(binary_path, text_length(binary_path, scm::max_payload / 4));
    config.dependencies = *deps;
    if (account) config.object_name = std::u16string(account, text_length(account, max_service_name));
    std::uint32_t id = 0;
    const DWORD error = m->link->create_service(config, id);
    if (error) return fail_handle(error);
    return sc_handle(std::make_shared<ServiceHandle>(m->link, id));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD) {
    const auto m = sc_object<ManagerHandle>(manager);
    if (!m) return fail_handle(ERROR_INVALID_HANDLE);
    if (!name) return fail_handle(ERROR_INVALID_NAME);
    // Measured to one past the limit, so an overlong name is seen as such by check_service_name
    // and is not cut to a valid one.
    const std::u16string_view n(name, text_length(name, max_service_name + 1));
    if (check_service_name(n)) return fail_handle(ERROR_INVALID_NAME);
    std::uint32_t id = 0;
    const DWORD error = m->link->open_service(n, id);
    if (error) return fail_handle(error);
    return sc_handle(std::make_shared<ServiceHandle>(m->link, id));
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    const auto s = sc_object<ServiceHandle>(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    // A null array is fine when the count is zero; the service then starts with an empty argument
    // list.
    if (argc && !argv) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> args;
    for (DWORD i = 0; i < argc; ++i) {
        if (!argv[i]) return fail(ERROR_INVALID_PARAMETER);
        args.emplace_back(argv[i], text_length(argv[i], scm::max_payload / 4));
    }
    return result(s->link->start_service(s->id, args));
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    const auto s = sc_object<ServiceHandle>(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (!status || !is_valid_user_control(control)) return fail(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS full{};
    const DWORD error = s->link->control_service(s->id, control, full);
    // Copied out before the error is looked at, because a refused control can still carry the
    // service's current state.
    narrow_status(full, *status);
    return result(error);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    // Checked before the handle, so a null status gives ERROR_INVALID_PARAMETER even when the
    // handle is bad too.
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                              sizeof full, &needed))
        return FALSE;
    narrow_status(full, *status);
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                          LPDWORD needed) {
    const auto s = sc_object<ServiceHandle>(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (!needed) return fail(ERROR_INVALID_PARAMETER);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // The size has been stored by now, so a caller can pass a null buffer to learn how much to
    // allocate.
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS_PROCESS status{};
    const DWORD error = s->link->query_service(s->id, status);
    if (error) return fail(error);
    // Copied as bytes because the caller's buffer is a plain byte pointer with no promised
    // alignment. On a failed query the buffer stays unwritten.
    std::memcpy(buffer, &status, sizeof status);
    return TRUE;
}

// Asks the manager to delete the service but leaves the handle open; the caller still has to close
// it.
BOOL DeleteService(SC_HANDLE service) {
    const auto s = sc_object<ServiceHandle>(service);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    return result(s->link->delete_service(s->id));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    const HANDLE h = reinterpret_cast<HANDLE>(handle);
    // Checks the kind first, so that a handle to some other object is refused and not removed. For
    // a service, the manager hears of the close from ~ServiceHandle.
    if (!lookup_handle_as<ManagerHandle>(h) && !lookup_handle_as<ServiceHandle>(h))
        return fail(ERROR_INVALID_HANDLE);
    remove_handle(h);
    return TRUE;
}
