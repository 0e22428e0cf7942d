#pragma once
// An in-memory service manager for unit tests, installed for its scope.
//
// Service half: run_dispatcher() calls StartServiceCtrlDispatcherW with a
// table on a thread of its own (the dispatcher thread, where handlers run);
// start() and control() play the manager's part; every status report is
// recorded. Manager half: OpenSCManagerW and the calls after it answer from
// a small database (create, open, start, control, query, delete) with
// scripted status sequences and one injected failure per call kind, so
// install and uninstall code runs without a kernel host.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/services_test_hooks.h"

namespace test_support {

enum class ScmCall { open_manager, create, open, start, control, query, remove };

struct ServiceReport {
    std::u16string service;
    SERVICE_STATUS status;
};

class FakeScm : public win32::ServiceHooks {
public:
    FakeScm();
    ~FakeScm() override;
    FakeScm(const FakeScm&) = delete;
    FakeScm& operator=(const FakeScm&) = delete;

    // ---- service half
    // `table` must outlive the dispatcher (finish() or the destructor).
    void run_dispatcher(const SERVICE_TABLE_ENTRYW* table);
    // Tells the dispatcher to start `service` (after its name, `args`).
    void start(const std::u16string& service, std::vector<std::u16string> args = {});
    // Runs a control on the dispatcher thread; the handler's answer, or
    // 1053 when none came within 30 s.
    DWORD control(const std::u16string& service, DWORD control, DWORD event_type = 0,
                  std::vector<BYTE> event_data = {});
    // Waits (at most 30 s) until `service` has reported `state`.
    bool wait_for_state(const std::u16string& service, DWORD state);
    std::vector<ServiceReport> reports() const;
    // Waits for StartServiceCtrlDispatcherW to return: its result, and the
    // last error when it failed. nullopt when it did not end within 30 s.
    std::optional<std::pair<BOOL, DWORD>> finish();

    // ---- manager half
    struct Service {
        win32::ServiceConfig config;
        SERVICE_STATUS_PROCESS status{};
        std::vector<std::u16string> last_arguments;
        bool marked = false;
        int handles = 0;
    };
    void add_service(const win32::ServiceConfig& config, DWORD state = SERVICE_STOPPED);
    // Statuses the next queries of `service` read, one each; the last stays.
    void script_status(const std::u16string& service, std::vector<SERVICE_STATUS_PROCESS> statuses);
    // The next call of that kind fails with `error` (once).
    void fail_next(ScmCall call, DWORD error);
    std::optional<Service> service(const std::u16string& name) const;
    // "create NAME", "start NAME", "control NAME 1", "query NAME", "delete NAME", ...
    std::vector<std::string> calls() const;

    std::unique_ptr<win32::ServiceManagerLink> connect_manager(DWORD& error) override;
    std::unique_ptr<win32::DispatcherLink> connect_dispatcher(DWORD& error) override;

private:
    class ManagerLink;
    class Link;
    friend class ManagerLink;
    friend class Link;

    // Manager half, under mutex_.
    std::optional<DWORD> take_failure(ScmCall call);
    Service* by_id(std::uint32_t id);
    void log(const std::string& what, const std::u16string& name, const std::string& extra = {});
    void forget_if_gone(const std::u16string& name);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Service half.
    win32::DispatcherInbox* inbox_ = nullptr;
    std::vector<ServiceReport> reports_;
    std::map<std::uint32_t, DWORD> results_;
    std::uint32_t next_control_ = 1;
    std::thread dispatcher_;
    bool dispatcher_done_ = false;
    std::pair<BOOL, DWORD> dispatcher_result_{FALSE, 0};
    // Manager half.
    std::map<std::u16string, Service> services_;
    std::map<std::u16string, std::deque<SERVICE_STATUS_PROCESS>> scripts_;
    std::map<std::uint32_t, std::u16string> handles_;
    std::uint32_t next_handle_ = 1;
    std::map<ScmCall, DWORD> failures_;
    std::vector<std::string> calls_;
    win32::ScopedServiceHooks installed_;
};

}  // namespace test_support
