// The program's entry and running half in the process: the command line
// through wWinMain, a run without the AppID key, the service under the
// in-memory service manager, and a local server ending at lock count 0.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "com/guid_text.h"
#include "context_test_fixture.h"
#include "host/domain_interfaces.h"
#include "service_module.h"
#include "support/fake_scm.h"
#include "support/registry_dump.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

using namespace domain_test;
using namespace std::chrono_literals;

// Runs the program's entry point inside the test process and checks what it leaves behind: exit
// code, registry, service reports, event log and standard output. Runs that only register return
// at once and are called directly. Runs that serve block, so they go on a second thread while the
// test waits for the published classes, ends the run and collects its exit code. Registration has
// to come first, because a run without it stops with an error.
int run_program(const char16_t* command_line) {
    // The entry point takes a writable buffer, so the literal is copied into a string that lives
    // for the whole run.
    std::u16string line(command_line);
    return wWinMain(nullptr, nullptr, line.data(), 0);
}

class ServiceRunTest : public ContextTest {
protected:
    bool registered() const {
        return registry_dump(HKEY_CLASSES_ROOT, u"CLSID").find("{F4D2D432") != std::string::npos;
    }
    // Waits (bounded) until the program's classes are published.
    bool published() const {
        const auto socket = machine_.path("run/com/" + win32::utf16_to_utf8(com::guid_text(CLSID_IVxLxActivator32)));
        // 3000 tries with 10 ms sleeps give the program at least 30 seconds before the wait fails.
        for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms))
            if (std::filesystem::exists(socket)) return true;
        return false;
    }
    std::vector<std::u16string> service_events() const {
        std::vector<std::u16string> texts;
        for (const win32::EventRecord& record : events()) {
            // Records from other sources share the log and are skipped, so callers can compare the
            // exact list of texts.
            if (record.source != u"VUZedozi") continue;
            EXPECT_EQ(record.type, EVENTLOG_INFORMATION_TYPE);
            EXPECT_EQ(record.category, 0);
            EXPECT_EQ(record.event_id, 0u);
            texts.insert(texts.end(), record.strings.begin(), record.strings.end());
        }
        return texts;
    }
    // The program run with `arguments` publishes its classes as a local
    // server (not a service) and ends once its lock count falls to zero.
    void expect_a_local_server_until_unlocked(const char16_t* arguments) {
        // Capture starts before the program's thread does, otherwise its first line could be
        // missed.
        testing::internal::CaptureStdout();
        auto program = std::async(std::launch::async, [arguments] { return run_program(arguments); });
        ASSERT_TRUE(published());
        CServiceModule* module = CServiceModule::current();
        ASSERT_NE(module, nullptr);
        EXPECT_FALSE(module->is_service());
        // The count has to rise before it can fall: this pair makes the drop to zero that ends the
        // run.
        module->Lock();
        module->Unlock();
        ASSERT_EQ(program.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(program.get(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\n");
    }

    // Optional so that a test can destroy the manager midway and go on without one.
    std::optional<test_support::FakeScm> scm_{std::in_place};
};

TEST_F(ServiceRunTest, TheLastWordDecidesAndARunNeedsTheAppID) {
    // The last word is "x", so the switch before it is ignored and the run tries to start
    // normally, failing for lack of the AppID key.
    EXPECT_EQ(run_program(u"-RegServer x"), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(registered());
    EXPECT_EQ(run_program(u"x -RegServer"), 0);
    EXPECT_TRUE(registered());
    EXPECT_EQ(run_program(u"/unreg"), 0);
    EXPECT_FALSE(registered());
    // The type library is registered at every start, whatever the line.
    EXPECT_NE(registry_dump(HKEY_CLASSES_ROOT, u"TypeLib"), "");
}

TEST_F(ServiceRunTest, TheServiceRunsUnderTheManagerUntilStop) {
    ASSERT_EQ(run_program(u"-Service"), 0);
    ASSERT_TRUE(scm_->service(u"VUZedozi"));
    // This thread's command line is empty; the "-Service" argument arrives through the manager's
    // start call instead.
    auto program = std::async(std::launch::async, [] { return run_program(u""); });
    scm_->start(u"VUZedozi", {u"-Service"});
    ASSERT_TRUE(scm_->wait_for_state(u"VUZedozi", SERVICE_RUNNING));
    EXPECT_TRUE(published());
    EXPECT_EQ(scm_->control(u"VUZedozi", SERVICE_CONTROL_INTERROGATE), 0u);
    // An unknown control code still answers 0; its only trace is the "Bad service request" event
    // checked below.
    EXPECT_EQ(scm_->control(u"VUZedozi", 200), 0u);
    EXPECT_EQ(scm_->control(u"VUZedozi", SERVICE_CONTROL_STOP), 0u);
    ASSERT_EQ(program.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(program.get(), 0);

    std::vector<DWORD> states;
    for (const test_support::ServiceReport& report : scm_->reports()) {
        EXPECT_EQ(report.service, u"VUZedozi");
        EXPECT_EQ(report.status.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
        EXPECT_EQ(report.status.dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP});
        states.push_back(report.status.dwCurrentState);
    }
    // The whole list is compared, so the interrogate and unknown controls must add no report of
    // their own.
    EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                          SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(service_events(),
              (std::vector<std::u16string>{u"Service started", u"Bad service request", u"Service stopped"}));
}

TEST_F(ServiceRunTest, ALocalServerEndsWhenItsLockCountFallsToZero) {
    ASSERT_EQ(run_program(u"-RegServer"), 0);
    // A fatal assertion in the helper returns only from the helper; the wrapper makes this test
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(expect_a_local_server_until_unlocked(u"-Embedding"));
    EXPECT_TRUE(service_events().empty());
}

TEST_F(ServiceRunTest, AServiceNotStartedByAManagerServesAsALocalServer) {
    ASSERT_EQ(run_program(u"-Service"), 0);
    scm_.reset();  // no manager from here on: the dispatcher cannot start
    expect_a_local_server_until_unlocked(u"");
}

}  // namespace
