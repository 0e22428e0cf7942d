// The token configuration handler over the client manager fake: what each
// token name hands the client manager, users in message order, the access
// rule for other users and the "rc" line on every path.

#include "token_config_manager_impl.h"

#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "support/recording_sink.h"

namespace {

using namespace handler_test;

// Feeds XML messages to the token configuration handler and checks three results: the credentials
// that reach the client manager, the error code, and the trace lines. The builders nest tokens in
// users and users in a message, the fixture runs a fresh handler over a recording manager, and the
// tests compare what was recorded. Manager and trace sink last for a whole test, so a test that
// runs several messages has to clear them in between.
constexpr char16_t sid_other[] = u"S-1-5-21-10-20-30-1002";

// Keeps the credential bytes of every set_user_token_properties call.
class CredentialsManager : public FakeClientManager {
public:
    // The bytes are copied into strings, so updates can still be compared after the handler and
    // its buffers are gone.
    struct Update {
        DWORD user_id, value, mask;
        std::string key, blob;
        bool operator==(const Update&) const = default;
    };
    std::vector<Update> updates;

    void set_user_token_properties(DWORD user_id, DWORD values, DWORD mask, const BYTE* key,
                                   DWORD key_length, const BYTE* blob, DWORD blob_length,
                                   DWORD value_20, DWORD value_24,
                                   const VXLX_auth_record* record) override {
        // The fake runs first, so an update is recorded only if it returns without throwing.
        FakeClientManager::set_user_token_properties(user_id, values, mask, key, key_length, blob,
                                                     blob_length, value_20, value_24, record);
        updates.push_back({user_id, values, mask, text(key, key_length), text(blob, blob_length)});
    }

private:
    static std::string text(const BYTE* bytes, DWORD length) {
        // A null pointer becomes "null", which keeps it distinct from a non-null pointer with
        // length 0, recorded as "".
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "null";
    }
};

// The defaults, domain KRD and version 5, are the ones the handler accepts; tests override them to
// see a message refused or ignored.
std::u16string set_user_input(const std::string& users,
                              const std::string& domains = "<Domain><Name>KRD</Name></Domain>",
                              const std::string& version = "5") {
    return document("<?xml version=\"1.0\" encoding=\"utf-16\"?><TCM_SetUserInput><Version>" +
                    version + "</Version><SystemPolicy><DomainPolicy>" + domains +
                    "</DomainPolicy><UserPolicy>" + users +
                    "</UserPolicy></SystemPolicy></TCM_SetUserInput>");
}

std::string user(const std::u16string& sid, const std::string& tokens) {
    return "<User><UserID><SID>" + win32::utf16_to_utf8(sid) + "</SID></UserID><Tokens>" + tokens +
           "</Tokens></User>";
}

std::string token(const std::string& name, const std::string& content = "") {
    return "<Token><Name>" + name + "</Name>" + content + "</Token>";
}

class TokenConfigTest : public ::testing::Test {
protected:
    // User id 1 stands for the process's own user and id 2 for another one; the expected updates
    // refer to these ids.
    TokenConfigTest() : own_(process_user_sid()) {
        enrol(manager_, 1, own_.c_str());
        enrol(manager_, 2, sid_other);
    }

    // The handler is destroyed before this returns, so its destructor's trace line is already in
    // the sink. The result is 0 when nothing was thrown.
    std::uint32_t set(const std::u16string& input) {
        VXLX_token_config_manager_impl handler(&manager_);
        return code_of([&] { handler.set_user_token_credentials(input); });
    }
    std::string last_line() const {
        const std::vector<std::string> lines = sink_.lines();
        // Searched from the end for the latest result, since the destructor traces after the "rc"
        // line. The text "none" makes a failed expectation readable when there is no such line.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->find(" rc = ") != std::string::npos) return *it;
        }
        return "none";
    }

    std::u16string own_;
    CredentialsManager manager_;
    RecordingSink sink_;
};

using Update = CredentialsManager::Update;

TEST_F(TokenConfigTest, EachTokenNameHandsItsCredentials) {
    // "a2V5" is "key", "YmxvYg==" "blob".
    const std::u16string input = set_user_input(user(
        own_, token("Password", "<SymmetricKey>a2V5</SymmetricKey><Payload>YmxvYg==</Payload>"
                                "<PublicKey>cA==</PublicKey><TollmereData>dGQ=</TollmereData>") +
                  token("Password") + token("SmartCard", "<SymmetricKey>a2V5</SymmetricKey>"
                                                         "<Payload>YmxvYg==</Payload>") +
                  token("Fingerprint", "<Payload>YmxvYg==</Payload>") +
                  token("Tollmere", "<Payload>YmxvYg==</Payload>") +
                  token("Password", "<SymmetricKey></SymmetricKey>")));
    EXPECT_EQ(set(input), 0u);
    // Six tokens give five updates, because Tollmere only traces. Value and mask are equal: 2 for
    // Password, 4 for SmartCard, 8 for Fingerprint. Only Password passes its key on; SmartCard
    // passes the payload alone and Fingerprint neither. An empty SymmetricKey element arrives as
    // null, just like a missing one.
    EXPECT_EQ(manager_.updates, (std::vector<Update>{{1, 2, 2, "key", "blob"},
                                                     {1, 2, 2, "null", "null"},
                                                     {1, 4, 4, "null", "blob"},
                                                     {1, 8, 8, "null", "null"},
                                                     {1, 2, 2, "null", "null"}}));
    const std::vector<std::string> lines = sink_.lines();
    for (const char* text : {"Setting password.", "Setting smartcard.",
                             "Setting fingerprint <no-op>.", "Setting Tollmere <no-op>.",
                             "Calling set_user_token_properties to update the token."})
        EXPECT_TRUE(traced(lines, text)) << text;
    EXPECT_TRUE(traced(lines, "VXLX_token_config_manager_impl::~VXLX_token_config_manager_impl"));
    EXPECT_TRUE(last_line().ends_with("): set_user_token_credentials rc = 00000000"))
        << last_line();
}

TEST_F(TokenConfigTest, UsersInMessageOrderAndWhatIsSkipped) {
    const std::u16string input = set_user_input(
        user(sid_other, token("Fingerprint")) + user(own_, token("SmartCard")) +
        // Not enrolled here, and a user without tokens: both skipped.
        user(u"S-1-5-21-10-20-30-4242", token("Password")) +
        "<User><UserID><SID>" + win32::utf16_to_utf8(sid_other) + "</SID></UserID></User>" +
        user(sid_other, token("Password")));
    EXPECT_EQ(set(input), 0u);
    // User 2 appears twice because users are neither merged nor sorted. The skipped ones do not
    // end the run, as the last user's password still arrives and the code is 0.
    EXPECT_EQ(manager_.updates, (std::vector<Update>{{2, 8, 8, "null", "null"},
                                                     {1, 4, 4, "null", "null"},
                                                     {2, 2, 2, "null", "null"}}));
}

TEST_F(TokenConfigTest, FailuresKeepEarlierUpdatesAndEndWithTheRcLine) {
    // One message with the manager's state and access rule, then the code expected and the number
    // of updates that remain.
    struct Case {
        const char* name;
        std::u16string input;
        DWORD state;
        bool local_access;
        std::uint32_t code;
        std::size_t updates;
    };
    const std::string own = user(own_, token("Password"));
    const std::string other = user(sid_other, token("Password"));
    // Updates made before a failure are kept: own, other, own without access ends with code 5
    // after one update, and the third user is never reached. States 2 and 3 are accepted, 0 and 1
    // give E0800007. The state is checked before the domain, so a foreign domain gives 0 in state
    // 2 but E0800007 in state 0. Domain names must match exactly; "KRD " with a trailing space is
    // foreign.
    const Case cases[] = {
        {"another user with access", set_user_input(own + other), 2, true, 0, 2},
        {"another user without access", set_user_input(own + other + own), 2, false, 5, 1},
        {"token name 17", set_user_input(user(own_, token("Password") + token("17"))), 2, true,
         0xE080000A, 1},
        {"invalid SID", set_user_input(own + user(u"S-1-x", token("Password"))), 2, true,
         0xE0800004, 1},
        {"deactivating", set_user_input(own), 3, true, 0, 1},
        {"installing", set_user_input(own), 1, true, 0xE0800007, 0},
        {"foreign domain", set_user_input(own, "<Domain><Name>KRD </Name></Domain>"), 2, true, 0,
         0},
        {"foreign domain, not activated",
         set_user_input(own, "<Domain><Name>Other</Name></Domain>"), 0, true, 0xE0800007, 0},
        {"version 0", set_user_input(own, "<Domain><Name>KRD</Name></Domain>", "0"), 2, true,
         0xE0800003, 0},
        {"not a document", u"<TCM_SetUserInput><Version>", 2, true, 0xE0800003, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is shared by the cases; without this the second case would count 3 updates
        // instead of 1.
        manager_.updates.clear();
        manager_.calls.clear();
        sink_.clear();
        manager_.activation_state = c.state;
        manager_.local_access = c.local_access;
        EXPECT_EQ(set(c.input), c.code);
        EXPECT_EQ(manager_.updates.size(), c.updates);
        char rc[64];
        // The code is traced as eight hex digits, so 5 is looked for as 00000005.
        std::snprintf(rc, sizeof rc, "set_user_token_credentials rc = %08X",
                      static_cast<unsigned>(c.code));
        EXPECT_NE(last_line().find(rc), std::string::npos) << last_line();
    }
    // The manager is still in state 2 from the last case, so these messages get as far as the
    // version and domain checks. A foreign domain returns 0, which makes the trace the only sign
    // of why nothing was updated.
    sink_.clear();
    manager_.local_access = true;
    set(set_user_input("", "<Domain><Name>KRD</Name></Domain>", "4"));
    EXPECT_TRUE(traced(sink_.lines(), "incorrect XML version 4"));
    set(set_user_input("", "<Domain><Name>X</Name></Domain>"));
    EXPECT_TRUE(traced(sink_.lines(), "Received message not destined for us"));
}

TEST_F(TokenConfigTest, NoClientManager) {
    // Construction accepts a null manager; the error comes from the call, and the "rc" line is
    // still written.
    VXLX_token_config_manager_impl handler(nullptr);
    EXPECT_EQ(code_of([&] { handler.set_user_token_credentials(set_user_input("")); }),
              0xE0800026u);
    EXPECT_NE(last_line().find("rc = E0800026"), std::string::npos);
}

}  // namespace
