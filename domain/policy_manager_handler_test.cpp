// The policy manager's handler over the client manager fake: token policies
// per user, the single sign-on bit on every user, the state and domain
// checks and the two fixed documents.

#include "policy_manager_impl.h"

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "support/recording_sink.h"

namespace {

using namespace handler_test;

// Enrolled by the fixture as users 1, 2 and 3, in this order.
constexpr char16_t sid_a[] = u"S-1-5-21-10-20-30-1001";
constexpr char16_t sid_b[] = u"S-1-5-21-10-20-30-1002";
constexpr char16_t sid_c[] = u"S-1-5-21-10-20-30-1003";

// A DPM_SetAllPoliciesInput; `users` is the UserPolicy's content.
std::u16string policies(const std::string& users, const std::string& single_sign_on = "",
                        const std::string& domains = "<Domain><Name>KRD</Name></Domain>",
                        const std::string& version = "5") {
    // Without a `single_sign_on` command the whole OneStepLogonPolicy element is left out, which
    // the handler treats differently from "Disable": a missing policy touches no user's bit, while
    // "Disable" clears it for everyone.
    return document(
        "<?xml version=\"1.0\" encoding=\"utf-16\"?><DPM_SetAllPoliciesInput><Version>" + version +
        "</Version><SystemPolicy>" +
        (single_sign_on.empty() ? ""
                                : "<OneStepLogonPolicy><Status><Command>" + single_sign_on +
                                      "</Command></Status></OneStepLogonPolicy>") +
        "<DomainPolicy>" + domains + "</DomainPolicy><UserPolicy>" + users +
        "</UserPolicy></SystemPolicy></DPM_SetAllPoliciesInput>");
}

// `rule` is "AND" or "OR"; `tokens` is a run of token() results. A token type not named here
// counts as disabled for the handler.
std::string user(const char16_t* sid, const std::string& rule, const std::string& tokens) {
    return "<User><UserID><SID>" + win32::utf16_to_utf8(sid) + "</SID></UserID><MultiFactorRule>" +
           rule + "</MultiFactorRule><Tokens>" + tokens + "</Tokens></User>";
}

std::string token(const std::string& name, const std::string& status = "Enabled") {
    return "<Token><Name>" + name + "</Name><Status>" + status + "</Status></Token>";
}

// Three enrolled users on the client manager fake. The fake and the sink keep recording for the
// whole test, so tests with several messages clear the calls in between.
class PolicyManagerTest : public ::testing::Test {
protected:
    PolicyManagerTest() {
        enrol(manager_, 1, sid_a);
        enrol(manager_, 2, sid_b);
        enrol(manager_, 3, sid_c);
    }

    // Gives the code of the error thrown, or 0 when the handler returns normally. A new handler is
    // made for each message, so nothing can carry over except through the fake.
    std::uint32_t set(const std::u16string& input) {
        VXLX_policy_manager_impl handler(&manager_);
        return code_of([&] { handler.set_all_policies(input); });
    }
    std::vector<std::string> updates() const {
        return arguments_of(manager_, "set_user_token_properties");
    }

    FakeClientManager manager_;
    RecordingSink sink_;
};

TEST_F(PolicyManagerTest, EachUsersTokensBecomeValueAndMask) {
    // The expected values are sums: password 0x1002, smart card 0x2004, fingerprint 0x4008 and
    // 0x40 for the AND rule. The first user has them all, 0x704E, which is also the mask.
    const std::u16string input = policies(
        user(sid_a, "AND", token("Password") + token("SmartCard") + token("Fingerprint")) +
        // Only a smart card: the bits the previous user set are not carried over.
        user(sid_b, "OR", token("SmartCard")) +
        // A Tollmere token has no bit here; a disabled token clears its bit.
        user(sid_c, "AND", token("Tollmere") + token("Password", "Disabled")));
    EXPECT_EQ(set(input), 0u);
    // The mask is the same for all three users, so bits missing from the value are cleared and not
    // left alone. The third user ends with 0x40, the AND rule alone.
    EXPECT_EQ(updates(), (std::vector<std::string>{properties(1, 0x704E, 0x704E),
                                                   properties(2, 0x2004, 0x704E),
                                                   properties(3, 0x40, 0x704E)}));
    EXPECT_TRUE(traced(sink_.lines(), "set token policy for user 2"));
    EXPECT_TRUE(traced(sink_.lines(),
                       "setting properties for user 0x00000002 to 0x00002004, mask 0x0000704E"));
    // -1 stands for a message without a single sign-on policy, which is why the list above holds
    // no update with mask 0x8000.
    EXPECT_TRUE(traced(sink_.lines(), "sso = -1"));
}

TEST_F(PolicyManagerTest, SingleSignOnReachesEveryUserOfTheMachine) {
    struct Case {
        const char* command;
        DWORD value;
    };
    for (const Case& c : {Case{"Disable", 0}, Case{"Enable", 0x8000}}) {
        SCOPED_TRACE(c.command);
        manager_.calls.clear();
        // Each user starts with the opposite of the bit expected: 0x9002 before "Disable" and
        // 0x1002 before "Enable". A pass that did nothing would be noticed.
        for (auto& u : manager_.users) u.token_flags = 0x8000 - c.value + 0x1002;
        // One user named; all three get the bit.
        EXPECT_EQ(set(policies(user(sid_b, "OR", token("Password")), c.command)), 0u);
        // The named user's token policy comes first, then the pass over the whole list. User 2 is
        // updated twice, but 0x704E and 0x8000 share no bit, so neither update undoes the other.
        const std::vector<std::string> expected = {
            properties(2, 0x1002, 0x704E), properties(1, c.value, 0x8000),
            properties(2, c.value, 0x8000), properties(3, c.value, 0x8000)};
        EXPECT_EQ(updates(), expected);
        for (const auto& u : manager_.users) EXPECT_EQ(u.token_flags & 0x8000, c.value);
        // The list is read again for the single sign-on pass.
        EXPECT_EQ(arguments_of(manager_, "get_user_list").size(), 2u);
    }
}

TEST_F(PolicyManagerTest, RefusalsAndForeignMessages) {
    struct Case {
        const char* name;
        DWORD state;
        std::u16string input;
        std::uint32_t code;
        bool updated;
    };
    const std::string one = user(sid_a, "OR", token("Password"));
    // The cases fix the order of the checks. A foreign domain on a machine that is not activated
    // is refused with 0xE0800007, while on an activated one it is ignored with code 0, its
    // "Disable" included. One matching name among several domains is enough, but "KRD " with a
    // trailing space does not match.
    const Case cases[] = {
        {"deactivating accepted", 3, policies(one), 0, true},
        {"not activated", 0, policies(one), 0xE0800007, false},
        {"installing", 1, policies(one), 0xE0800007, false},
        {"foreign domain, not activated", 0,
         policies(one, "", "<Domain><Name>krd</Name></Domain>"), 0xE0800007, false},
        {"foreign domain", 2, policies(one, "Disable", "<Domain><Name>KRD </Name></Domain>"), 0,
         false},
        {"this domain second", 2,
         policies(one, "", "<Domain><Name>X</Name></Domain><Domain><Name>KRD</Name></Domain>"), 0,
         true},
        {"version 4", 2, policies(one, "", "<Domain><Name>KRD</Name></Domain>", "4"), 0xE0800003,
         false},
        {"not a document", 2, u"<DPM_SetAllPoliciesInput><Version>5", 0xE0800003, false},
        {"other root", 2, u"<TCM_SetUserInput/>", 0xE0800003, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.calls.clear();
        sink_.clear();
        manager_.activation_state = c.state;
        EXPECT_EQ(set(c.input), c.code);
        EXPECT_EQ(!updates().empty(), c.updated);
        // A wrong version and an unreadable document give the same code, so the trace is what
        // tells them apart. The name is compared as a std::string because == on two char pointers
        // would compare addresses.
        if (c.name == std::string("version 4")) {
            EXPECT_TRUE(traced(sink_.lines(), "incorrect XML version 4"));
        }
        if (c.code != 0) {
            char rc[32];
            std::snprintf(rc, sizeof rc, "exception thrown rc=%x", static_cast<unsigned>(c.code));
            EXPECT_TRUE(traced(sink_.lines(), rc));
        }
    }
}

TEST_F(PolicyManagerTest, UsersNotEnrolledAreSkippedAndBadSidsFail) {
    // A well-formed SID that no enrolled user has is not an error: the user after it still gets
    // the update.
    const std::u16string unknown = policies(
        user(u"S-1-5-21-10-20-30-4242", "OR", token("Password")) +
        user(sid_a, "OR", token("Fingerprint")));
    EXPECT_EQ(set(unknown), 0u);
    EXPECT_EQ(updates(), std::vector<std::string>{properties(1, 0x4008, 0x704E)});

    manager_.calls.clear();
    // A malformed SID ends the whole message, unlike an unknown one. The user after it and the
    // requested "Enable" are never reached.
    const std::u16string bad = policies(user(sid_a, "OR", token("Password")) +
                                        user(u"S-1-5-x", "OR", token("Password")) +
                                        user(sid_b, "OR", token("Password")),
                                        "Enable");
    EXPECT_EQ(set(bad), 0xE0800004u);
    // The user before the bad one keeps its update; no single sign-on pass.
    EXPECT_EQ(updates(), std::vector<std::string>{properties(1, 0x1002, 0x704E)});
    EXPECT_TRUE(traced(sink_.lines(), "exception thrown rc=e0800004"));
}

TEST_F(PolicyManagerTest, ClientManagerFailuresAreTracedAndThrownOn) {
    // The client manager's own code must come out unchanged, not replaced by one of the handler's.
    manager_.fail("set_user_token_properties", 0xE0050017);
    EXPECT_EQ(set(policies(user(sid_a, "OR", token("Password")))), 0xE0050017u);
    EXPECT_TRUE(traced(sink_.lines(), "exception thrown rc=e0050017"));
}

TEST_F(PolicyManagerTest, FixedDocumentsOnAnActivatedMachineOnly) {
    VXLX_policy_manager_impl handler(&manager_);
    std::u16string output;
    handler.get_capabilities(output);
    EXPECT_EQ(win32::utf16_to_utf8(output), golden("dpm_get_capabilities_output.xml"));
    handler.get_all_policies(output);
    EXPECT_EQ(win32::utf16_to_utf8(output), golden("dpm_get_all_policies_output.xml"));
    EXPECT_FALSE(manager_.called("set_user_token_properties"));

    // State 3 is refused here although set_all_policies accepts it: the Gets require full
    // activation.
    for (DWORD state : {0u, 1u, 3u}) {
        SCOPED_TRACE(state);
        manager_.activation_state = state;
        // The state is checked before anything is written, so a refused Get leaves the caller's
        // text as it was.
        std::u16string untouched = u"kept";
        EXPECT_EQ(code_of([&] { handler.get_capabilities(untouched); }), 0xE0800007u);
        EXPECT_EQ(code_of([&] { handler.get_all_policies(untouched); }), 0xE0800007u);
        EXPECT_EQ(untouched, u"kept");
    }
}

TEST_F(PolicyManagerTest, NoClientManager) {
    // The missing manager is noticed before the input is parsed. 0xE0800026 has no row in the
    // host's code table, so the host would receive VXLX_HOST_CODE_UNKNOWN for it.
    VXLX_policy_manager_impl handler(nullptr);
    std::u16string output;
    EXPECT_EQ(code_of([&] { handler.get_capabilities(output); }), 0xE0800026u);
    EXPECT_EQ(code_of([&] { handler.get_all_policies(output); }), 0xE0800026u);
    EXPECT_EQ(code_of([&] { handler.set_all_policies(policies("")); }), 0xE0800026u);
}

}  // namespace
