// The volume-encryption check over a scripted provider: its decision, what
// it prints for each failed step, and that it releases everything it took
// and leaves the apartment as it found it.

#include "vxlx/bitlocker_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "com/activation.h"
#include "com/com_test_hooks.h"
#include "support/temp_machine.h"
#include "wmi/scripted_volumes.h"

namespace {

using wmi::ScriptedVolume;
using wmi::ScriptStep;

struct Outcome {
    std::uint32_t result;
    std::uint32_t flag;
    std::string printed;
};

// The flag starts at 7, a value the check never sets, so a path that forgot to clear it would show
// up in the outcome.
Outcome run_check() {
    testing::internal::CaptureStdout();
    std::uint32_t flag = 7;
    const std::uint32_t result = VXLX_bitlocker_check().is_bitlocker_active(flag);
    return {result, flag, testing::internal::GetCapturedStdout()};
}

// An aggregate, so a case can give the volumes alone and leave both failures out. A case that
// fails a COM call writes {} for the provider failure in between.
struct Script {
    std::vector<ScriptedVolume> volumes;
    std::optional<std::pair<ScriptStep, HRESULT>> wmi_failure = std::nullopt;
    std::optional<std::pair<com::ComCall, HRESULT>> com_failure = std::nullopt;
};

// Sets the scene for one check and undoes it on return: the outcome is built first, then the
// locals go in reverse order, the COM failure before the provider's registration.
Outcome run_check(const Script& script) {
    auto provider = std::make_shared<wmi::ScriptedVolumeEncryption>(script.volumes);
    if (script.wmi_failure) provider->fail_at(script.wmi_failure->first, script.wmi_failure->second);
    wmi::ScopedProvider registered(wmi::volume_encryption_namespace, provider);
    std::optional<com::ScopedComFailure> failure;
    // Filled in place inside an optional declared outside the if, so the failure stays in force
    // until the function returns and not just to the end of this statement.
    if (script.com_failure) failure.emplace(script.com_failure->first, script.com_failure->second);
    // The overload without arguments, not a call to itself.
    return run_check();
}

TEST(BitlockerCheck, DecidesFromTheVolumesAndFailedSteps) {
    // The class name (23), ".DeviceID='" (11) and the closing quote (1) add 35 characters: 364 +
    // 35 = 399 still leaves room for the terminator in 400, while 365 + 35 = 400 does not.
    const std::u16string fits(364, u'x');  // the object path is then 399 characters
    const std::u16string too_long(365, u'x');
    struct Case {
        const char* name;
        Script script;
        std::uint32_t result, flag;
        const char* printed;  // a part of standard output
    };
    // The rows with a forced failure script V1 with status 2, so a flag of 0 proves that the walk
    // stopped before using that status. A refused connection or a missing class still gives result
    // 0, as the check takes both to mean that there is nothing to encrypt with; the other forced
    // failures give 1. In the first row V1's status 0 sends the walk on to V2, whose 2 sets the
    // flag.
    const Case cases[] = {
        {"second volume converting", {{{u"V1", 0}, {u"V2", 2}}}, 0, 1,
         "The volume device ID is V2\n. Encryption: 2\n Can not encrypt with KRD as bitlocker has encrypted this volume"},
        {"all decrypted", {{{u"V1", 0}, {u"V2", 0}}}, 0, 0, " Encryption: 0\n"},
        {"no volume", {{}}, 0, 0, "Connected to WMI\n"},
        {"connection refused", {{{u"V1", 2}}, {{ScriptStep::connect, WBEM_E_ACCESS_DENIED}}}, 0, 0,
         "Could not connect. Error code = 0x80041003\n"},
        {"no volume class", {{{u"V1", 2}}, {{ScriptStep::get_object, WBEM_E_NOT_FOUND}}}, 0, 0,
         "Failed to GetObject class\n"},
        {"method signature", {{{u"V1", 2}}, {{ScriptStep::get_method, WBEM_E_FAILED}}}, 1, 0,
         "Failed to Getmethod . Err code = 0x80041001\n"},
        {"query", {{{u"V1", 2}}, {{ScriptStep::exec_query, WBEM_E_ACCESS_DENIED}}}, 1, 0,
         "Query for encryptable volume name failed. Error code = 0x80041003\n"},
        {"enumeration", {{{u"V1", 2}}, {{ScriptStep::next, WBEM_E_SHUTTING_DOWN}}}, 1, 0,
         "Query for encryptable volume name failed. Error code = 0x80041033\n"},
        {"device id", {{{u"V1", 2}}, {{ScriptStep::get_device_id, WBEM_E_FAILED}}}, 1, 0,
         "Get on DeviceID failed. Error code = 0x80041001\n"},
        {"method access denied", {{{u"V1", 2}}, {{ScriptStep::exec_method, WBEM_E_ACCESS_DENIED}}}, 1, 0,
         "Failed to create ExecMethod . Err code = 0x80041003 WBEM_E_ACCESS_DENIED\n"},
        {"method fails with an unnamed code", {{{u"V1", 2}}, {{ScriptStep::exec_method, E_FAIL}}}, 1, 0,
         "Failed to create ExecMethod . Err code = 0x80004005 \n"},
        {"status", {{{u"V1", 2}}, {{ScriptStep::get_status, WBEM_E_FAILED}}}, 1, 0,
         "Failed to get value . Err code = 0x80041001\n"},
        {"device id not a text", {{{std::nullopt, 2}}}, 1, 0, "Connected to WMI\n"},
        {"status not a number", {{{u"V1", std::nullopt}}}, 1, 0, "Failed to get value . Err code = 0x80041005\n"},
        {"longest object path", {{{fits, 1}}}, 0, 1, " Encryption: 1\n"},
        {"object path too long", {{{too_long, 1}}}, 1, 0, "does not fit 399 characters"},
        {"locator", {{{u"V1", 2}}, {}, {{com::ComCall::create_instance, REGDB_E_CLASSNOTREG}}}, 1, 0,
         "Failed to create IWbemLocator object. Err code = 0x80040154\n"},
        {"security", {{{u"V1", 2}}, {}, {{com::ComCall::initialize_security, E_ACCESSDENIED}}}, 1, 0,
         "Failed to initialize security. Error code = 0x80070005\n"},
        {"proxy blanket", {{{u"V1", 2}}, {}, {{com::ComCall::set_proxy_blanket, E_ACCESSDENIED}}}, 1, 0,
         "Could not set proxy blanket. Error code = 0x80070005\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run_check(c.script);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.flag, c.flag);
        EXPECT_NE(outcome.printed.find(c.printed), std::string::npos) << outcome.printed;
        // Counted after run_check has returned and its provider is out of scope, and once per row,
        // so a leak is reported under the name of the case that caused it.
        EXPECT_EQ(wmi::live_object_count(), 0u);
    }
}

TEST(BitlockerCheck, AFreshMachineHasNoProviderAndLetsActivationGoOn) {
    TempMachine m;
    const Outcome outcome = run_check();
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(outcome.flag, 0u);
    // Compared whole, not searched: a failed connection must print this line and nothing after it.
    EXPECT_EQ(outcome.printed, "Could not connect. Error code = 0x8004100e\n");
    EXPECT_EQ(wmi::live_object_count(), 0u);
}

TEST(BitlockerCheck, GoesOnWhenSecurityIsAlreadySetAndLeavesTheApartmentAsFound) {
    // Apartments belong to a thread, so each half runs on a thread of its own and leaves the test
    // runner's thread as it was.
    std::thread([] {
        // The thread already has an apartment of the other model: the
        // check's CoInitializeEx fails, so it must not leave the apartment.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // Security is set once per process, and an earlier test may have done so; either way the
        // check's own call comes too late, which it must tolerate.
        const HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
        ASSERT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
        const Outcome outcome = run_check({{{u"V1", 0}, {u"V2", 2}}});
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(outcome.flag, 1u);
        // S_FALSE means that the thread was still in its apartment. Had the check left it, this
        // call would join anew and return S_OK.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // still joined
        // Two calls, one for each CoInitializeEx above that succeeded; S_FALSE counts as a success
        // and needs its own.
        CoUninitialize();
        CoUninitialize();
    }).join();
    std::thread([] {
        // A thread without an apartment: the check joins and leaves it.
        run_check({{{u"V1", 0}}});
        // S_OK needs a thread without an apartment: had the check stayed in its multithreaded one,
        // asking for the other model would fail.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    // Read after both joins, so neither thread can still hold an object.
    EXPECT_EQ(wmi::live_object_count(), 0u);
}

}  // namespace
