// The token control callers against the fake token module with scripted
// answers: what counts as an answer, what is thrown, and that a payload
// is handed out only after the token released its own copy.

#include "client_manager_users_test_fixture.h"

#include "vxlx/token.h"

using namespace users_test;

namespace {

// Calls the manager's token methods while the fake token is scripted, one control code at a time,
// and checks the value returned or the status thrown. Each test first adds a user and passes the
// id it gets back to the manager. The size, data and release requests depend on each other, so the
// payload tests script one of them and watch what the caller's buffer holds afterwards. State bits
// are read back through get_user_token_state, which makes the effect of a change visible.
constexpr char alice_sid[] = "S-1-5-21-1-2-3-1001";

}  // namespace

TEST_F(ClientManagerUsers, TokenAnswersThatAreNotAnswersAreRefused) {
    const DWORD id = add(u"alice", alice_sid, 1);
    DWORD first = 0, second = 0;
    vxlx::SecureBytes payload;
    // The calls are named objects because each row of the table keeps only a reference to its
    // call; they have to outlive the loop.
    const std::function<DWORD()> state = [&] { return manager().get_user_token_state(id); };
    // A call can report one number only, so second is left for a separate check after the loop.
    const std::function<DWORD()> info = [&] {
        manager().get_user_token_info(id, &first, &second);
        return first;
    };
    const std::function<DWORD()> data = [&] {
        manager().get_user_token_data(id, payload);
        return DWORD(payload.size());
    };
    struct Case {
        const char* name;
        DWORD code, answer, status;
        const std::function<DWORD()>& call;
        DWORD expected;
    };
    // A missing done mark is refused even if the token reports success. A failure with status
    // 0xE0010077 is thrown as that status, while a status of 0 falls back to 0xE080000D. A changed
    // length is refused in user_token_control, before check_answer runs. The info call has no
    // length row because it passes no output length.
    const Case cases[] = {
        {"state: done not echoed", VXTOK_CTL_GET_STATE, VXFAKE_ANSWER_NO_DONE, 0, state,
         0xE080000D},
        {"state: failed with a status", VXTOK_CTL_GET_STATE, VXFAKE_ANSWER_FAIL, 0xE0010077, state,
         0xE0010077},
        {"state: failed without a status", VXTOK_CTL_GET_STATE, VXFAKE_ANSWER_FAIL, 0, state,
         0xE080000D},
        {"state: length changed", VXTOK_CTL_GET_STATE, VXFAKE_ANSWER_GROW_LENGTH, 0, state,
         0xE080000D},
        {"info: done not echoed", VXTOK_CTL_GET_INFO, VXFAKE_ANSWER_NO_DONE, 0, info, 0xE080000D},
        {"info: failed", VXTOK_CTL_GET_INFO, VXFAKE_ANSWER_FAIL, 0xE0010078, info, 0xE0010078},
        {"size: length changed", VXTOK_CTL_GET_DATA_SIZE, VXFAKE_ANSWER_GROW_LENGTH, 0, data,
         0xE080000D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.code, c.answer, c.status);
        EXPECT_EQ(outcome(c.call), c.expected);
        // Later rows and the checks after the loop use the same codes, so the normal answer has to
        // be back first.
        script(c.code, VXFAKE_ANSWER_NORMAL);
    }
    // The 1 passed to add appears as the TPM bit beside the credential bit; the refused calls
    // changed neither.
    EXPECT_EQ(state(), VXTOK_PROP_CREDENTIAL_HELD | VXTOK_PROP_TPM_PROTECTION);
    EXPECT_EQ(info(), 0u);
    EXPECT_EQ(second, 0u);
}

TEST_F(ClientManagerUsers, APayloadOfSizeZeroSendsNoDataRequest) {
    const DWORD id = add(u"alice", alice_sid, 0, 0);
    script(VXTOK_CTL_GET_DATA, VXFAKE_ANSWER_FAIL, 0xE0010079);  // would throw if sent
    // Starts filled, so an empty result proves that the early return on size 0 still clears old
    // contents.
    vxlx::SecureBytes payload{1, 2, 3};
    manager().get_user_token_data(id, payload);
    EXPECT_TRUE(payload.empty());
}

TEST_F(ClientManagerUsers, AFailedDataOrReleaseRequestHandsOutNothing) {
    const DWORD id = add(u"alice", alice_sid, 0, 12);
    // With the release failing, the bytes have already been read into a local buffer, but they are
    // moved to the caller only after a successful release.
    for (DWORD code : {DWORD(VXTOK_CTL_GET_DATA), DWORD(VXTOK_CTL_RELEASE_DATA)}) {
        SCOPED_TRACE(code);
        script(code, VXFAKE_ANSWER_FAIL, 0xE001007A);
        vxlx::SecureBytes payload{1, 2, 3};
        EXPECT_EQ(thrown([&] { manager().get_user_token_data(id, payload); }), 0xE001007Au);
        EXPECT_TRUE(payload.empty());
        script(code, VXFAKE_ANSWER_NORMAL);
    }
    // Both failures left the token's copy; a good run hands it out and
    // releases it, so the next run finds none.
    vxlx::SecureBytes payload;
    // This run sends all three requests: the size (12), the data and the release.
    manager().get_user_token_data(id, payload);
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(12, 101));
    // The size is now 0, so the call clears the buffer and stops after the first request.
    manager().get_user_token_data(id, payload);
    EXPECT_TRUE(payload.empty());
}

TEST_F(ClientManagerUsers, PropertiesReachTheTokenThroughTheMask) {
    const DWORD id = add(u"alice", alice_sid, 0, 8);
    // Value and mask name the same bit, so only TPM protection is switched on and the credential
    // bit stays: 3.
    manager().set_user_token_properties(id, VXTOK_PROP_TPM_PROTECTION, VXTOK_PROP_TPM_PROTECTION,
                                        nullptr, 0, nullptr, 0, 0, 0, nullptr);
    EXPECT_EQ(manager().get_user_token_state(id), 3u);
    // A 0 under the mask clears the bit. Clearing the credential bit also drops the 8 byte
    // payload, as the header shows below.
    manager().set_user_token_properties(id, 0, VXTOK_PROP_CREDENTIAL_HELD, nullptr, 0, nullptr, 0,
                                        0, 0, nullptr);
    EXPECT_EQ(manager().get_user_token_state(id), VXTOK_PROP_TPM_PROTECTION);
    EXPECT_EQ(token_header(id).payload_length, 0u);
    // The null pointer with length 5 is refused with ERROR_INVALID_PARAMETER (87) before the
    // datastore is opened.
    EXPECT_EQ(thrown([&] {
                  manager().set_user_token_properties(id, 0, 0, nullptr, 5, nullptr, 0, 0, 0,
                                                      nullptr);
              }),
              87u)
        << "a key length without its bytes";
    EXPECT_EQ(thrown([&] {
                  manager().set_user_token_properties(id, 0, 0, nullptr, 0, nullptr, 9, 0, 0,
                                                      nullptr);
              }),
              87u)
        << "a blob length without its bytes";
    EXPECT_EQ(manager().get_user_token_state(id), VXTOK_PROP_TPM_PROTECTION);
}

TEST_F(ClientManagerUsers, TokenControlWithoutATokenHostOrUserFails) {
    const DWORD id = add(u"alice", alice_sid);
    host_.no_token_host = true;
    EXPECT_EQ(thrown([&] { manager().get_user_token_state(id); }), 0xE0010046u);
    host_.no_token_host = false;
    // Only one user was added, so the next id belongs to nobody and gives a different status from
    // the missing host.
    EXPECT_EQ(thrown([&] { manager().get_user_token_state(id + 1); }), 0xE0010020u);
}
