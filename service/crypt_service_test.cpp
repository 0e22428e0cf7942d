// The service program over the in-memory service manager: the status
// reports of a run, stop and power controls, a listener that cannot start,
// and an uninstall whose service never leaves stop-pending.

#include "crypt_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/client_manager_fakes.h"
#include "support/fake_client_manager.h"
#include "support/fake_scm.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"
#include "win32/pipes.h"

namespace {

using test_support::FakeScm;

constexpr char16_t name[] = u"LxIhCryptService";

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
    HostDouble host_;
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
