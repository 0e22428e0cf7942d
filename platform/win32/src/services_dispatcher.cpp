// The service half: the dispatcher that runs a process's services (each
// ServiceMain on its own thread, handlers one at a time on the dispatcher
// thread), handler registration, status reports, and the control channel
// to the kernel host's manager (a socket whose descriptor the manager names
// in VX_SERVICE_CHANNEL).

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "machine/unix_socket.h"
#include "services_internal.h"
#include "win32/errors.h"
#include "win32/scm_frame.h"
#include "win32/text.h"

namespace win32 {
namespace {

// One row of the service table together with its run state. Its address becomes the
// SERVICE_STATUS_HANDLE given to the service, so an Entry must not move while the dispatcher
// lives.
struct Entry {
    std::u16string name;
    std::u16string started_as;  // the manager's name for it, when that differs
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    void* context = nullptr;
    // Both flags are guarded by the dispatcher's mutex_. started stays true after a stop, so a
    // stopped service has both set, and a restart clears stopped again.
    bool started = false;
    bool stopped = false;
    std::thread thread;
};

class Dispatcher : public DispatcherInbox {
public:
    Dispatcher(const SERVICE_TABLE_ENTRYW* table, DispatcherLink& link) : link_(link) {
        for (; table->lpServiceName && table->lpServiceProc; ++table) {
            auto e = std::make_unique<Entry>();
            e->name = table->lpServiceName;
            e->main = table->lpServiceProc;
            entries_.push_back(std::move(e));
        }
    }

    void post(DispatcherMessage message) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
        wake_.notify_all();
    }

    // Runs until every started service reported STOPPED (or the manager went).
    void run();

    Entry* find(std::u16string_view name) {
        for (auto& e : entries_)
            if (equals_ignore_case(e->name, name) ||
                (!e->started_as.empty() && equals_ignore_case(e->started_as, name)))
                return e.get();
        return nullptr;
    }
    bool owns(const Entry* entry) const {
        for (const auto& e : entries_)
            if (e.get() == entry) return true;
        return false;
    }
    DWORD report(Entry& entry, const SERVICE_STATUS& status) {
        // The report goes out before the entry is marked stopped; in the other order run() could
        // wake and close the link with the STOPPED report still unsent. A failed send marks the
        // entry too, so a lost manager doesn't keep run() waiting.
        const DWORD error = link_.report(entry.name, status);
        if (status.dwCurrentState == SERVICE_STOPPED) {
            std::lock_guard lock(mutex_);
            entry.stopped = true;
            wake_.notify_all();
        }
        return error;
    }
    std::mutex registration;  // guards the handler fields of the entries

private:
    // Needs mutex_ held. With nothing started yet it returns false, so run() waits for a first
    // start instead of leaving at once. Rows never started don't count: with two services, one
    // started and stopped, the result is true.
    bool all_stopped() const {
        bool any = false;
        for (const auto& e : entries_) {
            if (e->started && !e->stopped) return false;
            any = any || e->started;
        }
        return any;
    }
    void start(DispatcherMessage& m);
    DWORD control(const DispatcherMessage& m);

    DispatcherLink& link_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<DispatcherMessage> queue_;
};

// Guards current. Where both locks are needed, this one is taken before registration.
std::mutex current_mutex;
Dispatcher* current = nullptr;  // the process's running dispatcher

void Dispatcher::start(DispatcherMessage& m) {
    // An own-process service runs whatever name it was installed under.
    Entry* e = find(m.service);
    if (!e && entries_.size() == 1) e = entries_.front().get();
    if (!e) return;
    {
        std::lock_guard lock(mutex_);
        if (e->started && !e->stopped) return;
    }
    // The earlier ServiceMain may still be returning after its STOPPED report, and assigning over
    // a joinable std::thread ends the process. The join is done without mutex_, which that thread
    // needs if it reports STOPPED again.
    if (e->thread.joinable()) e->thread.join();
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists: a ServiceMain that stops at once would otherwise have its
        // stopped mark overwritten here.
        e->started = true;
        e->stopped = false;
        // Lets find() match both names: a sole table row "A" started as "B" can register its
        // handler under either.
        if (!equals_ignore_case(e->name, m.service)) e->started_as = m.service;
    }
    std::vector<std::u16string> args{m.service.empty() ? e->name : m.service};
    args.insert(args.end(), m.arguments.begin(), m.arguments.end());
    // The strings move into the closure, so they live as long as ServiceMain runs and argv can
    // point into them. The null that ends argv isn't counted: a name and two arguments give a
    // count of 3.
    e->thread = std::thread([e, args = std::move(args)]() mutable {
        std::vector<LPWSTR> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        e->main(static_cast<DWORD>(args.size()), argv.data());
    });
}

DWORD Dispatcher::control(const DispatcherMessage& m) {
    Entry* e = find(m.service);
    if (!e && entries_.size() == 1) e = entries_.front().get();
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    void* context = nullptr;
    if (e) {
        // Copy the registration and let go of the lock before the call, so a handler can itself
        // register or report without a deadlock.
        std::lock_guard lock(registration);
        handler = e->handler;
        handler_ex = e->handler_ex;
        context = e->context;
    }
    if (handler_ex)
        return handler_ex(m.control, m.event_type,
                          m.event_data.empty() ? nullptr : const_cast<BYTE*>(m.event_data.data()),
                          context);
    // Reached with no entry, no handler or a plain one. A plain handler has no parameter for the
    // event type, so power events are refused here; for other controls its void return counts as
    // success.
    if (!handler || m.control == SERVICE_CONTROL_POWEREVENT) return ERROR_INVALID_SERVICE_CONTROL;
    handler(m.control);
    return ERROR_SUCCESS;
}

void Dispatcher::run() {
    link_.open(*this);
    for (;;) {
        DispatcherMessage m;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || all_stopped(); });
            // Queued messages win over all_stopped(): the loop ends here once the queue is
            // drained, so a start that arrived just after the last STOPPED still runs.
            if (queue_.empty()) break;
            m = std::move(queue_.front());
            queue_.pop_front();
        }
        if (m.kind == DispatcherMessage::Kind::gone) break;
        if (m.kind == DispatcherMessage::Kind::start) start(m);
        else link_.control_done(m.id, control(m));
    }
    // The channel's close() ends the reader thread, which posts into this object, before run()
    // returns. Services still running after the manager went get no more controls, and the joins
    // wait until each ServiceMain returns by itself.
    link_.close();
    for (auto& e : entries_)
        if (e->thread.joinable()) e->thread.join();
}

// The channel the kernel host's manager handed this process.
class ChannelLink : public DispatcherLink {
public:
    explicit ChannelLink(int fd) : socket_(fd) {}
    ~ChannelLink() override { close(); }

    void open(DispatcherInbox& inbox) override {
        // Sent before the reader starts, so ready goes out ahead of any report or control reply.
        send(scm::Op::ready, 0, scm::Writer{});
        reader_ = std::thread([this, &inbox] { read_loop(inbox); });
    }
    DWORD report(std::u16string_view service, const SERVICE_STATUS& s) override {
        scm::Writer w;
        w.text(service).status(SERVICE_STATUS_PROCESS{s.dwServiceType, s.dwCurrentState,
                                                      s.dwControlsAccepted, s.dwWin32ExitCode,
                                                      s.dwServiceSpecificExitCode, s.dwCheckPoint,
                                                      s.dwWaitHint, 0, 0});
        return send(scm::Op::report, 0, w) ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
    }
    void control_done(std::uint32_t id, DWORD result) override {
        scm::Writer w;
        w.u32(result);
        send(scm::Op::control_done, id, w);
    }
    void close() override {
        // The reader may be blocked in read_frame; the shutdown ends that read so the join can
        // finish. A second call, as from the destructor after run(), finds the thread already
        // joined and does nothing.
        if (reader_.joinable()) {
            ::shutdown(socket_.fd(), SHUT_RDWR);
            reader_.join();
        }
    }

private:
    bool send(scm::Op op, std::uint32_t id, const scm::Writer& w) {
        // ServiceMain threads send reports while the dispatcher thread sends control results; the
        // lock keeps their frames from mixing.
        std::lock_guard lock(send_mutex_);
        return scm::write_frame(socket_, scm::channel_magic, op, id, w);
    }
    void read_loop(DispatcherInbox& inbox) {
        for (;;) {
            auto frame = scm::read_frame(socket_, scm::channel_magic);
            DispatcherMessage m;
            if (!frame) break;
            scm::Reader r(frame->payload);
            bool ok = false;
            if (frame->op == scm::Op::run_service) {
                m.kind = DispatcherMessage::Kind::start;
                ok = r.text(m.service) && r.texts(m.arguments) && r.done();
            } else if (frame->op == scm::Op::control_request) {
                m.kind = DispatcherMessage::Kind::control;
                // control_done() sends this number back with the result, which ties the answer to
                // its request.
                m.id = frame->handle;
                ok = r.text(m.service) && r.u32(m.control) && r.u32(m.event_type) &&
                     r.blob(m.event_data) && r.done();
            }
            if (!ok) break;  // the manager never sends these: treat it as gone
            inbox.post(std::move(m));
        }
        inbox.post(DispatcherMessage{});
    }

    machine::UnixSocket socket_;
    std::mutex send_mutex_;
    std::thread reader_;
};

std::unique_ptr<DispatcherLink> connect_channel(DWORD& error) {
    error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    const char* text = std::getenv(service_channel_variable);
    if (!text || !*text) return nullptr;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    struct stat st{};
    // Rejects trailing text such as "7x", a negative or large number, a closed descriptor, and one
    // that is open but isn't a socket.
    if (*end || fd < 0 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
        return nullptr;
    ::unsetenv(service_channel_variable);  // one dispatcher per channel
    return std::make_unique<ChannelLink>(static_cast<int>(fd));
}

Entry* registered_entry(SERVICE_STATUS_HANDLE handle) {
    // Needs current_mutex held. The handle is compared with the known entries before anything
    // reads through it, so a made-up value gives null.
    auto* e = reinterpret_cast<Entry*>(handle);
    return current && current->owns(e) ? e : nullptr;
}

SERVICE_STATUS_HANDLE register_handler(LPCWSTR name, LPHANDLER_FUNCTION handler,
                                       LPHANDLER_FUNCTION_EX handler_ex, LPVOID context) {
    std::lock_guard lock(current_mutex);
    Entry* e = current && name ? current->find(name) : nullptr;
    if (!e) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::lock_guard entry_lock(current->registration);
    // Both handler fields are written and one of them is null, so a later registration can also
    // switch the kind of handler.
    e->handler = handler;
    e->handler_ex = handler_ex;
    e->context = context;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(e);
}

bool valid_status(const SERVICE_STATUS& s) {
    // The interactive flag may accompany either type. A type of 0 or a driver type fails, as does
    // a state outside 1 to 7.
    const DWORD kind = s.dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
    return s.dwCurrentState >= SERVICE_STOPPED && s.dwCurrentState <= SERVICE_PAUSED &&
           (kind == SERVICE_WIN32_OWN_PROCESS || kind == SERVICE_WIN32_SHARE_PROCESS);
}

}  // namespace
}  // namespace win32

using namespace win32;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (!table || !table->lpServiceName || !table->lpServiceProc)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    std::unique_ptr<DispatcherLink> link =
        service_hooks() ? service_hooks()->connect_dispatcher(error) : connect_channel(error);
    if (!link) return fail(error);
    Dispatcher dispatcher(table, *link);
    {
        std::lock_guard lock(current_mutex);
        if (current) return fail(ERROR_SERVICE_ALREADY_RUNNING);
        // Must be set before run(), since ServiceMain registers its handler through it.
        current = &dispatcher;
    }
    dispatcher.run();
    std::lock_guard lock(current_mutex);
    current = nullptr;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
    if (!handler) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return register_handler(name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    if (!handler) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    return register_handler(name, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
    Dispatcher* dispatcher = nullptr;
    Entry* entry = nullptr;
    {
        std::lock_guard lock(current_mutex);
        entry = registered_entry(handle);
        dispatcher = current;
    }
    if (!entry) return fail(ERROR_INVALID_HANDLE);
    if (!status || !valid_status(*status)) return fail(ERROR_INVALID_PARAMETER);
    // The dispatcher outlives this call: it joins every ServiceMain thread,
    // and reports come from those threads or from its own.
    const DWORD error = dispatcher->report(*entry, *status);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}
