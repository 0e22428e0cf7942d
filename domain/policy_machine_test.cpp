// The product program's policy manager, token configuration and
// authentication objects through the real COM boundary on a running machine
// that is not activated: each answers through its real handler, the state
// refusal reaching the host as result 1 without an event, and the
// authentication object asks no pipe before it.

#include "product_machine_fixture.h"

#include "win32/eventlog.h"

namespace {

using PolicyMachine = ProductProgramMachine;

TEST_F(PolicyMachine, ANotActivatedMachineIsRefusedByEachObjectWithoutAnEvent) {
    struct Case {
        const char* method;
        const char* object;
        const char* command;
        std::string input;
    };
    const Case cases[] = {
        {"get", "policy", "eDPM_GET_CAPABILITIES", ""},
        {"get", "policy", "eDPM_GET_ALL_POLICIES", ""},
        // The state is checked before the domain: a foreign message too.
        {"set", "policy", "eDPM_SET_ALL_POLCIES",
         "<DPM_SetAllPoliciesInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain>"
         "<Name>Other</Name></Domain></DomainPolicy></SystemPolicy></DPM_SetAllPoliciesInput>"},
        {"set", "token", "eTCM_SET_USER_TOKEN_CREDENTIALS",
         "<TCM_SetUserInput><Version>5</Version><SystemPolicy><DomainPolicy><Domain><Name>KRD</Name>"
         "</Domain></DomainPolicy><UserPolicy/></SystemPolicy></TCM_SetUserInput>"},
        {"get", "authentication", "eGET_AUTH_BOOT_STATUS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Answer answer = call(c.method, c.object, c.command, c.input);
        EXPECT_FALSE(answer.exited_0);
        EXPECT_NE(answer.printed.find("HRESULT 0x00000000 S_OK"), std::string::npos) << answer.printed;
        EXPECT_NE(answer.printed.find("plResult 0x00000001"), std::string::npos) << answer.printed;
        EXPECT_NE(answer.printed.find("KRD error code: e0800007"), std::string::npos);
        EXPECT_EQ(answer.document, "");
    }
    EXPECT_TRUE(win32::read_event_log(machine().path("eventlog"), "Application").empty());

    // The token configuration object has no Get.
    const Answer get = call("get", "token", "eTCM_SET_USER_TOKEN_CREDENTIALS");
    EXPECT_NE(get.printed.find("80FF0101"), std::string::npos) << get.printed;
}

}  // namespace
