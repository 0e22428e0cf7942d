// FakeScm: both halves of a service manager in memory.

#include "fake_scm.h"

#include <chrono>

#include "win32/errors.h"
#include "win32/text.h"

namespace test_support {
namespace {

// Plays a service manager in memory for both sides that talk to one. ManagerLink answers the calls
// that create, open, start, stop, query and delete services from a shared table, while Link
// receives the dispatcher's inbox, its status reports and its control results. The test posts
// starts and controls to that inbox and waits on `changed_` for what comes back, for at most
// `patience` per wait. All of this state is guarded by `mutex_`, and the two halves share no
// service state: a report does not alter the table.
constexpr auto patience = std::chrono::seconds(30);

std::u16string key(std::u16string_view name) {
    std::u16string k(name);
    for (char16_t& c : k) c = win32::to_upper(c);
    return k;
}

SERVICE_STATUS_PROCESS stopped_status(DWORD type) {
    SERVICE_STATUS_PROCESS s{};
    s.dwServiceType = type;
    s.dwCurrentState = SERVICE_STOPPED;
    return s;
}

}  // namespace

// The manager half's connection: every call goes to the shared database.
class FakeScm::ManagerLink : public win32::ServiceManagerLink {
public:
    explicit ManagerLink(FakeScm& scm) : scm_(scm) {}

    DWORD create_service(const win32::ServiceConfig& config, std::uint32_t& id) override {
        std::lock_guard lock(scm_.mutex_);
        scm_.log("create", config.name);
        // The call is logged before a scripted failure is taken, so failed attempts show in
        // calls() too.
        if (auto f = scm_.take_failure(ScmCall::create)) return *f;
        const auto k = key(config.name);
        // A deleted service blocks its name until its last handle is closed and it has stopped.
        if (const auto it = scm_.services_.find(k); it != scm_.services_.end())
            return it->second.marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
        Service s;
        s.config = config;
        s.status = stopped_status(config.type);
        scm_.services_[k] = s;
        return hand_out(k, id);
    }
    DWORD open_service(std::u16string_view name, std::uint32_t& id) override {
        std::lock_guard lock(scm_.mutex_);
        scm_.log("open", std::u16string(name));
        if (auto f = scm_.take_failure(ScmCall::open)) return *f;
        const auto k = key(name);
        if (!scm_.services_.count(k)) return ERROR_SERVICE_DOES_NOT_EXIST;
        return hand_out(k, id);
    }
    DWORD start_service(std::uint32_t id, const std::vector<std::u16string>& args) override {
        std::lock_guard lock(scm_.mutex_);
        Service* s = scm_.by_id(id);
        // An unknown id returns before the log and the scripted failure, so it leaves no entry and
        // the failure waits for the next valid call.
        if (!s) return ERROR_INVALID_HANDLE;
        scm_.log("start", s->config.name);
        if (auto f = scm_.take_failure(ScmCall::start)) return *f;
        if (s->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (s->config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
        if (s->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        s->last_arguments = args;
        s->status.dwCurrentState = SERVICE_RUNNING;
        s->status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        s->status.dwWin32ExitCode = 0;
        s->status.dwProcessId = 4242;
        return ERROR_SUCCESS;
    }
    DWORD control_service(std::uint32_t id, DWORD control, SERVICE_STATUS_PROCESS& status) override {
        std::lock_guard lock(scm_.mutex_);
        Service* s = scm_.by_id(id);
        if (!s) return ERROR_INVALID_HANDLE;
        scm_.log("control", s->config.name, std::to_string(control));
        if (auto f = scm_.take_failure(ScmCall::control)) return *f;
        // Filled in before the state checks, so a refused control still tells the caller the
        // current state; a scripted failure leaves `status` untouched.
        status = s->status;
        if (s->status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (s->status.dwCurrentState == SERVICE_START_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (control == SERVICE_CONTROL_STOP) {
            // A scripted service goes through its statuses; others stop at once.
            const bool scripted = !scm_.scripts_[key(s->config.name)].empty();
            // With a script the service stays in STOP_PENDING here, and later queries move it on.
            s->status.dwCurrentState = scripted ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
            if (!scripted) s->status.dwProcessId = 0;
            // The handle this call came through normally still counts, so a marked service is not
            // erased here and `s` remains usable below.
            scm_.forget_if_gone(s->config.name);
        }
        status = s->status;
        return ERROR_SUCCESS;
    }
    DWORD query_service(std::uint32_t id, SERVICE_STATUS_PROCESS& status) override {
        std::lock_guard lock(scm_.mutex_);
        Service* s = scm_.by_id(id);
        if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
        scm_.log("query", s->config.name);
        if (auto f = scm_.take_failure(ScmCall::query)) return *f;
        auto& script = scm_.scripts_[key(s->config.name)];
        if (!script.empty()) {
            s->status = script.front();
            // The last status stays and repeats: a script of STOP_PENDING, STOPPED answers
            // STOP_PENDING, STOPPED, STOPPED and so on. A script therefore never runs empty by
            // being queried.
            if (script.size() > 1) script.pop_front();
        }
        status = s->status;
        return ERROR_SUCCESS;
    }
    DWORD delete_service(std::uint32_t id) override {
        std::lock_guard lock(scm_.mutex_);
        Service* s = scm_.by_id(id);
        if (!s) return ERROR_INVALID_HANDLE;
        scm_.log("delete", s->config.name);
        if (auto f = scm_.take_failure(ScmCall::remove)) return *f;
        if (s->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
        // Deleting only marks the entry, since the caller still holds a handle; close_service does
        // the erasing.
        s->marked = true;
        return ERROR_SUCCESS;
    }
    void close_service(std::uint32_t id) override {
        std::lock_guard lock(scm_.mutex_);
        const auto it = scm_.handles_.find(id);
        if (it == scm_.handles_.end()) return;
        // Copied because erasing the handle destroys the stored name.
        const std::u16string name = it->second;
        scm_.handles_.erase(it);
        if (const auto s = scm_.services_.find(name); s != scm_.services_.end()) {
            --s->second.handles;
            scm_.forget_if_gone(s->second.config.name);
        }
    }

private:
    // `k` must already be in the table, or the count below would create a blank service. Ids count
    // upwards and are not handed out again after a close.
    DWORD hand_out(const std::u16string& k, std::uint32_t& id) {
        id = scm_.next_handle_++;
        scm_.handles_[id] = k;
        ++scm_.services_[k].handles;
        return ERROR_SUCCESS;
    }
    FakeScm& scm_;
};

// The service half's link: reports and control answers come back here.
class FakeScm::Link : public win32::DispatcherLink {
public:
    explicit Link(FakeScm& scm) : scm_(scm) {}
    void open(win32::DispatcherInbox& inbox) override {
        std::lock_guard lock(scm_.mutex_);
        // Wakes start() and control(), which cannot post before there is an inbox.
        scm_.inbox_ = &inbox;
        scm_.changed_.notify_all();
    }
    DWORD report(std::u16string_view service, const SERVICE_STATUS& status) override {
        std::lock_guard lock(scm_.mutex_);
        scm_.reports_.push_back({std::u16string(service), status});
        scm_.changed_.notify_all();
        return ERROR_SUCCESS;
    }
    void control_done(std::uint32_t id, DWORD result) override {
        std::lock_guard lock(scm_.mutex_);
        scm_.results_[id] = result;
        scm_.changed_.notify_all();
    }
    void close() override {
        std::lock_guard lock(scm_.mutex_);
        // start() and control() post under the same mutex, so neither can use the inbox once this
        // has run.
        scm_.inbox_ = nullptr;
    }

private:
    FakeScm& scm_;
};

FakeScm::FakeScm() : installed_(*this) {}

FakeScm::~FakeScm() {
    if (dispatcher_.joinable()) {
        {
            // A dispatcher still waiting is told the manager went away.
            std::lock_guard lock(mutex_);
            if (inbox_) inbox_->post(win32::DispatcherMessage{});
        }
        // Joined without the lock, because the dispatcher thread needs `mutex_` to finish.
        dispatcher_.join();
    }
}

void FakeScm::run_dispatcher(const SERVICE_TABLE_ENTRYW* table) {
    // The thread keeps only the pointer, so `table` must outlive the dispatcher. Call this once
    // per object: assigning over a thread that is still joinable ends the program.
    dispatcher_ = std::thread([this, table] {
        const BOOL ok = StartServiceCtrlDispatcherW(table);
        // Read at once and on this thread, as the last error is kept per thread.
        const DWORD error = ok ? 0 : GetLastError();
        std::lock_guard lock(mutex_);
        dispatcher_done_ = true;
        dispatcher_result_ = {ok, error};
        changed_.notify_all();
    });
}

void FakeScm::start(const std::u16string& service, std::vector<std::u16string> args) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return inbox_ != nullptr || dispatcher_done_; });
    // Returns silently when the dispatcher ended or did not connect in time, so a test sees this
    // only by the missing reports.
    if (!inbox_) return;
    win32::DispatcherMessage m;
    m.kind = win32::DispatcherMessage::Kind::start;
    m.service = service;
    m.arguments = std::move(args);
    inbox_->post(std::move(m));
}

DWORD FakeScm::control(const std::u16string& service, DWORD control, DWORD event_type,
                       std::vector<BYTE> event_data) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return inbox_ != nullptr || dispatcher_done_; });
    if (!inbox_) return ERROR_SERVICE_NOT_ACTIVE;
    win32::DispatcherMessage m;
    m.kind = win32::DispatcherMessage::Kind::control;
    m.service = service;
    m.id = next_control_++;
    m.control = control;
    m.event_type = event_type;
    m.event_data = std::move(event_data);
    const std::uint32_t id = m.id;
    inbox_->post(std::move(m));
    // The wait releases the mutex, which lets control_done store the result under this id. With
    // the wait for the inbox, a control can take up to twice `patience`.
    if (!changed_.wait_for(lock, patience, [&] { return results_.count(id) > 0; }))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    return results_[id];
}

bool FakeScm::wait_for_state(const std::u16string& service, DWORD state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
        // Searches the whole history, not just the latest report: after RUNNING then STOPPED,
        // waiting for RUNNING still succeeds at once.
        for (const auto& r : reports_)
            if (win32::equals_ignore_case(r.service, service) && r.status.dwCurrentState == state)
                return true;
        return false;
    });
}

std::vector<ServiceReport> FakeScm::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::optional<std::pair<BOOL, DWORD>> FakeScm::finish() {
    {
        std::unique_lock lock(mutex_);
        // On a timeout the thread is left running for the destructor to join.
        if (!changed_.wait_for(lock, patience, [&] { return dispatcher_done_; })) return std::nullopt;
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    return dispatcher_result_;
}

// Puts a service in place without a log entry or an open handle, replacing one of the same name.
void FakeScm::add_service(const win32::ServiceConfig& config, DWORD state) {
    std::lock_guard lock(mutex_);
    Service s;
    s.config = config;
    s.status = stopped_status(config.type);
    s.status.dwCurrentState = state;
    if (state != SERVICE_STOPPED) s.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    services_[key(config.name)] = s;
}

void FakeScm::script_status(const std::u16string& service,
                            std::vector<SERVICE_STATUS_PROCESS> statuses) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier script; an empty list makes the service stop at once again.
    scripts_[key(service)] = std::deque(statuses.begin(), statuses.end());
}

void FakeScm::fail_next(ScmCall call, DWORD error) {
    std::lock_guard lock(mutex_);
    // One failure is held per kind of call, so a second one set before the first is used replaces
    // it.
    failures_[call] = error;
}

std::optional<FakeScm::Service> FakeScm::service(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(key(name));
    if (it == services_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeScm::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::unique_ptr<win32::ServiceManagerLink> FakeScm::connect_manager(DWORD& error) {
    std::lock_guard lock(mutex_);
    calls_.push_back("open_manager");
    if (auto f = take_failure(ScmCall::open_manager)) {
        error = *f;
        return nullptr;
    }
    return std::make_unique<ManagerLink>(*this);
}

std::unique_ptr<win32::DispatcherLink> FakeScm::connect_dispatcher(DWORD&) {
    return std::make_unique<Link>(*this);
}

// Removes the failure as it hands it over, so it strikes once. Like the other private helpers
// below, it expects the caller to hold `mutex_`.
std::optional<DWORD> FakeScm::take_failure(ScmCall call) {
    const auto it = failures_.find(call);
    if (it == failures_.end()) return std::nullopt;
    const DWORD error = it->second;
    failures_.erase(it);
    return error;
}

FakeScm::Service* FakeScm::by_id(std::uint32_t id) {
    const auto h = handles_.find(id);
    if (h == handles_.end()) return nullptr;
    const auto s = services_.find(h->second);
    return s == services_.end() ? nullptr : &s->second;
}

void FakeScm::log(const std::string& what, const std::u16string& name, const std::string& extra) {
    // Control code 1 sent to a service named Demo reads "control Demo 1".
    calls_.push_back(what + " " + win32::utf16_to_utf8(name) + (extra.empty() ? "" : " " + extra));
}

// Erases a service only when it is marked, has no open handle and is stopped. `name` may live
// inside the erased entry, so it must not be read after the erase.
void FakeScm::forget_if_gone(const std::u16string& name) {
    const auto it = services_.find(key(name));
    if (it != services_.end() && it->second.marked && it->second.handles == 0 &&
        it->second.status.dwCurrentState == SERVICE_STOPPED)
        services_.erase(it);
}

}  // namespace test_support
