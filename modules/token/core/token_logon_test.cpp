// The logon: the factor checks and their verdicts, what a failed attempt
// leaves (nothing stored, one display, the code thrown), request texts
// without terminators, and the secrets it handles wiped and never traced.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/token_logon_test_fixture.h"
#include "core/token_module_state.h"
#include "support/freed_block_watch.h"
#include "support/recording_sink.h"
#include "support/temp_machine.h"
#include "tpm/tpm_test_hooks.h"

namespace {

using namespace token_test;
using Event = FakeUser::Event;

// The event codes the user double records in order. Each row of FactorsAndVerdicts compares the
// whole sequence, so an extra, missing or swapped event fails it. A wrong password adds
// password_failed after began, while a wrong PIN leaves began alone.
constexpr DWORD began = 0x2000001;
constexpr DWORD succeeded = 0x4000001;
constexpr DWORD password_failed = 0x8000001;

class TokenLogon : public LogonFixture {};

// Enrols user 5, then decodes the bytes the user double holds instead of asking the token, whose
// own record is blank again by then.
TEST_F(TokenLogon, EnrolStoresAFreshRecordUnderTheTokenKey) {
    make_token();
    // Neither argument shows in the fields checked below: the user id comes out as 5, the id of
    // user_, and the properties as 0.
    token_->enrol(&user_, u"ignored", 7);
    EXPECT_EQ(token_->record().version, 0u);  // cleared again
    // A wrong size stops the test here, before decode and the field checks work on it.
    ASSERT_EQ(user_.token_data_of(5).size(), VXLX_TOKEN_DATA_SIZE);
    VXLX_token_data r;
    r.decode(user_.token_data_of(5));
    EXPECT_EQ(r.version, 0x0101);
    EXPECT_EQ(r.token_type, VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(r.user_id, 5u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.constant_30, 16u);
    EXPECT_EQ(r.constant_34, 2000u);
    EXPECT_EQ(r.algorithm_id, host_.get_default_algorithm());
    EXPECT_EQ(r.properties, 0u);
    EXPECT_EQ(r.sealed, 1);
    EXPECT_NE(r.enrol_time, 0u);
    EXPECT_EQ(r.last_logon_time, r.enrol_time);
    // The key record reads back under the token key, with the token's tag.
    VXLX_auth_data token_key = auth(token_key_);
    // The key record is protected by 100 passes of the cipher, each over the previous one's
    // output, so the same number is needed to read it back. The passes run in place on the decoded
    // copy, and the stored bytes stay as they are.
    for (int i = 0; i < 100; ++i) {
        host_.crypt_with_key(r.algorithm_id, 0, 0, &token_key, r.key_record, sizeof r.key_record);
    }
    VXLX_auth_data key_record;
    key_record.set_record(*reinterpret_cast<const VXLX_auth_record*>(r.key_record));
    EXPECT_TRUE(key_record.tag_matches(VXLX_AUTH_TAG_TOKEN));
    EXPECT_EQ(Bytes(key_record.get_data(), key_record.get_data() + key_record.get_length()), user_key_);

    // A user the record cannot be stored for: the code passes on, the record is cleared.
    user_.open(0);
    EXPECT_EQ(thrown([&] { token_->enrol(&user_, u"", 0); }), FakeUser::no_user);
    EXPECT_EQ(token_->record().version, 0u);
}

// Runs each row as a complete logon with a token of its own, but on the same user_ and host_. The
// logs of those two carry over from row to row, so the checks look only at what was added since
// the row began.
TEST_F(TokenLogon, FactorsAndVerdicts) {
    struct Row {
        const char* name;
        DWORD properties;
        std::vector<Fill> fills;
        DWORD code;                 // thrown; 0 for success
        // Bit masks that add up per factor. A password pass stores 0x3 and the card 0x4, so both
        // together give 0x7. The third factor alone gives 0x8, and a password with the marker
        // gives 0x23. A direct key stores the mask its request claimed, here 0x9.
        DWORD tried, passed;        // stored after a success
        std::vector<DWORD> events;
        // What the card double answers to a wrong PIN. The default 0xE0010002 reaches the caller
        // as 0xE080002F, as the wrong PIN row shows, whereas 0xE0010013 is thrown unchanged.
        DWORD wrong_pin_result = 0xE0010002;
    };
    // Properties 0x6 are met by the password alone, so the row stores 0x3 although a right PIN is
    // supplied too. With 0x3046 both factors must pass, unless the marker comes with
    // password_suffices. Rows whose user cannot be found expect no events, because the user is
    // looked up before began is recorded.
    const Row rows[] = {
        {"callback cancels at once", 0x2, {}, 0xE0000000, 0, 0, {}},
        {"no password given", 0x2, {Fill{}}, 0xE080002E, 0, 0, {began}},
        {"wrong password", 0x2, {Fill{.password = u"Secret 2"}}, 0xE080002D, 0, 0,
         {began, password_failed}},
        {"password passes, card not tried", 0x6, {Fill{.password = password, .pin = u"1234"}}, 0,
         0x3, 0x3, {began, succeeded}},
        {"all required, wrong PIN", 0x3046, {Fill{.password = password, .pin = u"9999"}},
         0xE080002F, 0, 0, {began}},
        {"all required, both pass", 0x3046, {Fill{.password = password, .pin = u"1234"}}, 0, 0x7,
         0x7, {began, succeeded}},
        {"card alone", 0x4, {Fill{.pin = u"1234"}}, 0, 0x4, 0x4, {began, succeeded}},
        {"card answers 6A 80", 0x4, {Fill{.pin = u"9999"}}, 0xE0010013, 0, 0, {began},
         0xE0010013},
        {"direct key", 0x2, {Fill{.direct_key = true, .direct_factors = 0x9}}, 0, 0x9, 0x9,
         {began, succeeded}},
        {"required third factor missing", 0x4048, {Fill{.password = password}}, 0xE080002E, 0, 0,
         {began}},
        {"required third factor given", 0x4048, {Fill{.third_factor = true}}, 0, 0x8, 0x8,
         {began, succeeded}},
        {"marker and password suffices", 0x3046,
         {Fill{.password = password, .marker = true, .password_suffices = true}}, 0, 0x23, 0x23,
         {began, succeeded}},
        {"marker and password suffices, wrong password", 0x3046,
         {Fill{.password = u"x", .marker = true, .password_suffices = true}}, 0xE080002D, 0, 0,
         {began, password_failed}},
        {"user found by name", 0x2, {Fill{.password = password, .user_id = 0, .user_name = u"USER5"}},
         0, 0x3, 0x3, {began, succeeded}},
        {"unknown user name", 0x2, {Fill{.password = password, .user_id = 0, .user_name = u"nobody"}},
         0xE0010020, 0, 0, {}},
        {"unknown user id", 0x2, {Fill{.password = password, .user_id = 77}}, 0xE0010020, 0, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        make_token();
        // Has to follow make_token, which points card_ at the double belonging to the new token.
        card_->wrong_pin_result = r.wrong_pin_result;
        store_record(r.properties);
        // Taken after store_record, which itself writes the record, so that any later difference
        // comes from the logon.
        const std::vector<BYTE> before = user_.token_data_of(5);
        const auto events_before = user_.events().size();
        const auto displayed_before = host_.displayed_errors().size();
        fills_.assign(r.fills.begin(), r.fills.end());

        const DWORD result = logon();
        EXPECT_EQ(result, r.code == 0 ? 5u : r.code);
        const std::vector<Event> events(user_.events().begin() + events_before, user_.events().end());
        std::vector<DWORD> codes;
        for (const Event& e : events) codes.push_back(e.code);
        EXPECT_EQ(codes, r.events);
        // Copied once so that both iterators of the range below belong to the same vector, even if
        // the call returns a new one each time.
        const std::vector<DWORD> all_displayed = host_.displayed_errors();
        const std::vector<DWORD> displayed(all_displayed.begin() + displayed_before, all_displayed.end());
        // 0xE0000000, the cancel code, is the one failure in the table that is thrown without
        // being displayed.
        const bool shown = r.code != 0 && r.code != 0xE0000000;
        EXPECT_EQ(displayed, shown ? std::vector<DWORD>{r.code} : std::vector<DWORD>{});
        if (r.code == 0) {
            EXPECT_EQ(stored().factors_tried, r.tried);
            EXPECT_EQ(stored().factors_passed, r.passed);
            EXPECT_EQ(user_.unlocked().back(), 5u);
        } else {
            EXPECT_EQ(user_.token_data_of(5), before);  // a failed attempt saves nothing
        }
        EXPECT_EQ(token_->record().version, 0u);  // cleared on every exit
        // Ends this token before the next row makes one. Otherwise make_token would construct the
        // new token while the old one is still alive, both sharing the module's single record.
        token_.reset();
        fills_.clear();
    }
}

// A cancel code from the card ends only the current attempt: logon asks the callback again and PIN
// 1234 then passes. This differs from a cancel by the callback itself, which ends the logon with
// 0xE0000000.
TEST_F(TokenLogon, CancelInsideAFactorIsNotShownAndTheNextAttemptBegins) {
    make_token();
    store_record(0x4);
    card_->wrong_pin_result = 0xE0000000;
    // Comes back as card_tries_left in the second request, which shows that the count is read from
    // the card between attempts.
    card_->tries = 2;
    fills_ = {Fill{.pin = u"0000"}, Fill{.pin = u"1234"}};

    EXPECT_EQ(logon(), 5u);
    EXPECT_TRUE(host_.displayed_errors().empty());
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].attempt, 2u);
    EXPECT_EQ(seen_[1].factors_passed, 0u);  // the first attempt's verdict
    EXPECT_EQ(seen_[1].card_tries_left, 2);
    ASSERT_EQ(card_->pin_calls.size(), 2u);
    EXPECT_TRUE(card_->pin_calls[0].retry);  // only the first card call may retry
    EXPECT_FALSE(card_->pin_calls[1].retry);
    EXPECT_FALSE(card_->pin_calls[1].no_prompt);
    EXPECT_EQ(seen_[0].user_name, u"");  // the host's token text
    EXPECT_EQ(stored_part2().size(), card_->payload.size());  // the card's payload is kept
}

// Follows the unlock secret through a full cycle: unsealed to unlock the user, sealed again,
// saved, and unsealed once more by a second logon.
TEST_F(TokenLogon, SuccessStoresTheLogonAndSealsTheSecretAgain) {
    make_token();
    store_record(0x2);
    fills_ = {Fill{.password = password}};
    EXPECT_EQ(logon(), 5u);

    const VXLX_token_fields after = stored();
    EXPECT_EQ(after.state, 1u);
    EXPECT_EQ(after.sealed, 1);
    EXPECT_EQ(after.reserved_22, 0u);
    EXPECT_NE(after.last_logon_time, 0u);
    // The 40 stored bytes must differ from the plain secret. The sealed flag alone would not prove
    // that they were encrypted.
    EXPECT_NE(Bytes(after.unlock_secret, after.unlock_secret + unlock_.size()), unlock_);
    EXPECT_EQ(user_.state_calls(), (std::vector<FakeUser::StateCall>{{1, 1}}));
    // The next logon unseals what this one sealed.
    fills_ = {Fill{.password = password}};
    EXPECT_EQ(logon(), 5u);
    EXPECT_EQ(user_.unlocked().size(), 2u);
}

// Both texts fill their request fields exactly, so the fixture's copy leaves no zero at the end. A
// logon that read on past the field would pick up neighbouring bytes, and then neither the name
// lookup nor the container would accept the text.
TEST_F(TokenLogon, RequestTextsWithoutTerminatorAreCutAtTheirCapacity) {
    const std::u16string long_password(VXTOK_LOGON_PASSWORD_CHARS, u'p');
    const std::u16string long_name(VXTOK_LOGON_NAME_CHARS, u'n');
    user_.add_user(9, long_name);
    make_token();
    token_->enrol(&user_, u"", 0);
    // Must precede the second enrol, since enrol, load and save act on whichever user is open.
    // store_record cannot serve here because it opens user 5 and seals under the short password.
    user_.open(9);
    // The same record for user 9, its container sealed under the long password.
    token_->enrol(&user_, u"", 0);
    token_->load_token_data(&user_);
    token_->record().properties = 0x2;
    token_->record().set_part1(sealed_container(host_, long_password.c_str(), salt_,
                                                payload({{1, container_entry(key_)}})));
    std::memcpy(token_->record().unlock_secret, unlock_.data(), unlock_.size());
    token_->record().unlock_secret_length = std::uint16_t(unlock_.size());
    // The secret just copied in is plain, but enrol stored the record with sealed set to 1, so the
    // flag is reset before seal_logon_secret runs.
    token_->record().sealed = 0;
    VXLX_auth_data key = auth(key_);
    // The sealing key must be the one inside the container, because the logon gets its unsealing
    // key by opening the container with the password.
    token_->seal_logon_secret(key);
    token_->save_token_data(&user_);
    token_->clear_token_data();

    fills_ = {Fill{.password = long_password.c_str(), .user_id = 0, .user_name = long_name.c_str()}};
    EXPECT_EQ(logon(), 9u);
    EXPECT_EQ(user_.unlocked(), std::vector<DWORD>{9});
}

// Each row spoils either the stored record or the request, and expects the specific code to be
// both displayed and thrown.
TEST_F(TokenLogon, DamagedInputIsShownAndThrown) {
    struct Row {
        const char* name;
        // Runs after store_record, because it edits a copy of the stored bytes and puts that back.
        std::function<void()> damage;
        Fill fill;
        DWORD code;
    };
    const Row rows[] = {
        {"direct key length above 128", [] {}, Fill{.direct_key = true}, 0xE0100002},
        {"record cut short",
         [&] {
             std::vector<BYTE> data = user_.token_data();
             data.resize(100);
             user_.put_token_data(5, data);
         },
         Fill{.password = password}, 0xE0010003},
        {"locked record",
         [&] {
             std::vector<BYTE> data = user_.token_data();
             // Only the content changes and the length stays valid, so this refusal cannot come
             // from the size check that the previous row triggers.
             data[38] = 3;
             user_.put_token_data(5, data);
         },
         Fill{.password = password}, 0xE0010005},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        make_token();
        store_record(0x2);
        r.damage();
        // Taken after the damage, so the later comparison shows that a failed logon neither
        // repairs nor rewrites a bad record.
        const std::vector<BYTE> before = user_.token_data_of(5);
        fills_ = {r.fill};
        after_fill_ = [&](VXTOK_logon_request& request) {
            // Overrides the valid length of 32 that the callback has just filled in. 129 is the
            // smallest length above the limit of 128.
            if (r.code == 0xE0100002) request.direct_key_record.length = 129;
        };
        EXPECT_EQ(logon(), r.code);
        EXPECT_EQ(host_.displayed_errors().back(), r.code);
        EXPECT_EQ(user_.token_data_of(5), before);
        token_.reset();
    }
}

// While the host shows a failed logon (a modal box on a UI host), the
// module's lock is free for other token work in the process.
TEST_F(TokenLogon, hostile_TheModuleLockIsFreeWhileAnErrorIsShown) {
    make_token();
    store_record(0x2);
    std::vector<bool> free_while_shown;
    // The probe needs a second thread: the lock is recursive, so the thread running the logon
    // could take it even while holding it. It must also only try the lock, since get() waits for
    // the probe and a blocking attempt on a held lock would hang both threads.
    host_.set_display_hook([&](DWORD) {
        free_while_shown.push_back(std::async(std::launch::async, [] {
                                       const std::unique_lock lock(VXLX_token_module().lock,
                                                                   std::try_to_lock);
                                       return lock.owns_lock();
                                   }).get());
    });
    fills_ = {Fill{.password = u"wrong"}};
    EXPECT_NE(logon(), 0u);
    // One element also means that the error was displayed exactly once.
    EXPECT_EQ(free_while_shown, std::vector<bool>{true});
    // The hook refers to a local vector, while host_ outlives this function, so the hook is
    // removed before the vector goes.
    host_.set_display_hook({});
}

// With F = 0x3 (TPM protection and the password factor) and state 1, a
// wrong direct key unseals garbage: the unlock fails and nothing is stored,
// with or without a TPM that would take a key.
TEST_F(TokenLogon, WrongDirectKeyLeavesTheStoredRecordAsItWas) {
    // As long as key_ but with other bytes, so no length check can reject it and the mistake shows
    // only when the user is unlocked.
    const Bytes wrong = key_bytes(32, 0x31);
    for (const bool with_tpm : {false, true}) {
        SCOPED_TRACE(with_tpm ? "TPM present" : "no TPM");
        std::optional<tpm::FakeTpm> fake;
        std::optional<TempMachine> machine;
        if (with_tpm) {
            fake.emplace();
            machine.emplace("[machine]\nVersion = 5.1.2600\n");
            factory_.add_real_tpm();
        }
        make_token();
        store_record(0x3);
        const std::vector<BYTE> before = user_.token_data_of(5);
        // A direct key skips the password container, and its claimed factors 0x3 satisfy the
        // properties. Nothing tests the key before it unseals the secret.
        fills_ = {Fill{.direct_key = true, .direct_factors = 0x3, .key = &wrong}};

        EXPECT_EQ(logon(), FakeUser::wrong_key);
        EXPECT_EQ(user_.token_data_of(5), before);
        EXPECT_EQ(host_.displayed_errors().back(), FakeUser::wrong_key);
        if (with_tpm) {
            // Binding must wait for a successful unlock. Done earlier, it would replace the good
            // stored secret with garbage bound to a new TPM key.
            EXPECT_EQ(fake->calls(tpm::TpmCall::create_bind_key), 0u);
        }
        // Destroys the token, and its TPM part with it, while the fake TPM and the temporary
        // machine still exist. Those two are locals that go at the end of the pass.
        token_.reset();
    }
}

// Two lower-case digits per byte without separators, so 0x0a becomes "0a". The buffer's third
// character holds the terminator snprintf writes.
std::string hex(const Bytes& bytes) {
    std::string out;
    char digits[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// Checks the request's memory when it is freed, the module's record after the logon, and the
// collected trace lines for each secret in raw and hex form.
TEST_F(TokenLogon, SecretsAreWipedAndNeverTraced) {
    // Created before the token so that lines from its construction and from enrolment are
    // collected too.
    RecordingSink sink;
    make_token();
    store_record(0x2);
    // A failed attempt first (wrong password), then the one that passes.
    fills_ = {Fill{.password = u"Secret 2"}};
    EXPECT_EQ(logon(), 0xE080002Du);
    if (FreedBlockWatch::available()) {
        std::optional<FreedBlockWatch> request_watch;
        after_fill_ = [&](VXTOK_logon_request& request) {
            // The request's address is known only inside the callback, so the watch starts there,
            // and only on the first fill.
            if (!request_watch) request_watch.emplace(&request, sizeof request);
        };
        fills_ = {Fill{.password = password}};
        EXPECT_EQ(logon(), 5u);
        ASSERT_TRUE(request_watch);
        EXPECT_TRUE(request_watch->freed_zeroed());
        // The lambda refers to request_watch, which ends with this block, so it must not stay in
        // the fixture.
        after_fill_ = nullptr;
    }
    // The unsealed secret does not outlive the logon in the module's record.
    EXPECT_EQ(Bytes(token_->record().unlock_secret, token_->record().unlock_secret + unlock_.size()),
              Bytes(unlock_.size(), 0));

    std::vector<std::string> lines = host_.traces();
    for (const std::string& line : sink.lines()) lines.push_back(line);
    const std::u16string pw(password);
    // The password as its UTF-16 bytes, two per character, so the 8 characters give 16 bytes. The
    // length is passed explicitly because every second byte is zero and would end a C string.
    const std::string pw_raw(reinterpret_cast<const char*>(pw.data()), pw.size() * 2);
    for (const Bytes& secret : {unlock_, key_, Bytes(pw_raw.begin(), pw_raw.end())}) {
        const std::string raw(secret.begin(), secret.end());
        const std::string text = hex(secret);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
            EXPECT_EQ(line.find(text), std::string::npos) << line;
        }
    }
}

}  // namespace
