// The service program over the in-memory service manager: the status
// reports of a run, stop and power controls, a stop during the start-up
// update, controls that come after the end, a process without local access,
// and an uninstall whose service never leaves stop-pending.

#include "crypt_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/fake_client_manager.h"
#include "support/fake_scm.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/pipe_client.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/identity_test_hooks.h"
#include "win32/pipes.h"

namespace {

using test_support::FakeScm;

constexpr char16_t name[] = u"LxIhCryptService";

constexpr std::uint32_t plain_uid = 65534;

// The start-up update asks for the installation folder once the machine is
// protected: while `hold` is set that first question waits for release().
class GatedHost : public HostDouble {
public:
    void get_module_dir(WCHAR* buffer) override {
        {
            std::unique_lock lock(mutex_);
            if (hold_) {
                reached_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !hold_; });
            }
        }
        HostDouble::get_module_dir(buffer);
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        hold_ = true;
    }
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return reached_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false, reached_ = false;
};

class ServiceProcess : public ::testing::Test {
protected:
    ServiceProcess() { fakes_.disk.installed = false; }
    ~ServiceProcess() override {
        if (dispatching_) scm_.finish();
    }

    // The dispatcher started and the service running.
    void run() {
        scm_.run_dispatcher(VXLX_crypt_service::dispatch_table());
        dispatching_ = true;
        scm_.start(name);
        ASSERT_TRUE(scm_.wait_for_state(name, SERVICE_RUNNING));
    }
    void stop() {
        EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_STOP), 0u);
        ASSERT_TRUE(scm_.wait_for_state(name, SERVICE_STOPPED));
    }
    std::vector<SERVICE_STATUS> reports() const {
        std::vector<SERVICE_STATUS> out;
        for (const auto& r : scm_.reports()) out.push_back(r.status);
        return out;
    }

    TempMachine machine_;
    GatedHost host_;
    ClientManagerFakes fakes_;
    FakeClientManager operations_;
    bool dispatching_ = false;
    FakeScm scm_;
    VXLX_crypt_service service_{{host_, host_, fakes_, [this] {
                                     return std::shared_ptr<vxlx::ClientManagerOps>(
                                         std::shared_ptr<vxlx::ClientManagerOps>(), &operations_);
                                 }}};
};

}  // namespace

TEST_F(ServiceProcess, ReportsOfARunWithTwoStops) {
    run();
    EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_STOP), 0u);
    EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_STOP), 0u);
    ASSERT_TRUE(scm_.wait_for_state(name, SERVICE_STOPPED));
    const auto all = reports();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(all[0].dwCheckPoint, 1u);
    EXPECT_EQ(all[0].dwControlsAccepted, 0u);
    EXPECT_EQ(all[0].dwWaitHint, 3000u);
    EXPECT_EQ(all[1].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(all[1].dwCheckPoint, 0u);
    EXPECT_EQ(all[1].dwControlsAccepted, VXLX_SERVICE_CONTROLS);
    EXPECT_EQ(all[2].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(all[3].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_LT(all[2].dwCheckPoint, all[3].dwCheckPoint);
    EXPECT_EQ(all[4].dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(all[4].dwCheckPoint, 0u);
    for (const auto& r : all) EXPECT_EQ(r.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
}

TEST_F(ServiceProcess, PowerAndOtherControls) {
    run();
    for (const bool installing : {true, false}) {
        SCOPED_TRACE(installing);
        fakes_.disk.partially_installed = installing;
        fakes_.calls.clear();
        EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND), 0u);
        EXPECT_EQ(fakes_.called("disk.close"), !installing);
    }
    EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC), 0u);
    EXPECT_EQ(scm_.control(name, 200), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(reports().back().dwCurrentState, SERVICE_RUNNING);
    stop();
}

// A stop while the update check runs: the loop sees the flag after its
// first wait and everything started is stopped in order.
TEST_F(ServiceProcess, AStopDuringTheStartUpUpdateStopsInOrder) {
    fakes_.disk.installed = true;
    host_.hold();
    run();
    ASSERT_TRUE(host_.wait_reached());
    EXPECT_EQ(scm_.control(name, SERVICE_CONTROL_STOP), 0u);
    host_.release();
    ASSERT_TRUE(scm_.wait_for_state(name, SERVICE_STOPPED));
    const auto all = reports();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(all[3].dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(all[3].dwWin32ExitCode, 0u);
    EXPECT_EQ(thrown([] { VXLX_pipe_client(100).get_activation_state(); }), VXLX_PIPE_ERR_NO_SERVER);
}

// A control that comes as the service ends (the handler runs on another
// thread) is not reported after "stopped".
TEST_F(ServiceProcess, hostile_AControlAfterTheEndIsNotReported) {
    run();
    stop();
    const std::size_t before = reports().size();
    for (const DWORD control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_POWEREVENT), DWORD(200)}) {
        SCOPED_TRACE(control);
        service_.service_control_handler(control, 0, nullptr);
    }
    EXPECT_EQ(reports().size(), before);
    EXPECT_EQ(reports().back().dwCurrentState, SERVICE_STOPPED);
}

// A process that is no administrator to the platform: the service does not
// start (its managers would otherwise send every request to itself), says
// why in the event log and reports access denied; its managers never take
// the pipe.
TEST_F(ServiceProcess, hostile_AServiceWithoutLocalAccessDoesNotStart) {
    const win32::ScopedProcessIdentity plain(win32::Identity{plain_uid, plain_uid, {}, 0});
    scm_.run_dispatcher(VXLX_crypt_service::dispatch_table());
    dispatching_ = true;
    scm_.start(name);
    ASSERT_TRUE(scm_.wait_for_state(name, SERVICE_STOPPED));
    const auto all = reports();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(all[1].dwWin32ExitCode, DWORD(ERROR_ACCESS_DENIED));
    const auto events = win32::read_event_log(machine_.path("eventlog"), "Application");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, name);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);

    fakes_.calls.clear();
    const auto manager = VXLX_service_client_managers(host_, host_, fakes_)();
    EXPECT_TRUE(manager->has_local_access());
    EXPECT_EQ(manager->get_activation_state(), 0u);  // the fake machine: not installed
    EXPECT_FALSE(fakes_.called("make.pipe_client"));
    EXPECT_TRUE(fakes_.called("disk.is_installed"));
}

TEST_F(ServiceProcess, UninstallGivesUpOnAServiceStuckInStopPending) {
    win32::ServiceConfig config;
    config.name = name;
    config.display_name = u"Drive Encryption Service";
    scm_.add_service(config, SERVICE_RUNNING);
    SERVICE_STATUS_PROCESS stuck{};
    stuck.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stuck.dwCurrentState = SERVICE_STOP_PENDING;
    scm_.script_status(name, {stuck});
    win32::FakeClock clock;
    win32::ScopedClock use(clock);
    service_.uninstall_service();
    EXPECT_GE(clock.tick_ms(), VXLX_SERVICE_STOP_WAIT_MS);
    EXPECT_TRUE(scm_.service(name).has_value());
    const auto calls = scm_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("delete LxIhCryptService")), 0);
}

TEST_F(ServiceProcess, InstallCreatesOnceAndStartsOnlyWhatItCreated) {
    service_.install_service(true);
    auto created = scm_.service(name);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->config.start, SERVICE_AUTO_START);
    EXPECT_EQ(created->config.type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(created->config.image_path.front(), u'"');
    EXPECT_EQ(created->config.image_path.back(), u'"');
    service_.install_service(true);
    const auto calls = scm_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("start LxIhCryptService")), 1);
}
