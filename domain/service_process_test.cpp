// The domain service program as a COM local server: started by COM on the
// first activation, answering through the marshalled interfaces, serving
// every call on one thread, refusing callers COM does not admit, and ending
// with its last object. A test build of the program whose handlers are
// scripted through the machine's registry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "domain_methods.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/temp_machine.h"
#include "testing/registration_dump.h"
#include "testing/scripted_handlers.h"
#include "testing/service_client.h"

namespace {

using namespace domain_test;
using O = DomainObject;
using M = Method;

TEST(ProductProgram, RegistersTheGoldenKeysOnAFreshMachine) {
    TempMachine machine;
    ASSERT_TRUE(run_child({VX_PRODUCT_SERVICE_PATH, "-RegServer"}, {}, machine.path("regserver.log")));
    std::string path = VX_PRODUCT_SERVICE_PATH;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(registered_classes(win32::utf8_to_utf16(path)), golden_classes(false));
    // Every object serves with its real handler: on a machine without the
    // driver the policy manager's call reaches the client manager, whose
    // failure is the host's result, not an unhandled exception.
    ClientApartment apartment;
    HRESULT hr = E_FAIL;
    const com::ComPtr<IUnknown> policy = create_service_object(O::policy_manager, hr);
    ASSERT_EQ(hr, S_OK);
    Input input(VT_EMPTY);
    Outs outs;
    EXPECT_EQ(call_method(policy.get(), O::policy_manager, M::get, eDPM_GET_ALL_POLICIES, input.value, outs),
              S_OK);
    EXPECT_TRUE(outs.output_untouched());
    EXPECT_FALSE(outs.result_untouched());
    EXPECT_EQ(outs.error_text().rfind(u"KRD error code: ", 0), 0u);
}

// Run as a local server, as the demo runs it, the program's trace log is
// created for its own user only, as it is when it runs as the service: only
// the program's own process appends to it. A copy of the program in the
// machine's folder, with the platform libraries beside it, traces there; on
// this machine, which has no driver, the first line is the failed access
// check of the client manager the program's context makes.
TEST(ProgramCopy, secrets_a_local_servers_trace_log_is_owner_only) {
    namespace fs = std::filesystem;
    TempMachine machine;
    const fs::path built = VX_SCRIPTED_SERVICE_PATH;
    const fs::path program = machine.path("programs/domain/VxLxAuthenticatorService");
    fs::create_directories(program.parent_path());
    fs::copy_file(built, program);
    fs::create_directory_symlink(built.parent_path().parent_path() / "lib", machine.path("programs/lib"));
    std::ofstream(machine.path("programs/domain/VxLxAuthenticatorService.INI")) << "[Debug]\r\nTrace=1\r\n";
    ASSERT_TRUE(run_child({program.string(), "-RegServer"}, {}, machine.path("regserver.log")));
    {
        ClientApartment apartment;
        HRESULT hr = E_FAIL;
        const com::ComPtr<IUnknown> activator = create_service_object(O::activator, hr);
        ASSERT_EQ(hr, S_OK);
        // An error's text is the first thing that asks for the program's context.
        script_handler(u"set_user", u"code:E0800029");
        Input input(u"<in/>");
        Outs outs;
        EXPECT_EQ(call_method(activator.get(), O::activator, M::set, eDA_SET_USER, input.value, outs), S_OK);
        clear_handler_script();
    }
    struct stat status {};
    ASSERT_EQ(::stat(machine.path("programs/domain/VxLxAuthenticatorService.LOG").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

class LocalServer : public ::testing::Test {
protected:
    LocalServer() {
        EXPECT_TRUE(run_child({VX_SCRIPTED_SERVICE_PATH, "-RegServer"}, {}, machine_.path("regserver.log")));
    }
    ~LocalServer() override { clear_handler_script(); }

    // The server's pid, from an activator Get answered by "whoami".
    pid_t server_pid(IUnknown* activator) {
        script_handler(u"get_all_info", u"whoami");
        Input input(VT_EMPTY);
        Outs outs;
        EXPECT_EQ(call_method(activator, O::activator, M::get, eDA_GET_ALL_INFO, input.value, outs), S_OK);
        script_handler(u"get_all_info", u"");
        const std::string pid = whoami_value(outs.output_text(), "pid");
        return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
    }

    TempMachine machine_;
    ClientApartment apartment_;
};

TEST_F(LocalServer, TheFirstActivationStartsItAndTheLastReleaseEndsIt) {
    HRESULT hr = E_FAIL;
    com::ComPtr<IUnknown> activator = create_service_object(O::activator, hr);
    ASSERT_EQ(hr, S_OK);
    const pid_t pid = server_pid(activator.get());
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, ::getpid());

    // Every object of the program comes from the one running server.
    com::ComPtr<IUnknown> policy = create_service_object(O::policy_manager, hr);
    ASSERT_EQ(hr, S_OK);
    Input none(VT_EMPTY);
    Outs outs;
    EXPECT_EQ(call_method(policy.get(), O::policy_manager, M::get, eDPM_GET_CAPABILITIES, none.value, outs), S_OK);
    EXPECT_EQ(outs.output_text(), u"<get_capabilities/>");
    policy.reset();
    EXPECT_EQ(server_pid(activator.get()), pid);

    activator.reset();
    EXPECT_TRUE(process_ends(pid));
}

TEST_F(LocalServer, OutParametersCrossTheBoundaryAsInTheProcess) {
    struct Case {
        const char* name;
        O object;
        M method;
        int command;
        const char16_t* operation;
        const char16_t* action;
        const char16_t* input;  // null: a null BSTR
        HRESULT expected;
        const char16_t* output;  // null: left as it was
        std::uint32_t result;    // 0: left as it was
        const char16_t* error;   // expected start of the text; null: left as it was
    };
    const std::u16string big = u"<doc>" + std::u16string(1 << 20, u'x') + u"</doc>";
    // Held across the table, so every row reaches the same running server.
    HRESULT kept = E_FAIL;
    const com::ComPtr<IUnknown> keeper = create_service_object(O::authentication, kept);
    ASSERT_EQ(kept, S_OK);
    const Case cases[] = {
        {"Get answers", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"", u"", S_OK, u"<get_all_info/>", 0, nullptr},
        {"Get fails with a code", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"code:E0800029", u"", S_OK, nullptr, 0x8651018E, u"KRD error code: e0800029"},
        {"Get, unhandled", O::activator, M::get, eDA_GET_ALL_INFO, u"get_all_info", u"unhandled", u"", E_FAIL, nullptr, 0, u"Unhandled exception"},
        {"Get, empty answer", O::authentication, M::get, eGET_AUTH_BOOT_STATUS, u"get_auth_boot_status", u"text:", u"", S_OK, u"", 0, nullptr},
        {"set user fails", O::activator, M::set, eDA_SET_USER, u"set_user", u"code:E0800029", u"<in/>", S_OK, u"", 0x8651018E, u"KRD error code: e0800029"},
        {"activate, 1 MiB both ways", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"", big.c_str(), S_OK, big.c_str(), 0, nullptr},
        {"activate, null BSTR", O::activator, M::set, eDA_ACTIVATE_DOMAIN, u"activate_domain", u"", nullptr, S_OK, u"", 0, nullptr},
        {"policy Get, bad command", O::policy_manager, M::get, eDPM_SET_ALL_POLCIES, u"get_all_policies", u"", u"", VXLX_E_INVALID_ARGUMENT, nullptr, 0, nullptr},
        {"token Get", O::token_config_manager, M::get, 0, u"none", u"", u"", VXLX_E_INVALID_COMMAND, nullptr, 0, nullptr},
        {"token Set", O::token_config_manager, M::set, eTCM_SET_USER_TOKEN_CREDENTIALS, u"set_user_token_credentials", u"", u"<t/>", S_OK, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_handler(c.operation, c.action);
        HRESULT hr = E_FAIL;
        const com::ComPtr<IUnknown> object = create_service_object(c.object, hr);
        ASSERT_EQ(hr, S_OK);
        Input input(c.input);
        Outs outs;
        EXPECT_EQ(call_method(object.get(), c.object, c.method, c.command, input.value, outs), c.expected);
        if (c.output)
            EXPECT_TRUE(outs.output_text() == c.output);
        else
            EXPECT_TRUE(outs.output_untouched());
        if (c.result)
            EXPECT_EQ(static_cast<std::uint32_t>(outs.result), c.result);
        else
            EXPECT_TRUE(outs.result_untouched());
        if (c.error)
            EXPECT_TRUE(outs.error_text().starts_with(c.error)) << win32::utf16_to_utf8(outs.error_text());
        else
            EXPECT_TRUE(outs.error_untouched());
        script_handler(c.operation, u"");
    }
}

TEST_F(LocalServer, NullOutPointersReachTheServerAsNull) {
    HRESULT hr = E_FAIL;
    const com::ComPtr<IUnknown> activator = create_service_object(O::activator, hr);
    ASSERT_EQ(hr, S_OK);
    Input input(u"<in/>");
    Outs outs;
    EXPECT_EQ(call_method(activator.get(), O::activator, M::get, eDA_GET_ALL_INFO, input.value,
                          &outs.output, nullptr, &outs.error),
              E_POINTER);
    EXPECT_EQ(call_method(activator.get(), O::activator, M::set, eDA_SET_USER, input.value, nullptr,
                          &outs.result, &outs.error),
              E_POINTER);
    script_handler(u"set_user", u"code:E0800029");
    EXPECT_EQ(call_method(activator.get(), O::activator, M::set, eDA_SET_USER, input.value,
                          &outs.output, &outs.result, nullptr),
              S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(outs.result), 0x8651018Eu);
    EXPECT_TRUE(outs.error_untouched());
    EXPECT_EQ(handler_calls(), "set_user 5\n");
}

TEST_F(LocalServer, CallsFromTwoClientThreadsRunOneAtATimeOnOneServerThread) {
    script_handler(u"get_all_info", u"whoami");
    std::vector<std::u16string> answers[2];
    auto client = [&answers](int which) {
        ClientApartment apartment;
        HRESULT hr = E_FAIL;
        const com::ComPtr<IUnknown> activator = create_service_object(O::activator, hr);
        if (FAILED(hr)) return;
        for (int i = 0; i < 20; ++i) {
            Input none(VT_EMPTY);
            Outs outs;
            call_method(activator.get(), O::activator, M::get, eDA_GET_ALL_INFO, none.value, outs);
            answers[which].push_back(outs.output_text());
        }
    };
    std::thread first(client, 0), second(client, 1);
    first.join();
    second.join();
    ASSERT_EQ(answers[0].size(), 20u);
    ASSERT_EQ(answers[1].size(), 20u);
    const std::string thread = whoami_value(answers[0][0], "thread");
    EXPECT_FALSE(thread.empty());
    for (const auto& list : answers) {
        for (const std::u16string& answer : list) {
            EXPECT_EQ(whoami_value(answer, "thread"), thread);
            EXPECT_EQ(whoami_value(answer, "overlapped"), "0");
        }
    }
}

TEST_F(LocalServer, ACallerCOMDoesNotAdmitIsRefusedBeforeAnyMethod) {
    HRESULT hr = E_FAIL;
    const com::ComPtr<IUnknown> held = create_service_object(O::activator, hr);  // the server runs
    ASSERT_EQ(hr, S_OK);
    const std::string answer = test_support::in_child_as(65534, 65534, [] {
        ClientApartment apartment;
        HRESULT created = E_FAIL;
        const com::ComPtr<IUnknown> object = create_service_object(O::activator, created);
        return std::to_string(static_cast<std::uint32_t>(created));
    });
    EXPECT_EQ(answer, std::to_string(static_cast<std::uint32_t>(E_ACCESSDENIED)));
    EXPECT_EQ(handler_calls(), "");
}

TEST_F(LocalServer, VxhostCallsEachObject) {
    struct Case {
        const char* object;
        const char* command;
        bool answered;
    };
    // Held while vxhost runs, so each run reaches the same running server.
    HRESULT kept = E_FAIL;
    const com::ComPtr<IUnknown> keeper = create_service_object(O::authentication, kept);
    ASSERT_EQ(kept, S_OK);
    const Case cases[] = {
        {"activator", "eDA_GET_ALL_INFO", true},
        {"policy", "eDPM_GET_ALL_POLICIES", true},
        {"authentication", "eGET_AUTH_BOOT_STATUS", true},
        {"token", "eTCM_SET_USER_TOKEN_CREDENTIALS", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        const auto log = machine_.path(std::string("vxhost-") + c.object + ".log");
        EXPECT_EQ(run_child({VXHOST_PATH, "get", c.object, c.command, "--local"}, {}, log), c.answered);
        std::ifstream file(log);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (c.answered) {
            EXPECT_NE(text.find("S_OK"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("80FF0101"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(handler_calls(), "get_all_info 0\nget_all_policies 0\nget_auth_boot_status 0\n");
}

}  // namespace
