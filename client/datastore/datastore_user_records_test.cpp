// The datastore user's stored data: token data and its time stamps, the
// sealed record, the password history, user fields, the change-required
// state, configuration items and the raw attribute read of control.

#include "datastore_user_test_fixture.h"

#include "util/date_time.h"
#include "vxlx/user_records.h"
#include "win32/clock_test_hooks.h"

#include <algorithm>
#include <cstring>

namespace user_test {
namespace {

// Checks a user's stored data by writing through the user, or behind its back with raw_write, and
// comparing what the getters, the control call and the attribute file then show. UserData fixes
// the time zone and clock first, then makes user 5 under a known key, so that stamps have exact
// values. raw_write closes the user, so tests open it again before reading, and unlock it where
// the key is needed. Some buffers are prefilled with a marker value, which shows up bytes a call
// left alone.
SYSTEMTIME utc(WORD year, WORD month, WORD day, WORD hour) {
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    return time;
}

class UserData : public UserFixture {
protected:
    UserData() {
        clock_.set_utc(utc(2024, 3, 4, 17));  // 12:00 local, five hours behind UTC
        make_user(5, u"Alice", &key_);
    }

    VXUSER_time_record time_record() {
        VXUSER_time_record record;
        user_.get_time_record(reinterpret_cast<BYTE*>(&record));
        return record;
    }

    // Order matters: the clock must exist before it is installed, and since members are destroyed
    // in reverse, the installing scope ends before the clock does. The constructor body, which
    // makes the user, runs after these members are set up.
    win32::ScopedTimeZone zone_{"EST5"};
    win32::FakeClock clock_;
    win32::ScopedClock installed_{clock_};
    VXLX_auth_data key_ = key_of(1);
    const std::uint32_t noon_ = VXLX_date_time(utc(2024, 3, 4, 12)).to_seconds();
};

TEST_F(UserData, TokenDataWritesOnlyChangesAndCopiesWhatFits) {
    const Bytes data(40, 0x5A);
    user_.set_token_data(token_type, data.data(), 40, 0);
    user_.open(5);
    std::uint8_t small[16] = {};
    // The result is the stored length, 40, although the buffer takes 16; a null buffer of size 0
    // asks for the length alone.
    EXPECT_EQ(user_.get_token_data(token_type, small, sizeof small), 40u);
    EXPECT_TRUE(std::all_of(std::begin(small), std::end(small), [](auto b) { return b == 0x5A; }));
    EXPECT_EQ(user_.get_token_data(token_type, nullptr, 0), 40u);

    const Bytes before = attribs(5);
    // The last argument asks for a time stamp, but equal data skips both the write and the stamp,
    // so the time stays 0 from the earlier unstamped write.
    user_.set_token_data(token_type, data.data(), 40, 1);  // equal to the copy just read
    EXPECT_EQ(attribs(5), before);
    EXPECT_EQ(time_record().token_data_time, 0u);

    EXPECT_EQ(outcome([&] { user_.set_token_data(token_type + 1, data.data(), 40, 0); }),
              VXUSER_E_TOKEN_TYPE);
    EXPECT_EQ(outcome([&] { return user_.get_token_data(token_type + 1, small, 16); }),
              VXUSER_E_TOKEN_TYPE);
    EXPECT_EQ(attribs(5), before);
}

TEST_F(UserData, TimeFlagStampsLocalTimeAndUtcOnlyForUiHosts) {
    struct Case { const char* name; DWORD flags; std::uint32_t utc; };
    const Case cases[] = {
        {"ui host", VXLX_HOST_UI, noon_ + 5 * 3600},
        {"other host", 0, 0},
    };
    std::uint8_t fill = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.set_flags(c.flags);
        // The fill differs in each pass, 1 then 2, because data equal to the stored copy would
        // skip the write and leave the first pass's stamp in place.
        const Bytes data(8, fill++);
        user_.set_token_data(token_type, data.data(), 8, 1);
        const VXUSER_time_record record = time_record();
        EXPECT_EQ(record.token_data_time, noon_);
        EXPECT_EQ(record.token_data_time_utc, c.utc);
        EXPECT_EQ(record.state_time, 0u);
    }
    host_.set_flags(VXLX_HOST_UI);
    EXPECT_EQ(user_.set_state(0, 1), 0u);
    EXPECT_EQ(time_record().state_time, noon_);
    EXPECT_EQ(time_record().state_time_utc, noon_ + 5 * 3600);
    EXPECT_EQ(time_record().token_data_time, noon_);  // the other pair kept
}

VXUSER_sealed_record sealed_of(std::uint16_t kind) {
    VXUSER_sealed_record record{};
    record.kind = kind;
    // The pattern gives 1, 4, 7 and so on, wrapping in a byte: index 85 gives 256, stored as 0. A
    // shifted or lost byte therefore shows.
    for (std::size_t i = 0; i < sizeof record.payload; ++i) record.payload[i] = std::uint8_t(i * 3 + 1);
    return record;
}

TEST_F(UserData, SealedRecordsRoundTripAndRestoreTheSwitch) {
    for (std::uint16_t kind : {1, 2}) {
        SCOPED_TRACE(kind);
        VXUSER_sealed_record given = sealed_of(kind);
        user_.set_sealed_record(reinterpret_cast<BYTE*>(&given), 0, TRUE);
        EXPECT_EQ(given.size, 1598u);
        EXPECT_EQ(user_.get_sealed_time(), noon_);

        VXUSER_sealed_record raw;
        EXPECT_EQ(user_.get_sealed_record(reinterpret_cast<BYTE*>(&raw), FALSE), 0u);
        EXPECT_NE(std::memcmp(raw.payload + 40, given.payload + 40, 100), 0);  // sealed

        VXUSER_sealed_record out;
        const DWORD result = user_.get_sealed_record(reinterpret_cast<BYTE*>(&out), TRUE);
        if (kind == 1) {
            EXPECT_EQ(result, 1u);
            // Kind 1 is compared over its first 196 bytes; sealing replaces some bytes of the
            // short form with random ones outside this range.
            EXPECT_EQ(std::memcmp(out.payload, given.payload, 196), 0);
        } else {
            EXPECT_NE(result, 0u);
            // Sealing overwrites the front of the payload with random bytes and the CRC, so the
            // comparison starts at byte 32 and covers 1556 bytes.
            EXPECT_EQ(std::memcmp(out.payload + 32, given.payload + 32, 1588 - 32), 0);
        }

        // The switch is back on: a raw read of the configuration decrypts.
        VXLX_token_config_record config{};
        VXTOK_attribute_request request{VXDS_ATTR_TOKEN_CONFIG, sizeof config, &config};
        EXPECT_EQ(user_.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0), 1u);
        EXPECT_EQ(config.magic, VXLX_RECORD_MAGIC);
    }
    // With sealing off the kind is not looked at, so a kind of 3 is stored as it is, and a
    // non-zero time is kept in place of the clock's.
    VXUSER_sealed_record given = sealed_of(3);
    user_.set_sealed_record(reinterpret_cast<BYTE*>(&given), 1234, FALSE);
    EXPECT_EQ(user_.get_sealed_time(), 1234u);
}

TEST_F(UserData, DamagedSealedRecordReadsAsZeros) {
    VXUSER_sealed_record given = sealed_of(2);
    user_.set_sealed_record(reinterpret_cast<BYTE*>(&given), 0, TRUE);
    VXUSER_sealed_record raw;
    user_.get_sealed_record(reinterpret_cast<BYTE*>(&raw), FALSE);
    // One flipped bit in the cipher text is enough for the CRC to differ. The record is written
    // back with sealing off, since sealing again would encrypt it twice and give it a new CRC.
    raw.payload[700] ^= 0x01;
    user_.set_sealed_record(reinterpret_cast<BYTE*>(&raw), 0, FALSE);

    VXUSER_sealed_record out;
    // The 0xEE fill proves that the zeros come from the call, and the check takes in size and kind
    // as well as the payload.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(user_.get_sealed_record(reinterpret_cast<BYTE*>(&out), TRUE), 0u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&out);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof out, [](auto b) { return b == 0; }));
}

TEST_F(UserData, ControlReadsTheSealedRecordAsStored) {
    VXUSER_sealed_record given = sealed_of(2);
    user_.set_sealed_record(reinterpret_cast<BYTE*>(&given), 0, FALSE);
    VXUSER_sealed_record out{};
    VXTOK_attribute_request request{VXDS_ATTR_SEALED_RECORD, sizeof out, &out};
    EXPECT_EQ(user_.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0), 1u);
    EXPECT_EQ(request.size, 1598u);
    EXPECT_EQ(std::memcmp(&out, &given, sizeof out), 0);
    const Bytes file = attribs(5);
    const auto* first = reinterpret_cast<const std::uint8_t*>(&given);
    EXPECT_NE(std::search(file.begin(), file.end(), first, first + sizeof given), file.end());

    // A null buffer of size 0 is a length query. The differing request length, 12, and the other
    // control code below both give 0.
    VXTOK_attribute_request size_only{VXDS_ATTR_SEALED_RECORD, 0, nullptr};
    EXPECT_EQ(user_.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &size_only, sizeof size_only, 0, 0), 1u);
    EXPECT_EQ(size_only.size, 1598u);
    EXPECT_EQ(user_.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &size_only, 12, 0, 0), 0u);
    EXPECT_EQ(user_.control(0x1000002, &size_only, sizeof size_only, 0, 0), 0u);
}

TEST_F(UserData, PasswordHistoryCountsWholeValuesAndHonoursCapacity) {
    // Ten bytes hold two whole four-byte values, 1 and 2, and the two trailing bytes are not
    // counted: 10 / 4 = 2.
    const std::uint8_t ten[10] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};
    raw_write(5, VXDS_ATTR_PASSWORD_HISTORY, ten, sizeof ten);
    user_.open(5);
    EXPECT_EQ(user_.get_password_history(nullptr), 2u);
    DWORD two[2] = {};
    EXPECT_EQ(user_.get_password_history(two), 2u);
    EXPECT_EQ(two[1], 2u);

    const DWORD three[3] = {7, 8, 9};
    user_.set_password_history(three, 3);
    // The third slot is a marker: with room for two, the call returns the stored count of 3 and
    // must leave that slot alone.
    DWORD out[3] = {0, 0, 0xFFFFFFFF};
    EXPECT_EQ(user_.read_password_history(out, 2), 3u);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 8u);
    EXPECT_EQ(out[2], 0xFFFFFFFFu);
    user_.set_password_history(nullptr, 0);
    EXPECT_EQ(user_.get_password_history(nullptr), 0u);
}

TEST_F(UserData, FieldsAreBoundedAndAlwaysTerminated) {
    EXPECT_EQ(outcome([&] { user_.set_field(10, u"n", u"v"); }), VXUSER_E_FIELD_INDEX);
    WCHAR name[10];
    WCHAR value[8];
    EXPECT_EQ(outcome([&] { user_.get_field(10, name, 8, value, 8); }), VXUSER_E_FIELD_INDEX);

    user_.set_field(9, u"Dept", u"Sales");
    user_.get_field(9, name, 8, value, 8);
    EXPECT_EQ(std::u16string(name), u"Dept");
    EXPECT_EQ(std::u16string(value), u"Sales");
    char narrow_name[3];
    char narrow_value[16];
    user_.get_field_a(9, narrow_name, sizeof narrow_name, narrow_value, sizeof narrow_value);
    EXPECT_STREQ(narrow_name, "De");
    EXPECT_STREQ(narrow_value, "Sales");
    user_.set_field_a(8, "Room", "12");
    user_.get_field(8, name, 8, value, 8);
    EXPECT_EQ(std::u16string(name), u"Room");

    // Six units without a NUL and an odd trailing byte.
    const std::uint8_t stored[13] = {'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E', 0, 'F', 0, 'G'};
    raw_write(5, VXDS_ATTR_USER_FIELD_NAME + 2, stored, sizeof stored);
    user_.open(5);
    struct Case { const char* name; DWORD size; std::u16string expected; };
    // Size counts the terminator: 4 gives three letters, 8 gives all six, and 1 leaves room for
    // the terminator alone. The thirteen stored bytes make 13 / 2 = 6 units, so the last byte is
    // dropped.
    const Case cases[] = {{"cut", 4, u"ABC"}, {"room to spare", 8, u"ABCDEF"}, {"one unit", 1, u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(std::begin(name), std::end(name), u'\xFFFF');
        std::fill(std::begin(value), std::end(value), u'\xFFFF');
        user_.get_field(2, name, c.size, value, 8);
        EXPECT_EQ(std::u16string(name), c.expected);
        EXPECT_EQ(value[0], 0);  // absent value: emptied
        EXPECT_EQ(name[c.size], u'\xFFFF');  // nothing past the size
    }
}

TEST_F(UserData, SetStateKindsAndChangeRequired) {
    const Bytes before = attribs(5);
    EXPECT_EQ(user_.set_state(0, 3), 0u);  // absent state reads as 0
    EXPECT_EQ(attribs(5), before);
    EXPECT_EQ(user_.set_state(0, 7), 7u);

    const DWORD one = 1;
    raw_write(5, VXDS_ATTR_CHANGE_REQUIRED, &one, sizeof one);
    // raw_write closed the user, so it is opened and unlocked afresh; state 1 then makes the
    // expiry check throw, and set_state with kind 3 moves it to 2.
    user_.open(5);
    user_.unlock(&key_);
    EXPECT_EQ(outcome([&] { return user_.check_password_expiry(u"Secret1", nullptr); }),
              VXUSER_E_PASSWORD_EXPIRED);
    EXPECT_EQ(user_.set_state(0, 3), 2u);
    EXPECT_EQ(user_.set_state(0, 3), 2u);  // already changed: the state as it is
}

TEST_F(UserData, ConfigDataOverADamagedBufferKeepsOnlyTheNewItem) {
    // An item is an id, a length and its data. Item 5 claims 200 bytes where four follow, so it
    // reads as absent, with length 0.
    const std::uint8_t damaged[12] = {5, 0, 0, 0, 200, 0, 0, 0, 1, 2, 3, 4};  // claims 200 bytes
    raw_write(5, VXDS_ATTR_TOKEN_CONFIG_DATA, damaged, sizeof damaged);
    user_.open(5);
    EXPECT_EQ(user_.get_config_data(5, nullptr, 0), 0u);
    user_.set_config_data(6, "abc", 3);
    char out[8] = {};
    EXPECT_EQ(user_.get_config_data(6, out, 2), 3u);
    EXPECT_EQ(std::string(out), "ab");

    std::uint8_t stored[32] = {};
    VXTOK_attribute_request request{VXDS_ATTR_TOKEN_CONFIG_DATA, sizeof stored, stored};
    user_.control(VXTOK_USER_CTL_READ_ATTRIBUTE, &request, sizeof request, 0, 0);
    const std::uint8_t expected[11] = {6, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    ASSERT_EQ(request.size, sizeof expected);
    EXPECT_EQ(std::memcmp(stored, expected, sizeof expected), 0);
}

TEST_F(UserData, RecordsOfTheWrongSizeOrWithoutMagic) {
    // The first four bytes read as 0x04030201 in little-endian order, and the UTC field beyond the
    // tenth byte reads as 0.
    const std::uint8_t short_time[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    raw_write(5, VXDS_ATTR_TIME_RECORD, short_time, sizeof short_time);
    user_.open(5);
    const VXUSER_time_record record = time_record();
    EXPECT_EQ(record.state_time, 0x04030201u);
    EXPECT_EQ(record.token_data_time_utc, 0u);

    user_.unlock(&key_);
    VXLX_token_config_record no_magic{};
    user_.store_token_config(&no_magic, TRUE);  // plain: stored as given, not encrypted
    EXPECT_EQ(outcome([&] { user_.load_records(TRUE, TRUE); }), VXUSER_E_CONFIG_MAGIC);
    VXLX_token_config_record config{};
    EXPECT_EQ(outcome([&] { user_.get_token_config(&config); }), VXUSER_E_CONFIG_MAGIC);
    // The encrypted path sets the magic itself, so the same record that was refused when stored
    // plain now reads back.
    user_.store_token_config(&no_magic, FALSE);  // sealed under the key with the magic set
    user_.get_token_config(&config);
    EXPECT_EQ(config.magic, VXLX_RECORD_MAGIC);
}

}  // namespace
}  // namespace user_test
