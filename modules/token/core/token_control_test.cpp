// The control codes, called the way the client manager calls them; the
// logon payload at rest; and the module lock under two threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/token_logon_test_fixture.h"
#include "core/token_module_state.h"
#include "support/temp_machine.h"
#include "tpm/tpm_test_hooks.h"

namespace {

using namespace token_test;

// Drives the token through its control entry point and checks both the answer records and the
// bytes left in the user's stored token data. The shared helpers build each request with a preset
// status, send it and read the payload back, so a test can tell a written answer from an untouched
// one. Most tests run in the same order: make a token, store a record with chosen property flags,
// log on if a payload is needed, then send controls. The payload tests also look at the stored
// form directly, and the lock tests add a second thread.
constexpr DWORD unanswered = 0xE080000D;  // what the caller presets

// Fixes the pointer type to VXTOK_user* before the call turns it into an untyped one. If the
// user's concrete class has its base at another address, passing &user_ directly would hand over
// the wrong pointer.
VXTOK_user* as_in(VXTOK_user& user) { return &user; }

class ControlFixture : public LogonFixture {
protected:
    // A 1003 request as the client manager builds it.
    VXTOK_properties_request properties(DWORD values, DWORD mask) {
        // Done and status start at values a finished call must change or confirm, so a call that
        // returns without answering leaves 0xE080000D behind. The request points into user_ and
        // key_ without copying them, and both have to stay alive until it is sent.
        VXTOK_properties_request request{};
        request.done = 1;
        request.status = unanswered;
        request.user = &user_;
        request.values = values;
        request.mask = mask;
        request.credential_key = key_.data();
        request.credential_key_length = DWORD(key_.size());
        VXLX_auth_data record = auth(unlock_);
        // The key record carried along is built from unlock_, so by default a 1003 also brings an
        // unlock secret. Tests of flag-only changes have to zero these bytes themselves.
        std::memcpy(request.auth_data, record.get_record(), sizeof request.auth_data);
        return request;
    }
    // No out buffer and no size are passed, because 1003 answers inside the request: the caller
    // reads done and status from the same record it sent.
    INT send(VXTOK_properties_request& request) {
        return token_->control(VXTOK_CTL_SET_PROPERTIES, &request, sizeof request, nullptr, nullptr);
    }
    // 1005, 1006, 1007 with a record the way the client manager sends them.
    INT data(DWORD code, VXTOK_data_record& record) {
        record.done = 1;
        record.status = unanswered;
        DWORD size = sizeof record;
        const INT result = token_->control(code, as_in(user_), sizeof(VXTOK_user*), &record, &size);
        EXPECT_EQ(size, sizeof record);
        return result;
    }
    // Takes the two steps a client needs: 1005 reports the length, then 1006 copies that many
    // bytes into a buffer of this size. The size field is still set from the first call when the
    // second one runs.
    Bytes payload_through_controls() {
        VXTOK_data_record record{};
        EXPECT_EQ(data(VXTOK_CTL_GET_DATA_SIZE, record), 1);
        Bytes payload(record.size);
        record.buffer = payload.data();
        EXPECT_EQ(data(VXTOK_CTL_GET_DATA, record), 1);
        return payload;
    }
    VXTOK_state_answer state() {
        VXTOK_state_answer answer{1, unanswered, 0};
        DWORD size = sizeof answer;
        const INT result = token_->control(VXTOK_CTL_GET_STATE, as_in(user_), sizeof(VXTOK_user*),
                                           &answer, &size);
        EXPECT_EQ(size, sizeof answer);
        // The return value and the status have to agree: 1 goes with status 0, and 0 with an error
        // code. Checking it here covers each test that asks for the state.
        EXPECT_EQ(result, answer.status == 0 ? 1 : 0);
        return answer;
    }
    void damage_stored_header() {
        std::vector<BYTE> data = user_.token_data_of(5);
        // The version is stored low byte first, so index 1 holds the major part. Changing it from
        // 1 to 2 is enough for the record's check to throw 0xE0010003, while the lengths stay
        // valid.
        data[1] = 0x02;  // version 0x0201
        user_.put_token_data(5, data);
    }
};

class TokenControl : public ControlFixture {};
class TokenPayload : public ControlFixture {};
class TokenModuleLock : public ControlFixture {};

TEST_F(TokenControl, AuthDataAnswer) {
    make_token();
    VXTOK_auth_data_answer answer;
    // A non-zero fill shows up any field the call leaves unwritten, above all in the zero area,
    // which would otherwise look right by chance.
    std::memset(&answer, 0x77, sizeof answer);
    // A size far too small for the answer, so the 1036 expected afterwards can only come from the
    // call itself.
    DWORD size = 3;
    EXPECT_EQ(token_->control(VXTOK_CTL_GET_AUTH_DATA, as_in(user_), sizeof(VXTOK_user*), &answer,
                              &size),
              1);
    EXPECT_EQ(size, 1036u);
    EXPECT_EQ(answer.done, 1u);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(DWORD(answer.record_size), 186u);
    EXPECT_EQ(WORD(answer.record_kind), 16);
    EXPECT_EQ(DWORD(answer.user_id), 5u);
    EXPECT_EQ(std::memcmp(answer.auth_data, user_.key_record().get_record(), 180), 0);
    EXPECT_TRUE(std::all_of(std::begin(answer.zero), std::end(answer.zero),
                            [](BYTE b) { return b == 0; }));
}

TEST_F(TokenControl, MissingRecordsAreThrown) {
    make_token();
    store_record(0x2);
    VXTOK_data_record record{};
    VXTOK_auth_data_answer auth_answer{};
    DWORD size = sizeof record;
    void* user = as_in(user_);
    struct Row {
        const char* name;
        DWORD code;
        void* in;
        void* out;
        DWORD* size;
    };
    // Each row leaves out one or more pointers its code needs. With no record there is nowhere to
    // put a status, so these cases are expected to throw instead of answering. The unknown code
    // 4711 belongs here because it is answered like the info request, as a later test shows.
    const Row rows[] = {
        {"1001 without out", 1001, user, nullptr, &size},
        {"1001 without size", 1001, user, &auth_answer, nullptr},
        {"1002 without user", 1002, nullptr, &record, &size},
        {"1002 without answer", 1002, user, nullptr, &size},
        {"1003 without request", 1003, nullptr, nullptr, nullptr},
        {"1004 without record", 1004, nullptr, nullptr, nullptr},
        {"unknown code without record", 4711, nullptr, nullptr, nullptr},
        {"1005 without size", 1005, user, &record, nullptr},
        {"1006 without record", 1006, user, nullptr, &size},
        {"1007 without user", 1007, nullptr, &record, &size},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(thrown([&] { return token_->control(r.code, r.in, 4, r.out, r.size); }), 0xE0010000u);
    }
}

TEST_F(TokenControl, StateAnswersTheStoredFlagsOrTheDamage) {
    make_token();
    store_record(0x3046);
    VXTOK_state_answer answer = state();
    EXPECT_EQ(answer.done, 1u);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.properties, 0x3046u);

    // The same call must now report the damage in the answer's status and not throw, since the
    // caller did supply a record to write it to.
    damage_stored_header();
    answer = state();
    EXPECT_EQ(answer.done, 1u);
    EXPECT_EQ(answer.status, 0xE0010003u);
}

TEST_F(TokenControl, SetPropertiesSetsEachMaskedBit) {
    make_token();
    store_record(0x2);
    // Bit 0x2 is missing from the list because it is the stored baseline. It has to survive every
    // change, which shows that bits outside the mask are kept.
    const DWORD bits[] = {0x1, 0x4, 0x8, 0x40, 0x80, 0x100, 0x200, 0x400, 0x1000, 0x2000, 0x4000, 0x8000};
    for (const DWORD bit : bits) {
        SCOPED_TRACE(bit);
        auto on = properties(bit, bit);
        EXPECT_EQ(send(on), 1);
        EXPECT_EQ(on.done, 1u);
        EXPECT_EQ(on.status, 0u);
        EXPECT_EQ(stored().properties, 0x2u | bit);
        // Every value bit except the tested one is set, while the mask names only that one. For
        // bit 0x4 the stored flags go from 0x2 to 0x6 and back to 0x2; if the mask were ignored,
        // the other value bits would appear as well.
        auto off = properties(0xFFFFFFFF & ~bit, bit);
        EXPECT_EQ(send(off), 1);
        EXPECT_EQ(stored().properties, 0x2u);
    }
    // Unmasked bits of the value change nothing.
    auto none = properties(0xFFFFFFFF, 0);
    EXPECT_EQ(send(none), 1);
    EXPECT_EQ(stored().properties, 0x2u);
}

TEST_F(TokenControl, SetPropertiesTakesTheContainerAndKeepsItWhenTheFactorGoesOff) {
    make_token();
    store_record(0x2);
    const Bytes container = sealed_container(host_, u"other", salt_, payload({{1, container_entry(key_)}}));
    auto take = properties(0x2, 0x2);
    take.credential_blob = container.data();
    take.credential_blob_length = DWORD(container.size());
    EXPECT_EQ(send(take), 1);
    // The record is loaded again from the user's data before part 1 is read, so the comparison
    // sees what was saved and not what the call left in memory.
    token_->load_token_data(&user_);
    EXPECT_EQ(Bytes(token_->record().part1().begin(), token_->record().part1().end()), container);

    auto off = properties(0, 0x2);
    EXPECT_EQ(send(off), 1);
    token_->load_token_data(&user_);
    EXPECT_EQ(token_->record().properties, 0u);
    EXPECT_EQ(Bytes(token_->record().part1().begin(), token_->record().part1().end()), container);
    // An empty blob with the bit set keeps the container too.
    auto empty = properties(0x2, 0x2);
    EXPECT_EQ(send(empty), 1);
    token_->load_token_data(&user_);
    EXPECT_EQ(token_->record().part1().size(), container.size());
}

TEST_F(TokenControl, SetPropertiesRefusesWhatItCannotUse) {
    make_token();
    store_record(0x2);
    // One byte above the 128 that the next rows treat as the limit, so the test sits right on the
    // boundary. The lambda below keeps a pointer into this buffer, which therefore has to outlive
    // the loop.
    const Bytes long_key(129, 0x42);
    struct Row {
        const char* name;
        std::function<void(VXTOK_properties_request&)> spoil;
        DWORD status;
    };
    const Row rows[] = {
        {"129-byte sealing key",
         [&](VXTOK_properties_request& r) {
             r.credential_key = long_key.data();
             r.credential_key_length = 129;
         },
         0xE0100001},
        {"record length above 128",
         [](VXTOK_properties_request& r) {
             const DWORD length = 129;
             // The record travels as a plain byte array inside the request, so its length field is
             // overwritten through its offset and not through a typed pointer that might be
             // misaligned.
             std::memcpy(r.auth_data + offsetof(VXLX_auth_record, length), &length, 4);
         },
         0xE0100001},
        {"blob length without bytes",
         [](VXTOK_properties_request& r) { r.credential_blob_length = 10; }, 0xE0010000},
        {"no user", [](VXTOK_properties_request& r) { r.user = nullptr; }, 0xE0010000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A copy taken before the call. A refused request must leave the stored bytes exactly as
        // they were, not merely keep the same flags.
        const std::vector<BYTE> before = user_.token_data_of(5);
        auto request = properties(0x2 | 0x10000, 0x2 | 0x10000 | 0x8000);
        r.spoil(request);
        EXPECT_EQ(send(request), 0);
        EXPECT_EQ(request.done, 1u);
        EXPECT_EQ(request.status, r.status);
        EXPECT_EQ(user_.token_data_of(5), before);
    }
    // A well-formed request against a damaged record: the error now comes from loading the stored
    // data, and it too is reported in the request's status.
    damage_stored_header();
    auto request = properties(0x8000, 0x8000);
    EXPECT_EQ(send(request), 0);
    EXPECT_EQ(request.status, 0xE0010003u);
}

TEST_F(TokenControl, NewUnlockSecretReturnsToTheHostKeyAndTheNextLogonMakesANewTpmKey) {
    tpm::FakeTpm fake;
    TempMachine machine("[machine]\nVersion = 5.1.2600\n");
    factory_.add_real_tpm();
    make_token();
    store_record(0x3);
    // Flags 0x3 combine TPM protection (0x1) with the password factor (0x2). The first logon is
    // what moves the record from state 1 to state 2, so it must come before the new key is sent.
    fills_ = {Fill{.password = password}};
    ASSERT_EQ(logon(), 5u);
    ASSERT_EQ(stored().state, 2u);

    // A new sealing key and its container, as the client manager sends them.
    const Bytes new_key = key_bytes(32, 0x50);
    const Bytes container = sealed_container(host_, u"Secret 9", salt_, payload({{1, container_entry(new_key)}}));
    auto request = properties(0x3, 0x10000 | 0x3);
    // Only the pointer is replaced. The length stays the one properties() took from key_, so
    // new_key has to have at least that many bytes.
    request.credential_key = new_key.data();
    request.credential_blob = container.data();
    request.credential_blob_length = DWORD(container.size());
    EXPECT_EQ(send(request), 1);
    const VXLX_token_fields after = stored();
    // The secret is back under a host key and sealed, because a bound copy from the earlier TPM
    // key would not match the new sealing key. The length is compared with unlock_, the secret
    // that properties() put in the request.
    EXPECT_EQ(after.state, 1u);
    EXPECT_EQ(after.sealed, 1);
    EXPECT_EQ(after.unlock_secret_length, unlock_.size());
    EXPECT_EQ(Bytes(user_.key_record().get_data(), user_.key_record().get_data() + unlock_.size()), unlock_);

    // The new password opens the new container, which yields new_key, and that key unseals the
    // secret. The logon then binds it again, which makes the second bind key: one for each of the
    // two logons.
    fills_ = {Fill{.password = u"Secret 9"}};
    EXPECT_EQ(logon(), 5u);
    EXPECT_EQ(stored().state, 2u);
    EXPECT_EQ(fake.calls(tpm::TpmCall::create_bind_key), 2u);
}

TEST_F(TokenControl, InfoAnswersTheLastLogonsFactors) {
    make_token();
    store_record(0x3046);
    // The three inputs account for the expected 0x27: password 0x3, card 0x4 and marker 0x20.
    // Tried and passed are equal because none of the factors fails.
    fills_ = {Fill{.password = password, .pin = u"1234", .marker = true}};
    ASSERT_EQ(logon(), 5u);
    // The unknown code 4711 must give the same answer as the info code, so callers with other
    // numbers still get a filled record. The casts give both list entries one type.
    for (const DWORD code : {DWORD(VXTOK_CTL_GET_INFO), DWORD(4711)}) {
        SCOPED_TRACE(code);
        VXTOK_info_record info{1, unanswered, &user_, 0, 0};
        EXPECT_EQ(token_->control(code, &info, sizeof info, nullptr, nullptr), 1);
        EXPECT_EQ(info.done, 1u);
        EXPECT_EQ(info.status, 0u);
        EXPECT_EQ(info.factors_tried, 0x27u);
        EXPECT_EQ(info.factors_passed, 0x27u);
    }
}

TEST_F(TokenControl, PayloadSizesAndRelease) {
    make_token();
    store_record(0x2);
    fills_ = {Fill{.password = password}};
    ASSERT_EQ(logon(), 5u);
    const Bytes expected = payload({{1, container_entry(key_)}});

    VXTOK_data_record record{};
    EXPECT_EQ(data(VXTOK_CTL_GET_DATA_SIZE, record), 1);
    EXPECT_EQ(record.size, expected.size());
    Bytes buffer(expected.size());
    record.buffer = buffer.data();
    // One byte short of the payload. The call must throw and not copy a truncated payload, as must
    // a missing buffer with a sufficient size in the next case.
    record.size = DWORD(expected.size() - 1);
    EXPECT_EQ(thrown([&] { return data(VXTOK_CTL_GET_DATA, record); }), 0xE0010000u);
    record.buffer = nullptr;
    record.size = DWORD(expected.size());
    EXPECT_EQ(thrown([&] { return data(VXTOK_CTL_GET_DATA, record); }), 0xE0010000u);

    EXPECT_EQ(data(VXTOK_CTL_RELEASE_DATA, record), 1);
    EXPECT_EQ(record.done, 1u);
    EXPECT_EQ(record.status, 0u);
    // A wrong value on purpose, so that the 0 expected after the release has to be written by the
    // call.
    record.size = 99;
    EXPECT_EQ(data(VXTOK_CTL_GET_DATA_SIZE, record), 1);
    EXPECT_EQ(record.size, 0u);
    EXPECT_EQ(data(VXTOK_CTL_GET_DATA, record), 1);  // nothing to copy

    damage_stored_header();
    EXPECT_EQ(data(VXTOK_CTL_RELEASE_DATA, record), 0);
    EXPECT_EQ(record.done, 1u);
    EXPECT_EQ(record.status, 0xE0010003u);
}

// The payload holds the key that unseals the unlock secret: at rest it is
// encrypted under the user's key record.
TEST_F(TokenPayload, StoredEncryptedAndReadBackInTheClear) {
    make_token();
    store_record(0x2);
    fills_ = {Fill{.password = password}};
    ASSERT_EQ(logon(), 5u);
    const Bytes expected = payload({{1, container_entry(key_)}});

    const std::vector<BYTE>& stored_bytes = user_.token_data_of(5);
    // Searches the whole stored form, not only part 2, so a clear copy in any other field is found
    // as well. An empty needle counts as found, so the checks cannot pass on an empty payload.
    const auto contains = [&](const Bytes& needle) {
        return std::search(stored_bytes.begin(), stored_bytes.end(), needle.begin(), needle.end()) !=
               stored_bytes.end();
    };
    EXPECT_FALSE(contains(expected));
    EXPECT_FALSE(contains(key_));
    // Offset 2453 is the flag that marks part 2 as protected. The stored part has the same length
    // as the clear payload, so encryption adds no bytes to it.
    EXPECT_EQ(stored_bytes[2453], 1);
    EXPECT_EQ(stored_part2().size(), expected.size());
    EXPECT_EQ(payload_through_controls(), expected);
    // A save that keeps the loaded part 2 stores it as it was.
    const Bytes part2_before = stored_part2();
    // Only a caller flag changes here, and the request brings the same unlock secret again. Part 2
    // must come out byte for byte the same, not decrypted and encrypted once more.
    auto request = properties(0x8000, 0x8000);
    EXPECT_EQ(send(request), 1);
    EXPECT_EQ(stored_part2(), part2_before);
    EXPECT_EQ(payload_through_controls(), expected);
}

TEST_F(TokenPayload, ARecordWrittenBeforeProtectionStillReads) {
    make_token();
    store_record(0x2);
    const Bytes plain = pattern(40, 3);
    token_->load_token_data(&user_);
    vxlx::SecureBytes stored = token_->record().encode();
    // The encoded copy is edited outside the token, so the loaded record is dropped first.
    // Otherwise the next control could work on the old record.
    token_->clear_token_data();
    std::vector<BYTE> old(stored.begin(), stored.end());
    const std::uint32_t length = std::uint32_t(plain.size());
    // Gives the record a part 2 by hand: length 40 at offset 262, bytes 28 00 00 00, and the bytes
    // themselves at the end, behind part 1. This works only while the encoded record has no part 2
    // of its own.
    std::memcpy(old.data() + token_data_offset::part2_length, &length, 4);
    old.insert(old.end(), plain.begin(), plain.end());
    // With the flag at 0 the payload must be returned as it is. A decryption attempt would turn
    // these 40 bytes into something else.
    ASSERT_EQ(old[2453], 0);
    user_.put_token_data(5, old);

    EXPECT_EQ(payload_through_controls(), plain);
}

TEST_F(TokenPayload, WithoutAKeyRecordThePayloadIsNotStored) {
    make_token();
    store_record(0x2);
    user_.key_record().clear();
    fills_ = {Fill{.password = password}};
    ASSERT_EQ(logon(), 5u);
    // Leaving the payload out is not a failed logon: the logon still returns the user, and the
    // unlock secret is still sealed. Only the trace line tells that the payload is missing.
    EXPECT_TRUE(stored_part2().empty());
    EXPECT_EQ(stored().sealed, 1);
    const auto lines = host_.traces();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "token: logon payload not stored: the user has no key record\n"),
              lines.end());
}

// The policy paths send 1003 with flags only and no key record. Whatever form
// the stored payload has (protected, or in the clear as older records kept
// it), it stays readable; a user with no key record to protect a clear
// payload gets the error and keeps what was stored.
TEST_F(TokenPayload, hostile_APropertyChangeWithoutAKeyRecordKeepsThePayload) {
    const Bytes plain = pattern(40, 3);
    struct Row {
        const char* name;
        bool clear_payload;  // else protected by a logon
        bool key_record;
        INT answer;
    };
    const Row rows[] = {
        {"protected payload", false, true, 1},
        {"payload in the clear", true, true, 1},
        {"payload in the clear, no key record", true, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make_token();
        store_record(0x2);
        Bytes expected = plain;
        if (row.clear_payload) {
            token_->load_token_data(&user_);
            // Setting part 2 also clears the protected flag, so the encoded record holds the
            // payload in the clear, as the row asks.
            token_->record().set_part2(plain);
            const vxlx::SecureBytes encoded = token_->record().encode();
            token_->clear_token_data();
            user_.put_token_data(5, std::vector<BYTE>(encoded.begin(), encoded.end()));
        } else {
            fills_ = {Fill{.password = password}};
            ASSERT_EQ(logon(), 5u);
            expected = payload_through_controls();
            ASSERT_FALSE(expected.empty());
        }
        // Cleared only after the record is in place, since a logon without a key record would not
        // have stored any payload to test with.
        if (!row.key_record) user_.key_record().clear();
        const std::vector<BYTE> before = user_.token_data_of(5);
        const Bytes key_before(user_.key_record().get_data(),
                               user_.key_record().get_data() + user_.key_record().get_length());

        auto request = properties(0x8000, 0x8000);
        // An all-zero record and no sealing key turn this into a pure flag change. The zeroes must
        // not be taken for a new key record, hence the comparison with key_before afterwards.
        std::memset(request.auth_data, 0, sizeof request.auth_data);
        request.credential_key = nullptr;
        request.credential_key_length = 0;
        EXPECT_EQ(send(request), row.answer);
        EXPECT_EQ(Bytes(user_.key_record().get_data(),
                        user_.key_record().get_data() + user_.key_record().get_length()),
                  key_before);
        if (row.answer == 1) {
            EXPECT_EQ(stored().properties & 0x8000, 0x8000u);
            EXPECT_EQ(payload_through_controls(), expected);
        } else {
            // The refusal has to cover the whole change: the stored bytes equal the copy made
            // before, so flag 0x8000 was not saved either.
            EXPECT_EQ(request.status, 0xE0010000u);
            EXPECT_EQ(user_.token_data_of(5), before);
        }
        token_.reset();
        // The last row removed the user's key record, and a later row added to the table would
        // need it. The token is dropped as well, so each row starts from a fresh one.
        user_.key_record().set_data(user_key_.data(), DWORD(user_key_.size()));
    }
}

// A new key record with a protected payload: the payload is protected anew
// under it and still reads.
TEST_F(TokenPayload, ANewKeyRecordProtectsThePayloadAnew) {
    make_token();
    store_record(0x2);
    fills_ = {Fill{.password = password}};
    ASSERT_EQ(logon(), 5u);
    const Bytes expected = payload_through_controls();
    // Values and mask are 0, so the new key record is the only change the request brings. Its 40
    // bytes replace the secret properties() filled in.
    auto request = properties(0, 0);
    const Bytes new_key = key_bytes(40, 0x51);
    VXLX_auth_data record = auth(new_key);
    std::memcpy(request.auth_data, record.get_record(), sizeof request.auth_data);
    EXPECT_EQ(send(request), 1);
    EXPECT_EQ(Bytes(user_.key_record().get_data(),
                    user_.key_record().get_data() + user_.key_record().get_length()),
              new_key);
    EXPECT_EQ(user_.token_data_of(5)[2453], 1);
    EXPECT_EQ(payload_through_controls(), expected);
}

// The service enrols and sets properties on one thread per pipe connection:
// with the module's one record, each user's record must stay its own.
TEST_F(TokenModuleLock, ConcurrentControlsKeepEachUsersRecord) {
    HostDouble& host = host_;
    PartFactory factory;
    constexpr int rounds = 200;
    struct Worker {
        FakeUser user;
        Bytes sealing_key, secret;
        int failures = 0;
    };
    // Users, sealing keys and secrets all differ between the two workers, so data that crosses
    // over shows up as a wrong owner or as a secret that does not open.
    Worker workers[2] = {{FakeUser(5), key_bytes(32, 0x10), key_bytes(24, 0x80)},
                         {FakeUser(6), key_bytes(32, 0x20), key_bytes(24, 0x90)}};
    VXLX_token first(&host, factory), second(&host, factory);
    // Both users are enrolled one after the other before a thread starts, so the loops only ever
    // change existing records.
    for (Worker& w : workers) first.enrol(&w.user, u"", 0);

    const auto run = [&](VXLX_token& token, Worker& w) {
        for (int i = 0; i < rounds; ++i) {
            VXTOK_properties_request request{};
            request.user = &w.user;
            request.mask = VXTOK_PROP_SET_KEY | 0x8000;
            // Flag 0x8000 alternates between rounds: i = 0 clears it and i = 199, the last, sets
            // it. Rounds has to stay even for the final check on 0x8000 to hold.
            request.values = (i & 1) ? 0x8000 : 0;
            request.credential_key = w.sealing_key.data();
            request.credential_key_length = DWORD(w.sealing_key.size());
            VXLX_auth_data record;
            record.set_data(w.secret.data(), DWORD(w.secret.size()));
            std::memcpy(request.auth_data, record.get_record(), sizeof request.auth_data);
            if (token.control(VXTOK_CTL_SET_PROPERTIES, &request, sizeof request, nullptr, nullptr) != 1)
                ++w.failures;
        }
    };
    std::thread a(run, std::ref(first), std::ref(workers[0]));
    std::thread b(run, std::ref(second), std::ref(workers[1]));
    a.join();
    b.join();

    for (Worker& w : workers) {
        SCOPED_TRACE(w.user.get_id());
        EXPECT_EQ(w.failures, 0);
        VXLX_token_data r;
        r.decode(w.user.token_data());
        EXPECT_EQ(r.user_id, w.user.get_id());
        EXPECT_EQ(r.properties, 0x8000u);  // the last round set it
        VXLX_auth_data key;
        key.set_data(w.sealing_key.data(), DWORD(w.sealing_key.size()));
        // Decrypts the stored secret in place with this worker's own sealing key. Had the other
        // user's record been saved here, the result would not match w.secret.
        host.crypt_with_key(r.algorithm_id, 0, 0, &key, r.unlock_secret, r.unlock_secret_length);
        EXPECT_EQ(Bytes(r.unlock_secret, r.unlock_secret + r.unlock_secret_length), w.secret);
    }
}

TEST_F(TokenModuleLock, ALogonReleasesItWhileTheCallbackWaits) {
    make_token();
    store_record(0x2);
    bool free_during_callback = false;
    after_fill_ = [&](VXTOK_logon_request&) {
        // The lock is tried from a second thread, because the logon's own thread could not tell: a
        // recursive lock would let it in, and for a plain mutex the attempt is undefined. With
        // try_lock, a held lock gives a failed test and not a deadlock on the join.
        std::thread other([&] {
            if (VXLX_token_module().lock.try_lock()) {
                free_during_callback = true;
                VXLX_token_module().lock.unlock();
            }
        });
        other.join();
    };
    fills_ = {Fill{.password = password}};
    EXPECT_EQ(logon(), 5u);
    EXPECT_TRUE(free_during_callback);
}

}  // namespace
