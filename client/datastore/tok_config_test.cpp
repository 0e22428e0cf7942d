// The policy's decisions on logons, configuration items and expiry, and the
// edge cases of all its rules in one table. The password rules in detail are
// in tok_config_password_test.cpp.

#include "datastore/tok_config_test_user.h"

#include "support/recording_sink.h"
#include "util/date_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace policy_test;

// Stands for no error, and also for an expiry check that returns 0 because there is nothing to
// warn of.
constexpr DWORD ok = 0;

// Passes no history, so the rows that use this helper stop at the length or form rules.
DWORD conform(TestUser& user, const char16_t* old_password, const char16_t* new_password) {
    return outcome([&] {
        user.check_new_password_conformance(old_password, new_password, nullptr, 0);
    });
}

// The clock must be set before the check, which compares the user's hours and validity with the
// current time.
DWORD logon_at(TestUser& user, TestClock& clock, const SYSTEMTIME& local) {
    clock.set(local);
    return outcome([&] { user.check_logon_allowed(); });
}

// Goes through FILETIME so that month ends and leap years come out right: 27 days before 1 March
// 2024 is 3 February 2024, at the same time of day.
SYSTEMTIME days_before(const SYSTEMTIME& time, int days) {
    FILETIME file{};
    SystemTimeToFileTime(&time, &file);
    // The two 32-bit halves are joined first, so that the subtraction can borrow across them.
    // FILETIME counts units of 100 nanoseconds, hence 10000000 to the second.
    std::uint64_t ticks = (std::uint64_t(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    ticks -= std::uint64_t(days) * 86400 * 10000000;
    file.dwLowDateTime = DWORD(ticks);
    file.dwHighDateTime = DWORD(ticks >> 32);
    SYSTEMTIME earlier{};
    FileTimeToSystemTime(&file, &earlier);
    return earlier;
}

// Maximum age 30, warning 5, the last change `days` ago.
DWORD expiry_after(TestUser& user, TestClock& clock, int days) {
    const SYSTEMTIME now = date(2024, 3, 1, 12);
    clock.set(now);
    user.config().max_password_age = 30;
    user.config().expiry_warning = 5;
    // Same time of day as now, so the age is a whole number of days and the rounding in the expiry
    // check plays no part.
    const SYSTEMTIME last = days_before(now, days);
    // Gives either the days left or the thrown code, so one expected value in the table serves for
    // both.
    return outcome([&] { return user.check_password_expiry(u"Current1", &last); });
}

// History of ten values, size 3, with the new password's hash at `index`.
DWORD history_hit_at(TestUser& user, DWORD index) {
    DWORD history[10];
    // Filler built from the hash of another text plus 1 to 10, so the ten values differ from each
    // other.
    for (DWORD i = 0; i < 10; ++i) history[i] = user.hash_password(u"something else") + i + 1;
    // With size 3 the compared tail is indexes 7 to 9. A hit at 7 is the oldest that counts, and
    // one at 6 is just outside.
    history[index] = user.hash_password(u"Repeat1");
    user.config().history_size = 3;
    return outcome([&] { user.check_new_password_conformance(u"Old1", u"Repeat1", history, 10); });
}

// Uses slot 5 and not the first one, so the expected refusals and admissions also show that the
// check looks further into the array.
void set_rule(TestUser& user, BYTE day, BYTE from, BYTE to) {
    user.config().logon_hours[5] = VXUSER_logon_hour_rule{day, from, to};
}

TEST(TokConfig, EdgeCasesOfThePolicy) {
    using Run = std::function<DWORD(TestUser&, TestClock&)>;
    // run prepares the user and the clock and returns a result; expected is an error code, a
    // number of days or an item's value.
    struct Case { const char* name; Run run; DWORD expected; };
    // The hour rows fix the meaning of a rule {day, from, to}. The start hour belongs to it and
    // the end hour does not: 08:00 and 16:59 pass with 8 to 17, while 17:00 does not. Day code 9
    // takes in Monday and Friday but not Saturday. With code 8, an end of 0 means the end of the
    // day, so 22 to 0 admits 23:59.
    const Case cases[] = {
        {"minimum length is checked before any other rule",
         [](TestUser& u, TestClock&) {
             // "aba" breaks several rules together: three units where 4 are needed, too few
             // letters, and equality with the old password. Only the length may be reported.
             u.config().min_length = 4;
             u.config().min_letters = 5;
             u.config().flags = 0xFE;
             return conform(u, u"aba", u"aba");
         }, VXUSER_E_PASSWORD_TOO_SHORT},
        {"sequence flag: the old password again is reuse",
         [](TestUser& u, TestClock&) {
             // is_sequence answers FALSE for equal texts; the code comes from the equality test,
             // which needs no flag.
             u.config().flags = VXUSER_POLICY_NO_SEQUENCE;
             return conform(u, u"secret1", u"secret1");
         }, VXUSER_E_PASSWORD_REUSED},
        {"sequence flag: the old password with a digit appended",
         [](TestUser& u, TestClock&) {
             // The whole old password is shared, leaving an empty rest and "7", and both count as
             // digits.
             u.config().flags = VXUSER_POLICY_NO_SEQUENCE;
             return conform(u, u"secret", u"secret7");
         }, VXUSER_E_PASSWORD_RULE},
        {"sequence flag: an all-digit PIN may change its last digit",
         [](TestUser& u, TestClock&) {
             // Six required digits with a maximum of 6 make this an all-digit PIN. Without the
             // exemption the rests "6" and "7" would be refused.
             u.config().flags = VXUSER_POLICY_NO_SEQUENCE;
             u.config().min_digits = 6;
             u.config().max_length = 6;
             return conform(u, u"123456", u"123457");
         }, ok},
        {"anagram flag: the letters in another order",
         [](TestUser& u, TestClock&) {
             u.config().flags = VXUSER_POLICY_NO_ANAGRAM;
             return conform(u, u"secret", u"terces");
         }, VXUSER_E_PASSWORD_RULE},
        {"anagram flag: one more letter passes",
         [](TestUser& u, TestClock&) {
             // Seven units against six: the sizes differ, so no matching is done.
             u.config().flags = VXUSER_POLICY_NO_ANAGRAM;
             return conform(u, u"secret", u"secrets");
         }, ok},
        {"three classes: upper, lower and digit pass",
         [](TestUser& u, TestClock&) {
             // One upper-case letter is enough for the third class; the next row drops it and
             // falls to two.
             u.config().flags = VXUSER_POLICY_THREE_CLASSES;
             return conform(u, nullptr, u"Secret1");
         }, ok},
        {"three classes: lower and digit fail",
         [](TestUser& u, TestClock&) {
             u.config().flags = VXUSER_POLICY_THREE_CLASSES;
             return conform(u, nullptr, u"secret1");
         }, VXUSER_E_PASSWORD_RULE},
        {"history of 10, size 3: the fourth-last is not compared",
         [](TestUser& u, TestClock&) { return history_hit_at(u, 6); }, ok},
        {"history of 10, size 3: the third-last is compared",
         [](TestUser& u, TestClock&) { return history_hit_at(u, 7); }, VXUSER_E_PASSWORD_REUSED},
        {"rule {9, 8, 17} admits Monday 08:00",
         [](TestUser& u, TestClock& c) { set_rule(u, 9, 8, 17); return logon_at(u, c, date(2024, 1, 1, 8)); }, ok},
        {"rule {9, 8, 17} admits Friday 16:59",
         [](TestUser& u, TestClock& c) { set_rule(u, 9, 8, 17); return logon_at(u, c, date(2024, 1, 5, 16, 59)); }, ok},
        {"rule {9, 8, 17} refuses Monday 17:00",
         [](TestUser& u, TestClock& c) { set_rule(u, 9, 8, 17); return logon_at(u, c, date(2024, 1, 1, 17)); }, VXUSER_E_OUT_OF_HOURS},
        {"rule {9, 8, 17} refuses Saturday 10:00",
         [](TestUser& u, TestClock& c) { set_rule(u, 9, 8, 17); return logon_at(u, c, date(2024, 1, 6, 10)); }, VXUSER_E_OUT_OF_HOURS},
        {"rule {8, 22, 0} admits 23:59",
         [](TestUser& u, TestClock& c) { set_rule(u, 8, 22, 0); return logon_at(u, c, date(2024, 1, 7, 23, 59)); }, ok},
        {"rule {8, 22, 0} refuses 21:59",
         [](TestUser& u, TestClock& c) { set_rule(u, 8, 22, 0); return logon_at(u, c, date(2024, 1, 7, 21, 59)); }, VXUSER_E_OUT_OF_HOURS},
        {"no rules: any hour",
         [](TestUser& u, TestClock& c) { return logon_at(u, c, date(2024, 1, 6, 3)); }, ok},
        {"valid until 0 never ends",
         [](TestUser& u, TestClock& c) { u.config().valid_from = 1; return logon_at(u, c, date(2100, 1, 1)); }, ok},
        {"valid from in the future",
         [](TestUser& u, TestClock& c) {
             // The limits are stored as seconds, so the date is converted the same way as the
             // clock's. The logon is tried one minute before the start.
             u.config().valid_from = VXLX_date_time(date(2024, 1, 2)).to_seconds();
             return logon_at(u, c, date(2024, 1, 1, 23, 59));
         }, VXUSER_E_USER_NOT_ACTIVE},
        {"valid until in the past",
         [](TestUser& u, TestClock& c) {
             // One minute after the end is already refused.
             u.config().valid_until = VXLX_date_time(date(2024, 1, 1)).to_seconds();
             return logon_at(u, c, date(2024, 1, 1, 0, 1));
         }, VXUSER_E_USER_NOT_ACTIVE},
        {"expiry: changed 27 days ago, 3 days left",
         [](TestUser& u, TestClock& c) { return expiry_after(u, c, 27); }, 3},
        {"expiry: changed 24 days ago, outside the warning",
         [](TestUser& u, TestClock& c) { return expiry_after(u, c, 24); }, ok},
        {"expiry: changed 30 days ago, expired",
         [](TestUser& u, TestClock& c) { return expiry_after(u, c, 30); }, VXUSER_E_PASSWORD_EXPIRED},
        {"item 14 is unknown",
         [](TestUser& u, TestClock&) { return outcome([&] { return u.get_config_item(14); }); }, VXUSER_E_UNKNOWN_ITEM},
        {"item 2 of a locked user",
         [](TestUser& u, TestClock&) {
             // Item 2 lies in the part that needs an unlocked user; item 1, the flags, is answered
             // without it.
             u.unlocked = false;
             return outcome([&] { return u.get_config_item(2); });
         }, VXUSER_E_USER_LOCKED},
        {"item 1 of a locked user is answered",
         [](TestUser& u, TestClock&) {
             u.unlocked = false;
             u.config().flags = 0x41;
             return outcome([&] { return u.get_config_item(1); });
         }, 0x41},
    };
    // Each row gets its own user, so the lambdas set only what their case needs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        TestUser user;
        EXPECT_EQ(c.run(user, clock), c.expected);
    }
}

// Proves two things: each fault is enough to refuse a logon by itself, and when several are
// present they are reported in the order of the table.
TEST(TokConfig, LogonChecksInOrderAndEachFailsAlone) {
    // fail(user, true) brings the fault about and fail(user, false) removes it again, so the same
    // steps serve for both halves.
    struct Step { const char* name; std::function<void(TestUser&, bool)> fail; DWORD code; };
    // The order of the rows is the expected order of the checks. A valid_until of 1 is long past,
    // while 0 sets no end. Day code 10 is the weekend, which refuses on the Monday the clock
    // shows, and the rule {0, 0, 0} takes the restriction away.
    const Step steps[] = {
        {"not loaded", [](TestUser& u, bool f) { u.loaded = !f; }, VXUSER_E_NO_USER},
        {"locked", [](TestUser& u, bool f) { u.unlocked = !f; }, VXUSER_E_USER_LOCKED},
        {"not active", [](TestUser& u, bool f) { u.config().valid_until = f ? 1 : 0; }, VXUSER_E_USER_NOT_ACTIVE},
        {"disabled", [](TestUser& u, bool f) { u.config().disabled = f ? 1 : 0; }, VXUSER_E_USER_DISABLED},
        {"out of hours", [](TestUser& u, bool f) { set_rule(u, f ? 10 : 0, 0, 0); }, VXUSER_E_OUT_OF_HOURS},
        {"invalidated", [](TestUser& u, bool f) { u.invalidated = f; }, VXUSER_E_USER_INVALIDATED},
    };
    TestClock clock;  // a Monday
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A new user with a single fault, so no other check can be the one that refuses.
        TestUser alone;
        step.fail(alone, true);
        EXPECT_EQ(outcome([&] { alone.check_logon_allowed(); }), step.code);
    }
    // All failing at once: the first test wins, and clearing it reveals the next.
    TestUser user;
    // All faults go in before the first logon is tried.
    for (const Step& step : steps) step.fail(user, true);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(outcome([&] { user.check_logon_allowed(); }), step.code);
        // Must follow the check: removing the fault is what lets the next round reach the next
        // code.
        step.fail(user, false);
    }
    // With every fault removed the logon passes, so no step left something behind.
    EXPECT_EQ(outcome([&] { user.check_logon_allowed(); }), ok);
}

TEST(TokConfig, DayCodesAndHoursOutsideTheirRangesNeverAdmit) {
    TestClock clock;
    TestUser user;
    clock.set(date(2024, 1, 3, 10));  // Wednesday
    struct Case { const char* name; BYTE day, from, to; DWORD expected; };
    // The clock shows Wednesday 10:00. Days are counted from Sunday as 1, which makes Wednesday 4.
    // The rows with hours 0 to 0 leave the day open, so their refusal comes from the day code. An
    // end of 200 does no harm to a range that began at 9, but no hour reaches a start of 25.
    const Case cases[] = {
        {"Wednesday by its own code", 4, 10, 11, ok},
        {"Sunday's code on a Wednesday", 1, 0, 0, VXUSER_E_OUT_OF_HOURS},
        {"weekend code on a Wednesday", 10, 0, 0, VXUSER_E_OUT_OF_HOURS},
        {"day code 11", 11, 0, 0, VXUSER_E_OUT_OF_HOURS},
        {"day code 255", 255, 0, 0, VXUSER_E_OUT_OF_HOURS},
        {"hours from 25", 8, 25, 0, VXUSER_E_OUT_OF_HOURS},
        {"hours to 200 hold 10:00", 8, 9, 200, ok},
        {"from after to", 8, 12, 9, VXUSER_E_OUT_OF_HOURS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The user is shared by the rows; each one overwrites the same slot, so only one rule is
        // in force at a time.
        set_rule(user, c.day, c.from, c.to);
        EXPECT_EQ(outcome([&] { user.check_logon_allowed(); }), c.expected);
    }
    // One admitting rule among refusing ones is enough.
    user.config().logon_hours[0] = VXUSER_logon_hour_rule{2, 0, 0};
    // The last of the rules set here is the one that admits: slot 0 is for Monday and slot 5 gets
    // an unknown day code below.
    user.config().logon_hours[23] = VXUSER_logon_hour_rule{4, 10, 11};
    set_rule(user, 11, 0, 0);
    EXPECT_EQ(outcome([&] { user.check_logon_allowed(); }), ok);
    EXPECT_TRUE(user.is_today(4));
    // Code 0 is no day at all, not even the current one.
    EXPECT_FALSE(user.is_today(0));
    // An end of 0 means the end of the day, so 10:00 lies inside 10 to 0; the range from 11 has
    // not begun yet.
    EXPECT_TRUE(user.is_now(10, 0));
    EXPECT_FALSE(user.is_now(11, 0));
}

// Every field gets the number of its own item, so an item that read a neighbouring field would
// return the wrong number.
TEST(TokConfig, ItemsReadTheirOwnFields) {
    TestUser user;
    VXLX_token_config_record& c = user.config();
    // Item 1 is tested by itself, with the highest and lowest bits set, to show that all 32 bits
    // come back.
    c.flags = 0x80000001;
    // The maximum length is item 2 and the minimum item 3, the reverse of what one might expect.
    c.max_length = 2;
    c.min_length = 3;
    c.history_size = 6;
    c.max_password_age = 7;
    c.expiry_warning = 8;
    c.min_letters = 9;
    c.min_digits = 10;
    // Letters or digits come before punctuation in the item numbers, unlike in the template
    // classes.
    c.min_letters_or_digits = 11;
    c.min_punctuation = 12;
    // Items 4, 5 and 13 are read from the key information and not from the configuration record.
    user.key_info().item_4 = 4;
    user.key_info().item_5 = 5;
    user.key_info().item_13 = 13;
    EXPECT_EQ(user.get_config_item(1), 0x80000001u);
    for (DWORD item = 2; item <= 13; ++item) {
        SCOPED_TRACE(item);
        EXPECT_EQ(user.get_config_item(item), item);
        DWORD out = 0;
        // The form with a buffer writes the value there and returns its size in bytes, 4 for a
        // DWORD.
        EXPECT_EQ(user.get_config_item(item, &out), 4u);
        EXPECT_EQ(out, item);
    }
    EXPECT_EQ(outcome([&] { return user.get_config_item(0); }), VXUSER_E_UNKNOWN_ITEM);
    EXPECT_EQ(outcome([&] { return user.get_config_item(100); }), VXUSER_E_UNKNOWN_ITEM);

    user.unlocked = false;
    // The flags and the three items of the key information are answered for a locked user; the
    // other fields of the configuration record are not.
    for (DWORD item : {1u, 4u, 5u, 13u}) EXPECT_NO_THROW(user.get_config_item(item)) << item;
    for (DWORD item : {2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 12u}) {
        EXPECT_EQ(outcome([&] { return user.get_config_item(item); }), VXUSER_E_USER_LOCKED) << item;
    }
    user.loaded = false;
    EXPECT_EQ(outcome([&] { return user.get_config_item(1); }), VXUSER_E_NO_USER);
    // Item 14 does not exist, yet the missing user is reported first.
    EXPECT_EQ(outcome([&] { return user.get_config_item(14); }), VXUSER_E_NO_USER);
}

TEST(TokConfig, UserNameItemFitsTheBufferItIsGiven) {
    TestUser user;
    user.name = u"Bob";
    WCHAR out[VXUSER_USER_NAME_UNITS];
    // A null buffer asks for the size only: three characters and the terminator are four units, or
    // 8 bytes.
    EXPECT_EQ(user.get_config_item(VXUSER_ITEM_USER_NAME, nullptr), 8u);
    EXPECT_EQ(user.get_config_item(VXUSER_ITEM_USER_NAME, out), 8u);
    EXPECT_EQ(std::u16string(out), u"Bob");

    // A name longer than 256 characters is answered with its first 256.
    user.name = std::u16string(300, u'n');
    // 256 characters and the terminator, at two bytes each.
    EXPECT_EQ(user.get_config_item(VXUSER_ITEM_USER_NAME, out), 257u * 2);
    EXPECT_EQ(std::u16string(out), std::u16string(256, u'n'));

    // The bounded form cuts to the buffer and keeps the terminator.
    WCHAR small[6];
    // The pattern makes an untouched unit recognisable as 0xABAB.
    std::memset(small, 0xAB, sizeof small);
    // Room for five units: four characters and the terminator, 10 bytes in all. The sixth unit
    // lies past the size given and must keep its pattern.
    EXPECT_EQ(user.get_config_item_into(VXUSER_ITEM_USER_NAME, small, 5 * sizeof(WCHAR)), 10u);
    EXPECT_EQ(std::u16string(small), u"nnnn");
    EXPECT_EQ(small[5], 0xABABu);
    // One byte cannot hold even the terminator, so nothing is written and the size returned is 0.
    EXPECT_EQ(user.get_config_item_into(VXUSER_ITEM_USER_NAME, small, 1), 0u);
    DWORD value = 0xFFFFFFFF;
    // A DWORD is not cut short: three bytes are too few, so the result is 0 and the variable stays
    // as it was.
    EXPECT_EQ(user.get_config_item_into(3, &value, 3), 0u);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(TokConfig, ExpiryStepsInOrder) {
    TestClock clock;
    const SYSTEMTIME yesterday = date(2023, 12, 31, 12);
    TestUser user;
    user.config().max_password_age = 30;
    user.config().flags = VXUSER_POLICY_NO_DEFAULT;
    // Both reasons for a change are now present, so the first call shows that the default password
    // is reported before the required change.
    user.change_required = true;
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Start123", &yesterday); }),
              VXUSER_E_DEFAULT_PASSWORD);
    // The password is one day old with a maximum of 30, so this code can only come from the
    // required change.
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Other123", &yesterday); }),
              VXUSER_E_PASSWORD_EXPIRED);
    user.change_required = false;
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Other123", &yesterday); }), ok);
    // A last change in the future, even years ahead, leaves nothing to expire.
    const SYSTEMTIME next_week = date(2024, 1, 8);
    // The later year is caught before any conversion to seconds, whose 32-bit count could not hold
    // a date that far ahead.
    const SYSTEMTIME far_ahead = date(3000, 1, 1);
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Other123", &next_week); }), ok);
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Other123", &far_ahead); }), ok);
    // Without a maximum age nothing expires and the date is not looked at.
    user.config().max_password_age = 0;
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Other123", nullptr); }), ok);

    // "Start123" would be refused as the default password, so the locked code shows that the
    // user's state is tested first.
    user.unlocked = false;
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Start123", &yesterday); }),
              VXUSER_E_USER_LOCKED);
    user.loaded = false;
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Start123", &yesterday); }),
              VXUSER_E_NO_USER);
}

TEST(TokConfig, LastChangeThatIsNotADateRequiresAChange) {
    TestClock clock;
    TestUser user;
    user.config().max_password_age = 30;
    struct Case { const char* name; SYSTEMTIME last; };
    SYSTEMTIME bad_minute = date(2023, 12, 31, 12);
    bad_minute.wMinute = 60;
    // Each row has one value just outside its range. February 30 would pass a plain test of day 1
    // to 31 and fails only because the day is checked against its month.
    const Case cases[] = {
        {"month 0", date(2023, 0, 1)},
        {"month 13", date(2023, 13, 1)},
        {"day 0", date(2023, 12, 0)},
        {"day 32", date(2023, 12, 32)},
        {"February 30", date(2023, 2, 30)},
        {"hour 24", date(2023, 12, 31, 24)},
        {"minute 60", bad_minute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so that each row looks for the message in a sink of its own.
        RecordingSink sink;
        EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Current1", &c.last); }),
                  VXUSER_E_PASSWORD_EXPIRED);
        bool traced = false;
        // Matches words of the message in trace_bad_date; a change of wording there must be made
        // here too.
        for (const std::string& line : sink.lines()) traced |= line.find("not a date") != std::string::npos;
        EXPECT_TRUE(traced);
    }
    // A missing date leads to the same code but is traced with another message, so the text is not
    // looked for here.
    EXPECT_EQ(outcome([&] { return user.check_password_expiry(u"Current1", nullptr); }),
              VXUSER_E_PASSWORD_EXPIRED);
}

TEST(TokConfig, PasswordChangeAllowedUnlessFlagged) {
    TestUser user;
    EXPECT_TRUE(user.is_password_change_allowed());
    // The flag forbids the change; without it a change is allowed.
    user.config().flags = VXUSER_POLICY_NO_CHANGE;
    EXPECT_FALSE(user.is_password_change_allowed());
    // The flag is still set, so the thrown code shows that the state is tested before the answer
    // is worked out.
    user.unlocked = false;
    EXPECT_EQ(outcome([&] { return user.is_password_change_allowed(); }), VXUSER_E_USER_LOCKED);
    user.loaded = false;
    EXPECT_EQ(outcome([&] { return user.is_password_change_allowed(); }), VXUSER_E_NO_USER);
}

TEST(TokConfig, CopiesCarryBothRecordsByteForByte) {
    TestUser source;
    // Fills the records with a pattern in which neighbouring bytes differ. Since 7 is odd, the
    // values repeat only after 256 bytes, so a shifted or partial copy shows up.
    for (std::size_t i = 0; i < sizeof source.config(); ++i) {
        reinterpret_cast<BYTE*>(&source.config())[i] = BYTE(i * 7 + 1);
    }
    for (std::size_t i = 0; i < sizeof source.key_info(); ++i) {
        // Another step and start than above, so that the two records do not hold the same pattern.
        reinterpret_cast<BYTE*>(&source.key_info())[i] = BYTE(i * 5 + 3);
    }
    source.name = u"Source";
    // The copy constructor and the assignment are separate paths, so both are tried.
    TestUser copied(source);
    TestUser assigned;
    assigned = source;
    for (TestUser* target : {&copied, &assigned}) {
        // Compares raw memory, so any padding inside the records must match as well as the fields.
        EXPECT_EQ(std::memcmp(&target->config(), &source.config(), sizeof source.config()), 0);
        EXPECT_EQ(std::memcmp(&target->key_info(), &source.key_info(), sizeof source.key_info()), 0);
    }
}

}  // namespace
