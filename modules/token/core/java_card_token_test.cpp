// The Java Card token over FakeReader and the suite's card model: the bytes
// of its commands, its answers to the card's status words, PIN checks and
// changes, and logon_with_pin with its retries, identity check and
// write-back.

#include "core/java_card_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "core/java_card_fixture.h"
#include "core/token_data.h"
#include "support/call_outcome.h"
#include "support/temp_machine.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "win32/clock_test_hooks.h"

namespace {

namespace apdu = java_card_apdu;

// The size test comes first because std::equal reads as many bytes of the log entry as the prefix
// has, and a command can be shorter than that.
bool starts_with(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Counts the commands that begin with the given bytes. A bare header such as apdu::verify
// therefore matches whatever data follows it, while a full command pins down the data too.
int count_of(const std::vector<Bytes>& log, const Bytes& prefix) {
    return int(std::count_if(log.begin(), log.end(), [&](const Bytes& c) { return starts_with(c, prefix); }));
}

// Expected PIN blocks are built through the host by make_pin_block, so the tests compare whole
// commands without spelling out any block bytes.
JavaCardModel::PinBlock block_of(HostDouble& host, const std::u16string& pin) {
    JavaCardModel::PinBlock block{};
    make_pin_block(&host, pin.c_str(), block.data());
    return block;
}

class JavaCard : public JavaCardFixture {
protected:
    // No-prompt is set on each logon. The key and the record are the fixture's members, so what
    // one logon leaves in them is still there when the next one starts.
    DWORD logon(const std::u16string& pin, bool retry = false) {
        return card_->logon_with_pin(&user_, pin.c_str(), key_record_, retry, true, record_);
    }
    // Connected and in a transaction, nothing selected.
    void open() {
        // The log is cleared last, so a test that counts commands sees its own and not those of
        // the connection.
        insert();
        card_->connect_reader(1, 1, nullptr);
        reader_.begin_transaction();
        model_.clear_apdu_log();
    }

    VXLX_auth_data key_record_;
    VXLX_token_data record_;
};

// --- the commands' bytes ---

using JavaCardApdu = JavaCard;

TEST_F(JavaCardApdu, LogonAndChangeSendTheCardsCommands) {
    insert();
    ASSERT_EQ(logon(u"1234"), 0u);
    const std::vector<Bytes> log = model_.apdu_log();
    const Bytes verify = apdu::verify_command(block_of(host_, u"1234"));
    // A five-byte command header and one 8-byte PIN block make 13 bytes.
    ASSERT_EQ(verify.size(), 13u);
    // The order is the point here: the public record is read before the PIN is used, the policy is
    // asked of the PIN applet, and the private applet is selected before VERIFY goes out. The
    // public read is followed by a GET RESPONSE for 32 bytes, the 20 of a 61 20 answer.
    const std::vector<Bytes> opening = {
        apdu::select_card_manager,
        apdu::select_public_applet,
        apdu::read_buffer_command(0, 2, 32),
        apdu::get_response_command(32),
        apdu::select_pin_applet,
        apdu::pin_policy,
        apdu::select_private_applet,
        verify,
        apdu::read_buffer_command(0, 1, 32),
    };
    // This must stop the test on failure, because the comparison below reads opening.size()
    // entries from the log.
    ASSERT_GE(log.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), log.begin()));
    // The private records at 32-byte offsets of the value buffer.
    for (std::uint16_t index = 0; index < 16; ++index) {
        // The offsets run from 0 to 480 for index 15. The check is for at least one read, since
        // index 0 gives the same bytes as the public record's read in the opening.
        EXPECT_GE(count_of(log, apdu::read_buffer_command(32 * index, 2, 32)), 1) << index;
    }

    model_.clear_apdu_log();
    // The logon has closed its own transaction, so the change needs a new one.
    reader_.begin_transaction();
    card_->change_pin(u"1234", u"98765");
    const std::vector<Bytes> change_log = model_.apdu_log();
    const Bytes change = apdu::change_command(block_of(host_, u"1234"), block_of(host_, u"98765"));
    // The old and the new block follow the header in one command: 5 + 8 + 8 = 21 bytes.
    ASSERT_EQ(change.size(), 21u);
    EXPECT_EQ(count_of(change_log, change), 1);
    EXPECT_EQ(model_.pin_block(), block_of(host_, u"98765"));
    // A change ends by verifying the new PIN, so the last command carries the new block and not
    // the old one.
    EXPECT_EQ(change_log.back(), apdu::verify_command(block_of(host_, u"98765")));
}

// --- the card's answers ---

using JavaCardAnswers = JavaCard;

// The policy comes from the card only when it answers with 20 bytes. An error status or 19 bytes
// give the defaults 4, 25 and 8, and the call still returns 0. The 6D 00 row expects those
// defaults right after a row that got 6, 10 and 8, so earlier values must not be kept.
TEST_F(JavaCardAnswers, PinPolicy) {
    struct Case {
        const char* name;
        std::function<void(JavaCardModel&)> set_up;
        DWORD minimum, maximum, block;
    };
    const Case cases[] = {
        {"90 00", [](JavaCardModel& m) { m.set_pin_policy(pin_policy_data(5, 12, 9)); }, 5, 12, 9},
        {"6C 14 asks again with Le 14",
         [](JavaCardModel& m) {
             m.set_policy_wants_exact_le(true);
             m.set_pin_policy(pin_policy_data(6, 10, 8));
         },
         6, 10, 8},
        {"6D 00", [](JavaCardModel& m) { m.override_status(apdu::policy, 0x6D00, 1); }, 4, 25, 8},
        {"90 00 with 19 bytes", [](JavaCardModel& m) { m.set_pin_policy(Bytes(19, 7)); }, 4, 25, 8},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up(model_);
        // Room for the longest short answer: 256 data bytes and the two status bytes.
        BYTE answer[258];
        // get_pin_policy does not select the applet itself, so each row does it first. The log is
        // cleared after the select and then holds the policy query alone.
        card_->exchange_apdu(apdu::select_pin_applet.data(), DWORD(apdu::select_pin_applet.size()),
                             answer, sizeof answer);
        model_.clear_apdu_log();
        DWORD minimum = 0, maximum = 0, block = 0;
        EXPECT_EQ(card_->get_pin_policy(&minimum, &maximum, &block), 0u);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(block, c.block);
        // The exact-length setting stays on in the model until it is turned off, and would
        // otherwise reach the rows after the 6C one.
        model_.set_policy_wants_exact_le(false);
    }
    // This looks at the last row only: an answer of the wrong length is not asked for again.
    EXPECT_EQ(model_.apdu_log(), (std::vector<Bytes>{apdu::pin_policy}));
    DWORD value = 0;
    // One null among the three pointers is enough for the refusal.
    EXPECT_EQ(card_->get_pin_policy(&value, nullptr, &value), VXTOK_E_BAD_REQUEST);

    // The 6C row sent the query again with the length the card asked for.
    model_.set_pin_policy(pin_policy_data(4, 8, 8));
    model_.set_policy_wants_exact_le(true);
    model_.clear_apdu_log();
    // verify_pin selects the PIN applet and asks for the policy on its own. Le 20 is the 14 hex of
    // the card's 6C 14.
    card_->verify_pin(u"1234");
    EXPECT_EQ(count_of(model_.apdu_log(), apdu::pin_policy_with_le(20)), 1);
}

TEST_F(JavaCardAnswers, VerifyAnswers) {
    struct Case {
        const char* name;
        std::function<void(JavaCardModel&)> set_up;
        std::u16string pin;
        DWORD code;
        INT tries;
        bool verify_sent;
    };
    // The inner lambda copies the prefix and the status word because it runs long after status_of
    // has returned. The override holds for one answer.
    const auto status_of = [](const Bytes& prefix, std::uint16_t sw) {
        return [prefix, sw](JavaCardModel& m) { m.override_status(prefix, sw, 1); };
    };
    const auto nothing = [](JavaCardModel&) {};
    // The rows depend on their order, because the tries value carries over. It is -1 until 63 C2
    // sets it to 2, from the low digit of the status word, and the later rows expect 2 because
    // success, 69 83 and the other errors leave it alone. A row moved above 63 C2 would need -1.
    const Case cases[] = {
        {"right PIN", nothing, u"1234", 0, -1, true},
        {"63 C2", status_of(apdu::verify, 0x63C2), u"1234", VXLX_CARD_E_WRONG_PIN, 2, true},
        {"69 83 leaves the tries", status_of(apdu::verify, 0x6983), u"1234", VXLX_CARD_E_REFUSED, 2, true},
        {"61 10 passes", status_of(apdu::verify, 0x6110), u"1234", 0, 2, true},
        {"6A 80", status_of(apdu::verify, 0x6A80), u"1234", VXLX_CARD_E_WRONG_DATA, 2, true},
        {"6A 83", status_of(apdu::verify, 0x6A83), u"1234", VXLX_CARD_E_NOT_FOUND, 2, true},
        {"6F 00", status_of(apdu::verify, 0x6F00), u"1234", VXLX_CARD_E_UNKNOWN_STATUS, 2, true},
        {"wrong PIN on the card", nothing, u"4321", VXLX_CARD_E_WRONG_PIN, 2, true},
        {"PIN applet 61 0C", [](JavaCardModel& m) { m.set_pin_applet_select_status(0x610C); }, u"1234",
         VXLX_CARD_E_NOT_FOUND, 2, false},
        {"PIN applet 90 00", [](JavaCardModel& m) { m.set_pin_applet_select_status(0x9000); }, u"1234",
         0, 2, true},
        {"empty PIN", nothing, u"", VXLX_CARD_E_UNKNOWN_STATUS, 2, false},
        {"256 characters", nothing, std::u16string(256, u'1'), VXLX_CARD_E_PIN_TOO_LONG, 2, false},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the accepted select answer before set_up, so the rows that change it do not
        // affect those after them. 61 0D and 90 00 let the verify go on, while 61 0C counts as
        // applet not found.
        model_.set_pin_applet_select_status(0x610D);
        c.set_up(model_);
        model_.clear_apdu_log();
        EXPECT_EQ(thrown([&] { card_->verify_pin(c.pin.c_str()); }), c.code);
        EXPECT_EQ(card_->tries_left(), c.tries);
        EXPECT_EQ(count_of(model_.apdu_log(), apdu::verify), c.verify_sent ? 1 : 0);
        // A PIN of more than 255 characters is refused before any command is sent, even the applet
        // select.
        if (c.pin.size() > 255) {
            EXPECT_TRUE(model_.apdu_log().empty());
        }
    }
}

// Each row must fail before the change command is sent, and only the wrong old PIN gets as far as
// VERIFY. The 260-character row guards the length's width: cut to one byte, 260 becomes 4 and
// would pass a minimum of 4.
TEST_F(JavaCardAnswers, ChangePinChecksTheTrueLengthsFirst) {
    struct Case {
        const char* name;
        std::u16string old_pin, new_pin;
        Bytes policy;
        DWORD code;
    };
    const Case cases[] = {
        {"3 characters", u"1234", u"123", pin_policy_data(4, 8, 8), VXLX_CARD_E_PIN_TOO_SHORT},
        {"26 characters", u"1234", std::u16string(26, u'5'), pin_policy_data(4, 25, 8),
         VXLX_CARD_E_PIN_TOO_LONG},
        {"old PIN too short", u"12", u"12345", pin_policy_data(4, 8, 8), VXLX_CARD_E_PIN_TOO_SHORT},
        {"260 characters, not 4", u"1234", std::u16string(260, u'5'), pin_policy_data(4, 8, 8),
         VXLX_CARD_E_PIN_TOO_LONG},
        {"block length 0", u"1234", u"5678", pin_policy_data(4, 8, 0), VXLX_CARD_E_UNKNOWN_STATUS},
        {"wrong old PIN", u"4321", u"5678", pin_policy_data(4, 8, 8), VXLX_CARD_E_WRONG_PIN},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_.set_pin_policy(c.policy);
        model_.clear_apdu_log();
        EXPECT_EQ(thrown([&] { card_->change_pin(c.old_pin.c_str(), c.new_pin.c_str()); }), c.code);
        const std::vector<Bytes> log = model_.apdu_log();
        EXPECT_EQ(count_of(log, apdu::verify), c.code == VXLX_CARD_E_WRONG_PIN ? 1 : 0);
        EXPECT_EQ(count_of(log, apdu::change_reference_data), 0);
        // Only lengths above 255 are refused with no traffic at all; the 26-character row is
        // judged against the policy's maximum of 25.
        if (c.new_pin.size() > 255) {
            EXPECT_TRUE(log.empty());
        }
    }
    // After all the refusals the model still holds the block of the first PIN.
    EXPECT_EQ(model_.pin_block(), block_of(host_, u"1234"));
}

TEST_F(JavaCardAnswers, RecordReads) {
    open();
    card_->select_public_file();
    BYTE record[32];
    struct Case {
        const char* name;
        std::function<void(JavaCardModel&)> set_up;
        DWORD status;
        Bytes expected;
    };
    // The expected public record: 5D in byte 0, the failure count in byte 16 and zeros elsewhere.
    Bytes whole(32, 0);
    whole[0] = 0x5D;
    whole[16] = 0;
    // A GET RESPONSE with three data bytes fills the first three places, and the other 29 must be
    // zero.
    Bytes part{1, 2, 3};
    part.resize(32, 0);
    // The returned status does not tell whether data came: 90 00 without data gives 0x9000 and
    // zeros, while a 61 20 read that GET RESPONSE completes gives 0x9000 and the record.
    const Case cases[] = {
        {"61 20", [](JavaCardModel&) {}, 0x9000, whole},
        {"6A 82", [](JavaCardModel& m) { m.override_status(apdu::read_buffer, 0x6A82, 1); }, 0x6A82,
         Bytes(32, 0)},
        {"90 00 without data", [](JavaCardModel& m) { m.override_status(apdu::read_buffer, 0x9000, 1); },
         0x9000, Bytes(32, 0)},
        {"GET RESPONSE shorter than asked",
         [](JavaCardModel& m) { m.override_answer(apdu::get_response, {1, 2, 3, 0x90, 0x00}, 1); },
         0x9000, part},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up(model_);
        // The EE filler shows up any byte that read_record fails to write, so the expected zeros
        // cannot be left over from the row before.
        std::fill(std::begin(record), std::end(record), 0xEE);
        EXPECT_EQ(card_->read_record(0, record), c.status);
        EXPECT_EQ(Bytes(record, record + 32), c.expected);
    }
    // A record past the file reads as zeros too.
    EXPECT_EQ(card_->read_record(5, record), 0x6B00u);
    EXPECT_EQ(Bytes(record, record + 32), Bytes(32, 0));
}

// --- logon_with_pin ---

using JavaCardLogon = JavaCard;

TEST_F(JavaCardLogon, RightPinGivesTheKeyAndThePayload) {
    insert();
    // The stale key shows that the logon replaces what the caller's key object held before.
    key_record_.set_data("stale", 5);
    ASSERT_EQ(logon(u"1234"), 0u);
    EXPECT_EQ(Bytes(key_record_.get_data(), key_record_.get_data() + key_record_.get_length()),
              Bytes(key_.begin(), key_.end()));
    const Bytes payload = container();
    EXPECT_EQ(Bytes(record_.part2().begin(), record_.part2().end()), payload);
    // A successful logon leaves no session behind: its transaction is closed and the token does
    // not count as logged on.
    EXPECT_EQ(reader_.transaction_depth(), 0);
    EXPECT_FALSE(card_->logged_on());
    // The failure count was 0: nothing to write back.
    EXPECT_TRUE(starts_with(model_.apdu_log().back(), apdu::get_response));
}

TEST_F(JavaCardLogon, WrongPinAndFailureCount) {
    insert();
    key_record_.set_data("stale", 5);
    EXPECT_EQ(logon(u"9999"), VXLX_CARD_E_WRONG_PIN);
    EXPECT_EQ(card_->tries_left(), 2);
    // The key is emptied on failure as well, so a caller that ignores the code does not go on with
    // the earlier key.
    EXPECT_EQ(key_record_.get_length(), 0u);
    EXPECT_TRUE(record_.part2().empty());
    EXPECT_EQ(reader_.transaction_depth(), 0);

    // A card counting failures: the count is reset in the image and written
    // back; the card refuses the write, which does not change the result.
    set_public_record(2);
    model_.clear_apdu_log();
    EXPECT_EQ(logon(u"1234"), 0u);
    const std::vector<Bytes> log = model_.apdu_log();
    // The write-back gets as far as selecting the public applet; no write command follows it in
    // the log.
    EXPECT_EQ(log.back(), apdu::select_public_applet);
    // The reset is visible in the token's image, even though the record on the card was not
    // written.
    EXPECT_EQ(card_->public_image()[16], 0);
    EXPECT_EQ(key_record_.get_length(), 32u);
}

// With the flag the readers are gone through six times, the first try and five more, over 5000 ms,
// or 1000 ms for each repeat. Without it there is one try and no wait. Time is the fake clock's,
// and each pass has its own host, readers and card so the counts start from zero.
TEST_F(JavaCardLogon, RetriesForACardOnlyWithTheFlag) {
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        win32::FakeClock clock;
        win32::ScopedClock scoped(clock);
        HostDouble host;
        ReaderList readers(host);
        VXLX_java_card_token card(&host, 0x01008004);
        const std::uint64_t start = clock.tick_ms();
        EXPECT_EQ(card.logon_with_pin(&user_, u"1234", key_record_, retry, true, record_),
                  VXLX_CARD_E_NO_CARD);
        EXPECT_EQ(readers.past_end_count(), retry ? 6 : 1);
        EXPECT_EQ(clock.tick_ms() - start, retry ? 5000u : 0u);
    }
}

// Answers control with 0 but writes nothing, so a caller gets no SID text although the call
// reports no error.
class NoAttributes final : public FakeUser {
public:
    DWORD control(DWORD, void*, DWORD, DWORD, DWORD) override { return 0; }
};

// The names must match as a whole. A longer card name (-10011) and a shorter one (-100) both share
// a beginning with -1001, and a comparison over either length alone would accept one of them. Two
// empty names are equal but are refused too.
TEST_F(JavaCardLogon, TheCardMustNameTheUserExactly) {
    const std::u16string base = u"S-1-5-21-1-2-3-1001";
    struct Case {
        const char* name;
        std::u16string user_sid;
        std::optional<std::string> card_name;  // none: no user record
        DWORD code;
    };
    const Case cases[] = {
        {"exact", base, JavaCardFixture::narrow(base), 0},
        {"card of -10011 for -1001", base, JavaCardFixture::narrow(base) + "1", VXLX_CARD_E_NOT_USERS_CARD},
        {"card of -100 for -1001", base, JavaCardFixture::narrow(base).substr(0, base.size() - 1),
         VXLX_CARD_E_NOT_USERS_CARD},
        {"empty identity", u"", JavaCardFixture::narrow(base), VXLX_CARD_E_NOT_USERS_CARD},
        {"empty identity, empty name", u"", "", VXLX_CARD_E_NOT_USERS_CARD},
        {"no user record", base, std::nullopt, VXLX_CARD_E_NOT_USERS_CARD},
        {"name without terminator", base, std::string(128, 'S'), VXLX_CARD_E_NOT_USERS_CARD},
    };
    insert();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user_.set_sid_text(c.user_sid);
        DirectoryBuilder directory;
        directory.item(std::array<std::uint8_t, 16>{}, {});
        // Without a name the directory holds just the item, which leaves no record to match the
        // user against.
        if (c.card_name) directory.user(*c.card_name, container());
        set_directory(directory.build());
        EXPECT_EQ(logon(u"1234"), c.code);
        // The first row leaves a 32-byte key, so the 0 expected in the next one also shows that a
        // refused card clears it.
        EXPECT_EQ(key_record_.get_length(), c.code == 0 ? 32u : 0u);
    }
    NoAttributes user;
    EXPECT_EQ(card_->logon_with_pin(&user, u"1234", key_record_, false, true, record_),
              VXLX_CARD_E_NOT_USERS_CARD);
}

// --- the constant slots ---

TEST_F(JavaCard, SlotsOfTheJavaCard) {
    TempMachine machine;
    EXPECT_EQ(card_->get_version(), 0x01000000u);
    EXPECT_EQ(card_->get_capabilities(), 0x9F0u);
    EXPECT_EQ(std::u16string(card_->get_prompt_name()), u"LX Guardwell Java Card");
    EXPECT_EQ(std::u16string(card_->get_list_name()), u"LX Guardwell Java Card");
    EXPECT_EQ(std::u16string(card_->get_default_password()), u"73917254");
    EXPECT_EQ(card_->get_max_password_length(), 8);
    EXPECT_EQ(card_->get_password_history_size(), 46u);
    EXPECT_EQ(card_->get_limits(), 0x000A000Au);
    // No verify has run yet, so the number of tries is unknown and reads -1.
    EXPECT_EQ(card_->tries_left(), -1);
    EXPECT_EQ(card_->reserved_slot_35(), 0u);
    // These run before open() and partly with null pointers: the refusal needs no connected card
    // and comes before the arguments are used.
    for (const auto& refused : std::vector<std::function<void()>>{
             [&] { card_->write_record(0, nullptr); }, [&] { card_->reset_pin(nullptr, u"1"); },
             [&] { card_->reserved_slot_44(); }, [&] { card_->finish_personalisation(nullptr); }}) {
        EXPECT_EQ(thrown(refused), VXLX_CARD_E_NOT_SUPPORTED);
    }
    open();
    EXPECT_EQ(reader_.protocol(), 1u);
    card_->select_private_file();
    EXPECT_EQ(card_->selected_file(), 1u);
    card_->select_card();
    card_->begin_personalisation(nullptr, nullptr);
    // Selecting the card manager does not change selected_file(), which stays at the private
    // file's 1 until the public file is selected.
    EXPECT_EQ(card_->selected_file(), 1u);
    card_->select_public_file();
    EXPECT_EQ(card_->selected_file(), 0u);
    EXPECT_EQ(count_of(model_.apdu_log(), apdu::select_card_manager), 2);
    // Any 61 xx passes the Java Card's check; other words as the base.
    EXPECT_EQ(card_->check_status(0x6110), 0x6110u);
    EXPECT_EQ(thrown([&] { card_->check_status(0x6982); }), VXLX_CARD_E_SECURITY);
}

}  // namespace
