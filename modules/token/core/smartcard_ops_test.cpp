// The smart card token operations over FakeReader with the records card:
// logon failures and delays, both password history forms, password change
// and expiry, the logon loop, enrolment and reinitialisation.

#include "core/smartcard_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/java_card_fixture.h"
#include "core/records_card.h"
#include "fake_reader.h"
#include "support/call_outcome.h"
#include "support/fake_user.h"
#include "support/host_double.h"
#include "support/reader_list.h"
#include "util/date_time.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "win32/clock_test_hooks.h"

namespace {

namespace at = vxlx_card_public;

// The host of these tests: the logon delay's wait answers as told, and the
// expiry warnings are kept.
class ScriptedHost final : public HostDouble {
public:
    // Answer given to the token's delay wait. Non-zero counts the delay as waited out, so the
    // card's delay byte goes to 0; 0 leaves it pending, as the rows of
    // PendingDelayAtLogonWithPassword show.
    INT wait_answer = 1;
    std::vector<DWORD> waits, warnings;

    // Runs inside the wait, after the minutes are kept and before the answer is returned, so a
    // test can let something happen while a logon is halfway through.
    std::function<void()> during_wait;

    INT wait_for_logon_timeout(DWORD minutes) override {
        waits.push_back(minutes);
        if (during_wait) during_wait();
        return wait_answer;
    }
    void display_password_expiry_warning(DWORD days) override { warnings.push_back(days); }
};

// Joins a scripted host, a reader holding a file-backed card, a fake user and the token under
// test. Tests prepare the card through files_ or the token's images, run one operation, then
// compare card bytes, reported events and state calls. Enrolment and logon report events too, so
// enrol() and log_on() end with mark(), and events() and states() return just what came later.
class SmartcardOpsTest : public ::testing::Test {
protected:
    static constexpr DWORD user_id = 1;

    SmartcardOpsTest() {
        readers_.add(reader_);
        reader_.insert(files_);
        // Gives neighbouring bytes different values (A0, A1, A2 and so on), so a key stored at a
        // shifted offset fails the memcmp checks.
        for (BYTE i = 0; i < VXLX_CARD_KEY_SIZE; ++i) key_[i] = BYTE(0xA0 ^ i);
        user_.key_record().set_data(key_, sizeof key_);
        user_.set_unlock_secret(key_, sizeof key_);
        user_.set_token_key("token key", 9);
        // Item 2 is the history entry width and item 6 the depth: 8 and 4 give three stored text
        // entries of eight bytes after enrolment.
        user_.set_config_item(2, 8);
        user_.set_config_item(6, 4);
        // 0 means no objection from the first three checks, and for expiry also no warning days;
        // the permission to change a password is the one that needs 1. Tests override single
        // answers from here.
        user_.answer_check(FakeUser::Check::logon_allowed, 0);
        user_.answer_check(FakeUser::Check::new_password, 0);
        user_.answer_check(FakeUser::Check::password_expiry, 0);
        user_.answer_check(FakeUser::Check::password_change_allowed, 1);
    }
    void TearDown() override {
        // Checked after every test of this fixture, so an operation that throws must also have
        // closed its transaction.
        EXPECT_EQ(reader_.transaction_depth(), 0) << "a transaction was left open";
    }

    // A blank card formatted for user 1 with PIN "1234"; the session is
    // reset and what the user saw so far is passed over.
    void enrol() {
        // Zeroing both files lets a test call this once per table row: flags, history and counters
        // of the row before would otherwise carry over.
        std::fill(files_.public_file().begin(), files_.public_file().end(), BYTE(0));
        std::fill(files_.private_file().begin(), files_.private_file().end(), BYTE(0));
        card_->enrol(&user_, u"1234", 1);
        // Enrolment ends logged on. The reset drops the logon and the images but keeps the reader
        // open, which RefusedBeforeAnyCardStep relies on to get "not logged on" and not "no
        // reader".
        card_->reset_session();
        mark();
    }
    // Logged on with the card's PIN.
    void log_on() {
        // Flags 0 neither wait for nor drop a pending delay, so this throws if the card holds one.
        card_->logon_with_password(&user_, user_id, u"1234", nullptr, 0, nullptr);
        mark();
    }
    // Remembers how long the user's two logs are; the logs themselves are not cleared, so
    // user_.events() still holds the whole history.
    void mark() {
        seen_events_ = user_.events().size();
        seen_states_ = user_.state_calls().size();
    }
    std::vector<DWORD> events() const {
        std::vector<DWORD> codes;
        for (std::size_t i = seen_events_; i < user_.events().size(); ++i) {
            codes.push_back(user_.events()[i].code);
        }
        return codes;
    }
    std::vector<FakeUser::StateCall> states() const {
        return {user_.state_calls().begin() + long(seen_states_), user_.state_calls().end()};
    }
    // Asks the card itself whether it takes the PIN, whatever the session believes. The result is
    // false for any thrown code, a failed connection included, not just for a wrong PIN.
    bool pin_is(const WCHAR* pin) {
        return thrown([&] {
                   card_->connect_reader(0, 1, nullptr);
                   reader_.begin_transaction();
                   try {
                       card_->verify_pin(pin);
                   } catch (...) {
                       // Closes the transaction before passing the error on; a wrong PIN is an
                       // expected answer here and must not trip the check in TearDown.
                       reader_.end_transaction();
                       throw;
                   }
                   reader_.end_transaction();
               }) == 0;
    }
    // Goes through the clock installed by scoped_clock_, which is what lets tests compare times
    // stored on the card for equality.
    static DWORD now() { return VXLX_date_time::from_local_time().to_seconds(); }
    // Reads value i of the checksum form from the token's image, not from the card file: four
    // bytes each, from the start of the history area.
    DWORD history_value(std::size_t i) {
        return VXLX_card_u32(card_->private_image() + VXLX_CARD_HISTORY_OFFSET + 4 * i);
    }

    win32::FakeClock clock_;
    // Declared after clock_, so it is destroyed while the clock it refers to still exists.
    win32::ScopedClock scoped_clock_{clock_};
    ScriptedHost host_;
    ReaderList readers_{host_};
    records_card::RecordsFileCard files_{2, 16, "0000"};
    FakeReader reader_{"Reader 0"};
    BYTE key_[VXLX_CARD_KEY_SIZE];
    FakeUser user_{user_id};
    // Declared after the host, reader, files and user, so it is destroyed before them: the token's
    // destructor still calls the reader to remove its sink and the host to give the reader back.
    std::unique_ptr<RecordsCard> card_ = std::make_unique<RecordsCard>(&host_);
    std::size_t seen_events_ = 0, seen_states_ = 0;
};

// --- logon failures and delays ---

using SmartcardOpsFailures = SmartcardOpsTest;

// Works on the images alone, with no card traffic. From the start count on, the delay is 2^(count
// - start), cut to the longest delay: start 1 gives 1, 2, 4, up to 32, then 60 in place of 64. A
// start of 0 acts as 3, so the fifth failure in the first row gives 2^2 = 4.
TEST_F(SmartcardOpsFailures, CountsDelaysAndLocksByThePolicy) {
    struct Row {
        const char* name;
        DWORD lock, longest, start;
        BYTE count_before;
        std::vector<BYTE> delays;  // after each failure
        // The state must stay locked from this failure on: the second row locks at three and is
        // still locked at six.
        int locks_at;              // failure number, 0 never
    };
    const Row rows[] = {
        {"doubling from the third, lock at five", 5, 60, 0, 0, {0, 0, 1, 2, 4}, 5},
        {"no longest delay never delays", 3, 0, 1, 0, {0, 0, 0, 0, 0, 0}, 3},
        {"no lock count never locks", 0, 60, 1, 0, {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}, 0},
        {"a count of 255 stays", 0, 60, 1, 254, {60, 60}, 0},
        {"a longer maximum than a byte holds waits 255", 0, 300, 1, 20, {255}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new user for each row keeps the policy items and the counted events of one row out of
        // the next.
        FakeUser user(user_id);
        user.set_config_item(4, row.lock);
        user.set_config_item(5, row.longest);
        user.set_config_item(13, row.start);
        // Wipes the images, so a delay byte or lock state of the previous row cannot satisfy this
        // one.
        card_->reset_session();
        BYTE* const pub = card_->public_image();
        pub[at::marker] = VXLX_CARD_FORMAT_MARKER;
        pub[at::state] = VXLX_CARD_STATE_ACTIVE;
        pub[at::failures] = row.count_before;
        // A non-zero fill makes the wipe visible: locking must clear the whole private image, and
        // a row that does not lock must leave some of it standing.
        std::memset(card_->private_image(), 0x5A, VXLX_CARD_PRIVATE_SIZE);
        for (std::size_t n = 1; n <= row.delays.size(); ++n) {
            card_->record_logon_failure(&user);
            EXPECT_EQ(pub[at::delay], row.delays[n - 1]) << "failure " << n;
            const bool locked = row.locks_at != 0 && int(n) >= row.locks_at;
            EXPECT_EQ(pub[at::state], locked ? VXLX_CARD_STATE_LOCKED : VXLX_CARD_STATE_ACTIVE)
                << "failure " << n;
        }
        // The count saturates at a byte's limit: 254 and two failures make 255, where wrapping
        // would give 0 and let the delays start over.
        EXPECT_EQ(pub[at::failures], std::min<std::size_t>(row.count_before + row.delays.size(), 255));
        const bool locked = row.locks_at != 0;
        EXPECT_EQ(std::all_of(card_->private_image(), card_->private_image() + VXLX_CARD_PRIVATE_SIZE,
                              [](BYTE b) { return b == 0; }),
                  locked);
        const std::size_t failures = row.delays.size();
        EXPECT_EQ(std::count(user.events().begin(), user.events().end(), FakeUser::Event{0x8000001, 0}),
                  long(failures));
        // The lock event comes with each failure at or past the lock, not just the first: six
        // failures with a lock at three give 6 - 3 + 1 = 4.
        EXPECT_EQ(std::count(user.events().begin(), user.events().end(), FakeUser::Event{0x8000005, 0}),
                  locked ? long(failures) - row.locks_at + 1 : 0);
        // Looks at the first state call only; how many follow is left open.
        EXPECT_EQ(user.state_calls().front(), (FakeUser::StateCall{2, 2}));
    }
}

// When reading item 13 throws, the failure must still be recorded with a start of three: two
// failures without delay, then 2^0 = 1 and 2^1 = 2.
TEST_F(SmartcardOpsFailures, UnreadableStartCountsAsThree) {
    class UnreadableStart final : public FakeUser {
    public:
        using FakeUser::FakeUser;
        using FakeUser::get_config_item;
        // Throws for the start count alone. The using-declaration above keeps the other overloads
        // of get_config_item visible, which this override would otherwise hide.
        DWORD get_config_item(DWORD item) override {
            if (item == 13) VXLX_throw(0xE0010003);
            return FakeUser::get_config_item(item);
        }
    };
    UnreadableStart user(user_id);
    // Needed for delays to appear at all, since a longest delay of 0 turns them off.
    user.set_config_item(5, 60);
    std::vector<BYTE> delays;
    for (int n = 0; n < 4; ++n) {
        card_->record_logon_failure(&user);
        delays.push_back(card_->public_image()[at::delay]);
    }
    EXPECT_EQ(delays, (std::vector<BYTE>{0, 0, 1, 2}));
}

// Flags choose what a stored delay does to a logon: 0 refuses and returns the minutes, 2 asks the
// host to wait, 1 goes ahead without waiting and leaves the card's delay byte as it was. An answer
// of 0 from the wait does not stop the logon either; it just leaves the delay on the card.
TEST_F(SmartcardOpsFailures, PendingDelayAtLogonWithPassword) {
    enrol();
    files_.public_file()[at::delay] = 10;
    struct Row {
        const char* name;
        DWORD flags;
        INT wait_answer;
        DWORD code, out_delay;
        std::vector<DWORD> waits;
        BYTE card_delay_after;
    };
    const Row rows[] = {
        {"refused", 0, 1, VXLX_CARD_E_DELAY_PENDING, 10, {}, 10},
        {"waited for", 2, 1, 0, 0, {10}, 0},
        {"dropped first", 1, 1, 0, 0, {}, 10},
        {"a wait that answers 0 keeps it pending", 2, 0, 0, 0, {10, 10}, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row because the row that waits successfully clears it on the card.
        files_.public_file()[at::delay] = 10;
        host_.wait_answer = row.wait_answer;
        host_.waits.clear();
        // A value no row expects, so a zero afterwards proves that the logon wrote it.
        DWORD out_delay = 0xFFFF;
        EXPECT_EQ(thrown([&] {
                      card_->logon_with_password(&user_, user_id, u"1234", nullptr, row.flags,
                                                 &out_delay);
                  }),
                  row.code);
        EXPECT_EQ(out_delay, row.out_delay);
        EXPECT_EQ(card_->logged_on(), row.code == 0);
        // The wait is asked once by the logon and once more before the PIN.
        EXPECT_EQ(host_.waits, row.waits);
        EXPECT_EQ(files_.public_file()[at::delay], row.card_delay_after);
        card_->reset_session();
    }
}

TEST_F(SmartcardOpsFailures, WrongPinWithWaitingAppliesTheDelayAndResets) {
    enrol();
    DWORD out_delay = 0xFFFF;
    EXPECT_EQ(thrown([&] {
                  card_->logon_with_password(&user_, user_id, u"9999", nullptr, 2, &out_delay);
              }),
              VXLX_CARD_E_WRONG_PIN);
    EXPECT_EQ(out_delay, 0u);
    EXPECT_FALSE(card_->logged_on());
    // The marker was set when the image was read from the enrolled card, so 0 here means the
    // session was wiped.
    EXPECT_EQ(card_->public_image()[at::marker], 0);
    // Just the start of the logon is reported; the 0x8000001 that record_logon_failure gives does
    // not appear on this path.
    EXPECT_EQ(events(), (std::vector<DWORD>{0x2000001}));
}

TEST_F(SmartcardOpsFailures, RemovalDuringTheWaitResetsWhenTheLogonEnds) {
    enrol();
    files_.public_file()[at::delay] = 3;
    VXLX_auth_data* const key = user_.get_key_record();
    // Emptied first, so the comparison after the logon can succeed only if the key was taken from
    // the card.
    key->clear();
    // The reader reports a removal while the logon waits: the logon still
    // takes the key from an intact image, and the session is reset after it.
    host_.during_wait = [&] { reader_.report(VXLX_CARD_REMOVED); };
    card_->logon_with_password(&user_, user_id, u"1234", nullptr, 2, nullptr);
    EXPECT_EQ(std::memcmp(key->get_data(), key_, sizeof key_), 0);
    EXPECT_EQ(user_.unlocked(), std::vector<DWORD>{user_id});
    EXPECT_FALSE(card_->logged_on());
    EXPECT_EQ(card_->public_image()[at::marker], 0);
    // First byte of the key's place in the private image. The key starts with 0xA0, so 0 shows
    // that the image was wiped.
    EXPECT_EQ(card_->private_image()[384], 0);
}

// --- the password history ---

using SmartcardOpsHistory = SmartcardOpsTest;

TEST_F(SmartcardOpsHistory, SizeFollowsTheLongestPin) {
    card_->max_pin = 8;
    // The history area has 368 bytes, and 368 / 8 = 46.
    EXPECT_EQ(card_->get_password_history_size(), 46u);
    card_->max_pin = -1;
    // -1 means no limit and counts as 40 bytes an entry: 368 / 40 = 9, rounded down.
    EXPECT_EQ(card_->get_password_history_size(), 9u);
}

// In the text form each entry is max_password bytes, padded with zeros, and the newest sits in the
// last of depth - 1 slots. Adding one moves the others a slot towards the front.
TEST_F(SmartcardOpsHistory, TextFormKeepsTheDepthLessOneAndDropsTheOldest) {
    card_->public_image()[at::history_depth] = 4;
    card_->public_image()[at::max_password] = 8;
    const BYTE* const area = card_->private_image() + VXLX_CARD_HISTORY_OFFSET;
    for (const WCHAR* password : {u"first", u"second", u"third"}) card_->add_password_history(password);
    // The explicit length is needed because the padding zeros would end an ordinary string
    // comparison after "first".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), 24),
              std::string("first\0\0\0second\0\0third\0\0\0", 24));

    DWORD values[VXLX_CARD_HISTORY_VALUES] = {};
    // The password passed in comes first, then the stored entries in slot order, oldest first: 1 +
    // 3 = 4 checksums.
    ASSERT_EQ(card_->get_password_history(u"now", values), 4u);
    EXPECT_EQ(values[0], host_.crc_text(u"now"));
    EXPECT_EQ(values[1], host_.crc_text(u"first"));
    EXPECT_EQ(values[3], host_.crc_text(u"third"));

    // A fourth drops the oldest; one longer than an entry is cut to it.
    card_->add_password_history(u"fourth-and-longer");
    // Compares 32 bytes although three entries fill 24, to show that nothing was written into a
    // fourth slot.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), 32),
              std::string("second\0\0third\0\0\0fourth-a\0\0\0\0\0\0\0\0", 32));
}

// The policy on the card may ask for more than fits, so the entry count must be limited by the
// area as well: 368 / 40 = 9 entries, not 29.
TEST_F(SmartcardOpsHistory, DeepPolicyStaysInsideTheHistoryArea) {
    // Depth 30 of 40-byte entries would need 1,160 bytes; the area has 368.
    card_->max_pin = 8;
    BYTE* const priv = card_->private_image();
    card_->public_image()[at::history_depth] = 30;
    card_->public_image()[at::max_password] = 40;
    // Guard patterns over the key, which lies directly behind the history area, and over the rest
    // of the image. A single entry too many would run into the key.
    std::memset(priv + 384, 0xC3, VXLX_CARD_KEY_SIZE);
    std::memset(priv + 512, 0x7E, VXLX_CARD_PRIVATE_SIZE - 512);
    const std::u16string long_password(40, u'p');
    for (int i = 0; i < 10; ++i) {
        std::u16string password = long_password;
        // Ten passwords from 'A' to 'J' that differ in their first byte, enough to identify a
        // slot.
        password[0] = char16_t(u'A' + i);
        card_->add_password_history(password.c_str());
    }
    EXPECT_TRUE(std::all_of(priv + 384, priv + 512, [](BYTE b) { return b == 0xC3; }));
    EXPECT_TRUE(std::all_of(priv + 512, priv + VXLX_CARD_PRIVATE_SIZE, [](BYTE b) { return b == 0x7E; }));
    // Nine entries of 40: the newest last, the first of the ten dropped.
    EXPECT_EQ(priv[16], 'B');
    // The ninth slot starts at 16 + 320 = 336 and ends at 376. The eight bytes left before the key
    // at 384 are too few for another entry and stay zero.
    EXPECT_EQ(priv[16 + 8 * 40], 'J');
    EXPECT_EQ(priv[16 + 9 * 40], 0);
    DWORD values[VXLX_CARD_HISTORY_VALUES] = {};
    // The password passed in and nine stored entries.
    EXPECT_EQ(card_->get_password_history(u"x", values), 10u);

    // An empty width keeps no text history.
    card_->public_image()[at::max_password] = 0;
    // A width of 0 leaves the stored bytes alone, and reading then returns just the checksum of
    // the password passed in.
    card_->add_password_history(u"ignored");
    EXPECT_EQ(priv[16], 'B');
    EXPECT_EQ(card_->get_password_history(u"x", values), 1u);
}

// The checksum form runs the other way from the text form: a new value goes to index 0 and the
// older ones move back.
TEST_F(SmartcardOpsHistory, ChecksumFormNewestFirst) {
    card_->public_image()[at::card_flags] = VXLX_CARD_FLAG_CHECKSUMS;
    for (const WCHAR* password : {u"one", u"two"}) card_->add_password_history(password);
    EXPECT_EQ(history_value(0), host_.crc_text(u"two"));
    EXPECT_EQ(history_value(1), host_.crc_text(u"one"));
    EXPECT_EQ(history_value(2), 0u);
    // The area's last value is the one the next change drops: never offered.
    VXLX_put_card_u32(card_->private_image() + VXLX_CARD_HISTORY_OFFSET + 4 * 91, 0x1234);
    DWORD values[VXLX_CARD_HISTORY_VALUES] = {};
    // Zero values are empty places and are skipped, so the result is the current password and two
    // stored ones.
    ASSERT_EQ(card_->get_password_history(u"cur", values), 3u);
    EXPECT_EQ(values[0], host_.crc_text(u"cur"));
    EXPECT_EQ(values[1], host_.crc_text(u"two"));
    EXPECT_EQ(values[2], host_.crc_text(u"one"));
}

// A text entry holds eight one-byte characters here. A password of 40 characters, or one with a
// character that needs more than a byte, does not fit, so the change switches the card to
// checksums and converts what is already stored.
TEST_F(SmartcardOpsHistory, LongOrWidePasswordTurnsTheTextHistoryIntoChecksums) {
    const std::u16string forty(40, u'x');
    const std::u16string wide = u"pin\u0416";
    for (const std::u16string& fresh : {forty, wide}) {
        SCOPED_TRACE(std::string(fresh.begin(), fresh.end()).substr(0, 5));
        enrol();
        log_on();
        // With depth 4 this lands in the third slot and leaves the first two empty, which gives
        // the zeros expected below.
        card_->add_password_history(u"older");
        ASSERT_EQ(card_->public_image()[at::card_flags] & VXLX_CARD_FLAG_CHECKSUMS, 0);
        card_->change_password(u"1234", fresh.c_str(), &user_, 0);
        EXPECT_NE(card_->public_image()[at::card_flags] & VXLX_CARD_FLAG_CHECKSUMS, 0);
        // The flag has to reach the card together with the converted history, or the next session
        // would read checksums as text.
        EXPECT_NE(files_.public_file()[at::card_flags] & VXLX_CARD_FLAG_CHECKSUMS, 0);
        // The entries in their order (two empty, then "older"), behind the old PIN.
        EXPECT_EQ(history_value(0), host_.crc_text(u"1234"));
        EXPECT_EQ(history_value(1), 0u);
        EXPECT_EQ(history_value(2), 0u);
        EXPECT_EQ(history_value(3), host_.crc_text(u"older"));
        DWORD values[VXLX_CARD_HISTORY_VALUES] = {};
        // The two empty places are skipped: the new password, "1234" and "older" remain.
        ASSERT_EQ(card_->get_password_history(fresh.c_str(), values), 3u);
        EXPECT_EQ(values[2], host_.crc_text(u"older"));
    }
}

// --- password change and expiry ---

using SmartcardOpsChange = SmartcardOpsTest;

// Steps through the refusals in the order they are tested: no reader, no logon, no permission.
// Each precedes the first event, so a refused change leaves no trace in the user's log.
TEST_F(SmartcardOpsChange, RefusedBeforeAnyCardStep) {
    EXPECT_EQ(thrown([&] { card_->change_password(u"1234", u"5678", &user_, 0); }),
              VXLX_CARD_E_NO_READER);
    enrol();
    EXPECT_EQ(thrown([&] { card_->change_password(u"1234", u"5678", &user_, 0); }),
              VXLX_CARD_E_NOT_LOGGED_ON);
    log_on();
    user_.answer_check(FakeUser::Check::password_change_allowed, 0);
    EXPECT_EQ(thrown([&] { card_->change_password(u"1234", u"5678", &user_, 0); }),
              VXLX_CARD_E_CHANGE_REFUSED);
    EXPECT_TRUE(events().empty());
    // A reason flag needs no permission.
    EXPECT_EQ(thrown([&] { card_->change_password(u"1234", u"5678", &user_, 0x10000); }), 0u);
    EXPECT_TRUE(pin_is(u"5678"));
}

// The new password is tested after the change is reported as started and before the card's PIN is
// touched. The failure therefore gives a start and a failure event, and the old PIN still works.
TEST_F(SmartcardOpsChange, ConformanceFailureReportsAndKeepsTheLogon) {
    enrol();
    log_on();
    user_.fail_check(FakeUser::Check::new_password, 0xE0010018);
    EXPECT_EQ(thrown([&] { card_->change_password(u"1234", u"5678", &user_, 0); }), 0xE0010018u);
    EXPECT_EQ(events(), (std::vector<DWORD>{0x2000002, 0x8000002}));
    EXPECT_EQ(states(), (std::vector<FakeUser::StateCall>{{4, 4}}));
    EXPECT_TRUE(card_->logged_on());
    EXPECT_TRUE(pin_is(u"1234"));
}

TEST_F(SmartcardOpsChange, SuccessChangesThePinAndRecordsTheOldOne) {
    enrol();
    log_on();
    // Moves on from the enrolment time, so the time checks below cannot pass on the value that
    // enrolment stored.
    clock_.advance(3600 * 1000);
    card_->change_password(u"1234", u"5678", &user_, 0);
    EXPECT_TRUE(pin_is(u"5678"));
    EXPECT_EQ(events(), (std::vector<DWORD>{0x2000002, 0x4000002}));
    EXPECT_EQ(states(), (std::vector<FakeUser::StateCall>{{3, 3}}));
    EXPECT_EQ(card_->last_change_time(), now());
    // The first four bytes of the private file hold the time of the last change; it must match on
    // the card as well as in the session.
    EXPECT_EQ(VXLX_card_u32(files_.private_file().data()), now());
    // Depth 4, width 8: three entries, the old password the newest.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(files_.private_file().data()) + 16 + 16, 8),
              std::string("1234\0\0\0\0", 8));
}

TEST_F(SmartcardOpsChange, ExpiryForcesAChangeOrWarns) {
    enrol();
    log_on();
    // Expired: a forced change, which needs no permission.
    user_.fail_check(FakeUser::Check::password_expiry, VXLX_CARD_E_PASSWORD_EXPIRED);
    user_.answer_check(FakeUser::Check::password_change_allowed, 0);
    // A forced change asks for the new password only, so a single answer is enough.
    host_.queue_prompt({VXLX_PROMPT_OK, u"5678", {}});
    // Returns 1 when the password was changed, and 0 below when nothing had to change.
    EXPECT_EQ(card_->check_password_expiry(&user_, u"1234", 0), 1u);
    // The expiry is reported first, then the start and success of the change it leads to.
    EXPECT_EQ(events(), (std::vector<DWORD>{0x2000003, 0x2000002, 0x4000002}));
    EXPECT_TRUE(pin_is(u"5678"));
    // Without prompting the expiry is thrown.
    EXPECT_EQ(thrown([&] { card_->check_password_expiry(&user_, u"5678", 1); }),
              VXLX_CARD_E_PASSWORD_EXPIRED);
    // Inside the warning period the days are shown, unless prompting is off.
    user_.answer_check(FakeUser::Check::password_expiry, 5);
    EXPECT_EQ(card_->check_password_expiry(&user_, u"5678", 1), 0u);
    EXPECT_TRUE(host_.warnings.empty());
    EXPECT_EQ(card_->check_password_expiry(&user_, u"5678", 0), 0u);
    EXPECT_EQ(host_.warnings, std::vector<DWORD>{5});
}

// --- the logon loop ---

using SmartcardOpsLogon = SmartcardOpsTest;

// The loop shows an error and prompts again until a logon succeeds or the user cancels. The second
// answer spells the name in capitals and still logs on user 1.
TEST_F(SmartcardOpsLogon, WrongPinShownThenTheRightOneLogsOn) {
    enrol();
    files_.public_file()[at::failures] = 2;
    host_.queue_prompt({VXLX_PROMPT_OK, u"user1", u"9999"});
    host_.queue_prompt({VXLX_PROMPT_OK, u"USER1", u"1234"});
    EXPECT_EQ(card_->logon(&user_, 0), user_id);
    EXPECT_TRUE(card_->logged_on());
    EXPECT_EQ(host_.displayed_errors(), std::vector<DWORD>{VXLX_CARD_E_WRONG_PIN});
    EXPECT_EQ(user_.unlocked(), std::vector<DWORD>{user_id});
    // Two attempts give two start events, and one success closes the loop.
    EXPECT_EQ(events(), (std::vector<DWORD>{0x2000001, 0x2000001, 0x4000001}));
    EXPECT_EQ(states(), (std::vector<FakeUser::StateCall>{{1, 1}}));
    // The key came from the card, and the card's failure count is cleared.
    EXPECT_EQ(std::memcmp(user_.key_record().get_data(), key_, sizeof key_), 0);
    EXPECT_EQ(files_.public_file()[at::failures], 0);
    // A cancel at the prompt leaves the loop, the session reset.
    host_.queue_prompt({VXLX_PROMPT_CANCEL, {}, {}});
    // The user was logged on by the first loop; starting a new logon and cancelling it does not
    // bring that session back.
    EXPECT_EQ(thrown([&] { card_->logon(&user_, 0); }), E_VX_GEN_USER_ABORTED);
    EXPECT_FALSE(card_->logged_on());
}

// Answer 3 accepts the logon prompt with the change option ticked, 1 accepts without it and 2
// cancels. Cancelling the change leaves the finished logon in place, while a refused change shows
// its error, resets the session and returns to the logon prompt.
TEST_F(SmartcardOpsLogon, ChangeTickedRunsAVoluntaryChange) {
    struct Row {
        const char* name;
        bool allowed;
        std::vector<HostDouble::PromptAnswer> prompts;
        const WCHAR* pin_after;
        std::vector<DWORD> errors;
        long confirmations;
    };
    const Row rows[] = {
        {"changed", true, {{3, u"user1", u"1234"}, {1, u"5678", {}}}, u"5678", {}, 1},
        {"cancelled keeps the logon", true, {{3, u"user1", u"1234"}, {2, {}, {}}}, u"1234", {}, 0},
        {"another error resets and asks again", false,
         {{3, u"user1", u"1234"}, {1, u"user1", u"1234"}}, u"1234", {VXLX_CARD_E_CHANGE_REFUSED}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        enrol();
        user_.answer_check(FakeUser::Check::password_change_allowed, row.allowed ? 1 : 0);
        // The host serves all rows, so each row compares just the errors and prompts added after
        // these positions.
        const std::size_t errors_before = host_.displayed_errors().size();
        const std::size_t prompts_before = host_.prompts().size();
        for (const HostDouble::PromptAnswer& answer : row.prompts) host_.queue_prompt(answer);
        EXPECT_EQ(card_->logon(&user_, 0), user_id);
        EXPECT_TRUE(card_->logged_on());
        const std::vector<DWORD> errors = host_.displayed_errors();
        EXPECT_EQ(std::vector<DWORD>(errors.begin() + long(errors_before), errors.end()), row.errors);
        const std::vector<std::string> prompts = host_.prompts();
        // A completed change is confirmed to the user by one message; a cancelled or refused one
        // shows none.
        EXPECT_EQ(std::count(prompts.begin() + long(prompts_before), prompts.end(), "display_message_ex"),
                  row.confirmations);
        EXPECT_TRUE(pin_is(row.pin_after));
    }
}

// --- enrolment and reinitialisation ---

using SmartcardOpsEnrol = SmartcardOpsTest;

TEST_F(SmartcardOpsEnrol, FormatsTheCardForTheUser) {
    // Larger than a byte on purpose: the card keeps the low byte, so 0x1F5 is stored as 0xF5.
    user_.set_config_item(1, 0x1F5);
    user_.set_config_item(5, 60);
    card_->enrol(&user_, u"4321", 1);
    EXPECT_TRUE(card_->logged_on());
    EXPECT_EQ(card_->logged_on_user(), user_id);
    const Bytes& pub = files_.public_file();
    EXPECT_EQ(pub[at::marker], VXLX_CARD_FORMAT_MARKER);
    EXPECT_EQ(VXLX_card_u32(pub.data() + at::token_type), 0x01008004u);
    EXPECT_EQ(VXLX_card_u32(pub.data() + at::format_time), now());
    // Enrolment sets both times to the same moment; a later reinitialisation moves only this one.
    EXPECT_EQ(VXLX_card_u32(pub.data() + at::reinit_time), now());
    EXPECT_EQ(pub[at::state], VXLX_CARD_STATE_ACTIVE);
    EXPECT_EQ(pub[at::policy], 60);           // item 5
    EXPECT_EQ(pub[at::policy + 6], 0xF5);     // item 1, low byte
    EXPECT_EQ(pub[at::card_flags], VXLX_CARD_FLAG_BOUND);
    EXPECT_EQ(VXLX_card_u32(pub.data() + at::bound_user), user_id);
    const Bytes& priv = files_.private_file();
    EXPECT_EQ(VXLX_card_u32(priv.data()), now());
    // The policy words again, but for the card flags, which only the public file keeps.
    EXPECT_EQ(std::memcmp(priv.data() + 4, pub.data() + at::policy, 7), 0);
    EXPECT_EQ(priv[11], 0);
    EXPECT_EQ(std::memcmp(priv.data() + 12, pub.data() + at::policy + 8, 4), 0);
    EXPECT_EQ(std::memcmp(priv.data() + 384, key_, sizeof key_), 0);
    EXPECT_TRUE(pin_is(u"4321"));
    // With a password given and prompting off, enrolment runs without asking the user anything.
    EXPECT_TRUE(host_.prompts().empty());
}

// Without a password the card gets the host's default PIN, and the user is then asked for a new
// one. Cancelling that prompt undoes nothing: the card stays enrolled and logged on with the
// default.
TEST_F(SmartcardOpsEnrol, WithoutAPasswordTheDefaultAndAChangePrompt) {
    host_.queue_prompt({VXLX_PROMPT_CANCEL, {}, {}});
    card_->enrol(&user_, nullptr, 0);
    EXPECT_TRUE(card_->logged_on());
    EXPECT_EQ(host_.prompts(), std::vector<std::string>{"new_password_prompt"});
    EXPECT_TRUE(pin_is(host_.get_default_password()));
}

TEST_F(SmartcardOpsEnrol, ReinitialiseWithAPassword) {
    enrol();
    files_.public_file()[at::failures] = 4;
    files_.public_file()[at::delay] = 8;
    VXLX_auth_data key;
    key.set_data("unblock", 7);
    // A day later, so a reinit_time left over from enrolment would not equal now().
    clock_.advance(86400 * 1000);
    card_->reinitialise(&user_, &key, u"2468", 1);
    EXPECT_TRUE(card_->logged_on());
    EXPECT_EQ(events(), std::vector<DWORD>{0x2000016});
    EXPECT_EQ(files_.public_file()[at::failures], 0);
    EXPECT_EQ(files_.public_file()[at::delay], 0);
    EXPECT_EQ(VXLX_card_u32(files_.public_file().data() + at::reinit_time), now());
    // The new PIN comes with its full number of tries.
    EXPECT_EQ(files_.tries_left(), 3);
    EXPECT_TRUE(pin_is(u"2468"));
}

// The lock is noticed before the PIN is changed, so the old one still works; the attempt is
// reported with the failure event 0x8000017.
TEST_F(SmartcardOpsEnrol, ReinitialiseRefusesALockedCard) {
    enrol();
    files_.public_file()[at::state] = VXLX_CARD_STATE_LOCKED;
    VXLX_auth_data key;
    EXPECT_EQ(thrown([&] { card_->reinitialise(&user_, &key, u"2468", 1); }), VXLX_CARD_E_LOCKED);
    EXPECT_FALSE(card_->logged_on());
    EXPECT_EQ(events(), std::vector<DWORD>{0x8000017});
    EXPECT_TRUE(pin_is(u"1234"));
}

}  // namespace

// --- the Java Card refuses what changes the card ---

namespace {

using SmartcardOpsJavaCard = JavaCardFixture;

// A card type that cannot do these operations must fail cleanly: the error is thrown, no logon
// remains and the session's images are wiped.
TEST_F(SmartcardOpsJavaCard, EnrolAndReinitialiseAreRefused) {
    Bytes record(32, 0);
    // A formatted, active record, so the refusal comes from the card type and not from a blank or
    // locked card.
    record[at::marker] = VXLX_CARD_FORMAT_MARKER;
    record[at::state] = VXLX_CARD_STATE_ACTIVE;
    model_.set_buffers(JavaCardModel::Applet::public_file, {}, record);
    insert();
    EXPECT_EQ(thrown([&] { card_->enrol(&user_, u"1234", 1); }), VXLX_CARD_E_NOT_SUPPORTED);
    EXPECT_FALSE(card_->logged_on());
    EXPECT_EQ(card_->public_image()[at::marker], 0);

    VXLX_auth_data key;
    key.set_data("unblock", 7);
    EXPECT_EQ(thrown([&] { card_->reinitialise(&user_, &key, nullptr, 1); }),
              VXLX_CARD_E_NOT_SUPPORTED);
    EXPECT_FALSE(card_->logged_on());
    EXPECT_EQ(card_->public_image()[at::marker], 0);
    // The same failure event that a locked card gives on reinitialisation.
    EXPECT_EQ(user_.events().back(), (FakeUser::Event{0x8000017, 0}));
    // Tested here because the TearDown check belongs to the other fixture.
    EXPECT_EQ(reader_.transaction_depth(), 0);
}

}  // namespace
