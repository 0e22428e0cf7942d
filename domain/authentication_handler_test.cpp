// The authentication status handler over the client manager fake and a
// scripted drive encryption service: the retry rule for a pipe that does
// not exist yet, the pre-boot user's document and the payload kept out of
// the trace.

#include "authentication_impl.h"

#include <gtest/gtest.h>

#include <deque>

#include "handler_test_support.h"
#include "support/recording_sink.h"
#include "support/secret_residue.h"
#include "vxlx/pipe_records.h"
#include "win32/clock_test_hooks.h"
#include "win32/errors.h"

namespace {

using namespace handler_test;

constexpr char16_t preboot_sid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";

// Counts the sleeps it advances by.
class CountingClock : public win32::FakeClock {
public:
    std::vector<DWORD> sleeps;
    void sleep(DWORD ms) override {
        sleeps.push_back(ms);
        FakeClock::sleep(ms);
    }
};

// One answer of the drive encryption service: a user id, or a thrown code
// with the last error the pipe client leaves.
struct Answer {
    DWORD user_id = 0;
    std::uint32_t code = 0;
    DWORD last_error = 0;
};

Answer no_pipe() { return {0, VXLX_PIPE_ERR_NO_SERVER, ERROR_FILE_NOT_FOUND}; }

class AuthenticationTest : public ::testing::Test {
protected:
    AuthenticationTest() {
        enrol(manager_, 3, preboot_sid);
        enrol(manager_, 4, u"S-1-5-21-10-20-30-1004", u"ann", u"CORP");
    }

    // Runs the handler against `answers` (the last one repeats).
    std::uint32_t run(std::deque<Answer> answers) {
        answers_ = std::move(answers);
        VXLX_authentication_impl handler(&manager_, [this] {
            ++tries_;
            const Answer answer = answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            if (answer.code == 0) return answer.user_id;
            SetLastError(answer.last_error);
            VXLX_throw(answer.code);
        });
        return code_of([&] { handler.get_auth_boot_status(output_); });
    }
    std::string output() const { return win32::utf16_to_utf8(output_); }

    FakeClientManager manager_;
    CountingClock clock_;
    win32::ScopedClock use_clock_{clock_};
    RecordingSink sink_;
    std::deque<Answer> answers_;
    int tries_ = 0;
    std::u16string output_;
};

TEST_F(AuthenticationTest, ThePrebootUsersDocument) {
    FakeClientManager::User& user = manager_.users[0];
    user.token_info[0] = 0x6;
    user.token_info[1] = 0x2;
    EXPECT_EQ(run({{3}}), 0u);
    // Empty logon name and domain, an empty payload.
    EXPECT_EQ(output(), golden("qs_get_auth_status_output.xml"));
    EXPECT_EQ(tries_, 1);
    EXPECT_TRUE(clock_.sleeps.empty());
    EXPECT_EQ(manager_.call_names(),
              (std::vector<std::string>{"get_activation_state", "get_user_list",
                                        "get_user_token_info", "get_user_token_data"}));
    EXPECT_TRUE(traced(sink_.lines(), "Payload from manager 0 bytes"));
}

TEST_F(AuthenticationTest, FactorWordsGiveEachTokensStatus) {
    struct Case {
        DWORD tried, passed;
        const char* statuses[4];
    };
    const Case cases[] = {
        {0x6, 0x2, {"Passed", "Failed", "NotVerified", "NotVerified"}},
        {0xE, 0xE, {"Passed", "Passed", "Passed", "NotVerified"}},
        {0x0, 0xE, {"NotVerified", "NotVerified", "NotVerified", "NotVerified"}},
        // The Tollmere factor passed: the password is not reported.
        {0xE, 0x26, {"NotVerified", "Passed", "Failed", "Passed"}},
        // Bits the table does not name change nothing.
        {0xFFFFFFF1, 0xFFFFFFD1, {"NotVerified", "NotVerified", "NotVerified", "NotVerified"}},
    };
    const char* names[] = {"Password", "SmartCard", "Fingerprint", "Tollmere"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tried << "/" << c.passed);
        manager_.users[1].token_info[0] = c.tried;
        manager_.users[1].token_info[1] = c.passed;
        ASSERT_EQ(run({{4}}), 0u);
        std::string tokens;
        for (int i = 0; i < 4; ++i)
            tokens += std::string("<Token><Name>") + names[i] + "</Name><AuthStatus>" +
                      c.statuses[i] + "</AuthStatus></Token>";
        EXPECT_NE(output().find("<Tokens>" + tokens + "</Tokens>"), std::string::npos) << output();
        EXPECT_NE(output().find("<Name>ann</Name><NTDomain>CORP</NTDomain></UserID>"),
                  std::string::npos);
    }
}

TEST_F(AuthenticationTest, ThePayloadGoesOutInBase64AndNeverIntoTheTrace) {
    manager_.users[1].token_data = {'s', 'e', 'c', 'r', 'e', 't'};
    EXPECT_EQ(run({{4}}), 0u);
    EXPECT_NE(output().find("<Payload>c2VjcmV0</Payload>"), std::string::npos) << output();
    EXPECT_TRUE(traced(sink_.lines(), "Payload from manager 6 bytes"));
    // Neither the bytes, their hex dump nor their Base64 form.
    for (const char* text : {"secret", "736563726574", "c2VjcmV0"})
        EXPECT_FALSE(traced(sink_.lines(), text)) << text;
}

TEST_F(AuthenticationTest, secrets_the_payload_leaves_no_copy_but_the_output) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::uint8_t payload[] = {0x3d, 0xe1, 0x58, 0x0c, 0x97, 0x2b, 0xf4, 0x61, 0xa8,
                                    0x15, 0xce, 0x73, 0x40, 0xb9, 0x26, 0xdd, 0x8a, 0x07,
                                    0x6e, 0xf1, 0x34, 0x9b, 0x52, 0xc5, 0x1f, 0xa6, 0x7d,
                                    0x08, 0xe9, 0x43, 0xb2, 0x5a, 0x91, 0x2c, 0xd7, 0x64};
    manager_.users[1].token_data.assign(std::begin(payload), std::end(payload));
    SecretResidue residue;
    residue.plant("payload", payload);
    EXPECT_EQ(run({{4}}), 0u);
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
    EXPECT_NE(output().find("<Payload>PeFYDJcr9GGoFc5zQLkm3YoHbvE0m1LFH6Z9COlDslqRLNdk</Payload>"),
              std::string::npos);
}

TEST_F(AuthenticationTest, TheServicesPipeIsAskedAgainOnlyWhileItDoesNotExist) {
    struct Case {
        const char* name;
        std::deque<Answer> answers;
        std::uint32_t code;
        int tries;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"service starting", {no_pipe(), no_pipe(), no_pipe(), {3}}, 0, 4, 3},
        {"pipe busy", {{0, VXLX_PIPE_ERR_NO_SERVER, ERROR_SEM_TIMEOUT}, {3}}, 0x5C00000C, 1, 0},
        {"no boot record", {{0, 26, 0}, {3}}, 0x1A, 1, 0},
        {"refused", {{0, VXLX_PIPE_ERR_NO_SERVER, ERROR_ACCESS_DENIED}}, 0x5C00000C, 1, 0},
        // The last try's failure is the answer: the service is not running.
        {"never there", {no_pipe()}, 0x5C00000C, 15, 14},
        {"there at the last try", {no_pipe(), no_pipe(), no_pipe(), no_pipe(), no_pipe(),
                                   no_pipe(), no_pipe(), no_pipe(), no_pipe(), no_pipe(),
                                   no_pipe(), no_pipe(), no_pipe(), no_pipe(), {3}},
         0, 15, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tries_ = 0;
        clock_.sleeps.clear();
        manager_.calls.clear();
        EXPECT_EQ(run(c.answers), c.code);
        EXPECT_EQ(tries_, c.tries);
        EXPECT_EQ(clock_.sleeps, std::vector<DWORD>(c.sleeps, 2000));
        // A failed ask ends the call before the user list is read.
        EXPECT_EQ(manager_.called("get_user_list"), c.code == 0);
    }
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);  // kept from the last failed try
}

TEST_F(AuthenticationTest, RefusalsBeforeAndAfterTheService) {
    for (DWORD state : {0u, 1u}) {
        SCOPED_TRACE(state);
        manager_.activation_state = state;
        tries_ = 0;
        EXPECT_EQ(run({{3}}), 0xE0800007u);
        EXPECT_EQ(tries_, 0);  // no pipe traffic
    }
    manager_.activation_state = 3;
    EXPECT_EQ(run({{3}}), 0u);

    sink_.clear();
    EXPECT_EQ(run({{0}}), 0xE0800010u);
    EXPECT_TRUE(traced(sink_.lines(), "preboot user not in list"));

    // An entry whose SID could not be kept has no string form.
    enrol(manager_, 9, nullptr);
    sink_.clear();
    EXPECT_EQ(run({{9}}), 0xE0800001u);
    EXPECT_TRUE(traced(sink_.lines(), "failed to convert SID"));

    manager_.fail("get_user_token_data", 0xE0010000);
    output_ = u"kept";
    EXPECT_EQ(run({{3}}), 0xE0010000u);
    EXPECT_EQ(output_, u"kept");

    VXLX_authentication_impl handler(nullptr, [] { return DWORD{3}; });
    EXPECT_EQ(code_of([&] { handler.get_auth_boot_status(output_); }), 0xE0800026u);
}

}  // namespace
