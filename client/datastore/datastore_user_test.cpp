// The datastore user's life over a real store: open, enumerate, find, create
// (and its clean-up), unlock by key and by authentication data, and the key
// records a token module reads back.

#include "datastore_user_test_fixture.h"

#include "vxlx/alg.h"
#include "vxlx/datastore_errors.h"

#include <cstring>

namespace user_test {
namespace {

using UserLifecycle = UserFixture;

// A wrong key locks the user's protected data without closing the user: the id stays readable, and
// the right key can then be given without opening again.
TEST_F(UserLifecycle, OpensFindsClosesAndRefusesWrongKeys) {
    VXLX_auth_data key = key_of(1);
    VXLX_auth_data wrong = key_of(2);
    make_user(5, u"Alice", &key);
    EXPECT_EQ(user_.get_id(), 5u);
    EXPECT_EQ(user_.get_config_item(3), 1u);  // unlocked by create
    user_.set_secured_value(77, FALSE);

    // Opening id 0 loads no user, so the id reads 0 and a call that needs a user throws.
    // find_by_name still works in this state, ignoring case.
    user_.open(0);
    EXPECT_EQ(user_.get_id(), 0u);
    EXPECT_EQ(outcome([&] { return user_.get_token_type(); }), VXUSER_E_NO_USER);
    EXPECT_EQ(outcome([&] { user_.open(6); }), VXUSER_E_NO_USER);
    EXPECT_EQ(user_.find_by_name(u"aLiCe"), 5u);
    EXPECT_EQ(outcome([&] { return user_.find_by_name(u"Bob"); }), VXUSER_E_NO_USER);

    user_.open(5);
    EXPECT_EQ(user_.get_token_type(), token_type);
    EXPECT_EQ(outcome([&] { user_.unlock(&wrong); }), VXUSER_E_WRONG_KEY);
    EXPECT_EQ(user_.get_id(), 5u);  // still loaded
    EXPECT_EQ(outcome([&] { return user_.get_config_item(3); }), VXUSER_E_USER_LOCKED);
    EXPECT_EQ(outcome([&] { return user_.get_secured_value(); }), VXDS_E_NO_KEY);
    EXPECT_EQ(user_.get_key_record()->get_length(), 0u);  // the wrong key was dropped

    user_.unlock(&key);
    EXPECT_EQ(user_.get_config_item(2), 64u);
    EXPECT_EQ(user_.get_secured_value(), 77u);
    EXPECT_TRUE(user_.is_enabled());
    user_.set_enabled(FALSE);
    EXPECT_EQ(outcome([&] { user_.check_logon_allowed(); }), VXUSER_E_USER_DISABLED);
}

TEST_F(UserLifecycle, NextSkipsUsersThatFailToOpen) {
    VXLX_auth_data key = key_of(1);
    make_user(1, u"one", &key);
    make_user(2, u"two", &key);
    make_user(3, u"three", &key);
    user_.close();
    std::ofstream(object_dir(2) / "ATTRIBS.DAT", std::ios::binary | std::ios::trunc) << "damaged";

    std::vector<DWORD> seen;
    // TRUE starts the walk and FALSE goes on from the current user. User 2 fails to open and is
    // passed over, so the ids are 1 and 3.
    for (BOOL more = user_.next(TRUE); more; more = user_.next(FALSE)) seen.push_back(user_.get_id());
    EXPECT_EQ(seen, (std::vector<DWORD>{1, 3}));
    EXPECT_EQ(user_.get_id(), 3u);  // the end leaves the last user open
}

TEST_F(UserLifecycle, CreateFailingAfterTheObjectExistsLeavesNoObject) {
    VXLX_auth_data key = key_of(1);
    // The failing crypt call stops create after the object has been made, so create has to remove
    // the directory and drop the key before the error reaches the caller.
    host_.fail_crypt = true;
    EXPECT_EQ(outcome([&] { make_user(7, u"Carol", &key); }), 0xE00A0001u);
    EXPECT_FALSE(std::filesystem::exists(object_dir(7)));
    EXPECT_EQ(user_.get_id(), 0u);
    EXPECT_EQ(user_.get_key_record()->get_length(), 0u);

    host_.fail_crypt = false;
    make_user(8, u"Dave", &key);
    // Names are compared without case, so DAVE clashes with Dave, and the refused create leaves no
    // directory for id 9.
    EXPECT_EQ(outcome([&] { make_user(9, u"DAVE", &key); }), VXDS_E_NAME_USED);
    EXPECT_FALSE(std::filesystem::exists(object_dir(9)));
}

TEST_F(UserLifecycle, CreateWithoutKeyStoresPlainAndStaysLocked) {
    make_user(4, u"Plain", nullptr);
    EXPECT_EQ(outcome([&] { return user_.get_config_item(3); }), VXUSER_E_USER_LOCKED);
    EXPECT_EQ(user_.get_plain_value(), 0u);
    EXPECT_EQ(user_.get_algorithm_id(), algorithm);
    // Written plain and without the magic: opening it under any key is refused.
    VXLX_auth_data key = key_of(1);
    user_.open(4);
    EXPECT_EQ(outcome([&] { user_.unlock(&key); }), VXUSER_E_WRONG_KEY);
}

TEST_F(UserLifecycle, UnlocksWithTheAuthenticationData) {
    VXLX_auth_data key = key_of(1);
    VXLX_auth_data wrapping = key_of(9);
    make_user(5, u"Alice", &key);

    auto wrapped = [&](std::uint32_t length) {
        // A copy is encrypted, so the key itself stays usable; the length is part of the encrypted
        // bytes and can be judged only after decryption.
        VXLX_auth_record record = *key.get_record();
        record.length = length;
        host_.crypt_with_key(algorithm, VXALG_MODE_ENCRYPT, 0, &wrapping, &record, sizeof record);
        return record;
    };
    VXLX_auth_record good = wrapped(32);
    user_.set_auth_data(reinterpret_cast<const BYTE*>(&good));
    // make_user leaves the user unlocked, so it is opened again to prove that the authentication
    // data does the unlocking.
    user_.open(5);
    user_.unlock_with_auth_data(&wrapping);
    EXPECT_EQ(user_.get_config_item(2), 64u);

    // A length of 129 is one more than the 128 data bytes of a record, so the decrypted record is
    // refused, the user stays locked and the key is dropped.
    VXLX_auth_record bad = wrapped(129);
    user_.set_auth_data(reinterpret_cast<const BYTE*>(&bad));
    user_.open(5);
    EXPECT_EQ(outcome([&] { user_.unlock_with_auth_data(&wrapping); }), VXLX_ERROR_AUTH_RECORD_LENGTH);
    EXPECT_EQ(outcome([&] { return user_.get_config_item(2); }), VXUSER_E_USER_LOCKED);
    EXPECT_EQ(user_.get_key_record()->get_length(), 0u);
}

TEST_F(UserLifecycle, KeyRecordsRoundTripEncryptedAndReportAbsence) {
    VXLX_auth_data key = key_of(1);
    make_user(5, u"Alice", &key);
    EXPECT_EQ(outcome([&] { user_.read_user_key_record_into_own(); }), VXUSER_E_NO_USER_KEY_RECORD);
    VXLX_auth_data out;
    EXPECT_EQ(outcome([&] { user_.get_user_disk_key(&out); }), VXUSER_E_NO_DISK_KEY);

    VXLX_auth_data disk = key_of(40);
    disk.set_tag(VXLX_AUTH_TAG_TOKEN);
    user_.set_user_key_record(&disk, FALSE);
    user_.set_user_disk_key(&disk, FALSE);
    const Bytes file = attribs(5);
    EXPECT_EQ(std::search(file.begin(), file.end(), disk.get_data(), disk.get_data() + 32),
              file.end());  // stored encrypted

    user_.open(5);
    user_.unlock(&key);
    VXLX_auth_data* own = user_.read_user_key_record_into_own();
    // The full 128-byte data area comes back, though key_of set 32 bytes; the disk key below is
    // compared as a whole record, so its length and tag count too.
    EXPECT_EQ(own->get_length(), 128u);
    EXPECT_EQ(std::memcmp(own->get_data(), disk.get_data(), 128), 0);
    user_.get_user_disk_key(&out);
    EXPECT_EQ(std::memcmp(out.get_record(), disk.get_record(), sizeof(VXLX_auth_record)), 0);

    // The pointer still refers to the user's own key record after close, so the wipe can be seen
    // through it.
    user_.close();
    EXPECT_EQ(own->get_length(), 0u);  // the own copy is wiped on close
    EXPECT_EQ(own->get_data()[0], 0);
}

TEST_F(UserLifecycle, EventsCarryTheOpenUser) {
    VXLX_auth_data key = key_of(1);
    make_user(5, u"Alice", &key);
    user_.report_event(0x21, 7);
    // Events take the user id at the time of the call: 5 while open, 0 after closing.
    user_.close();
    user_.report_event(0x22, 8);
    const auto events = host_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].user_id, 5u);
    EXPECT_EQ(events[0].kind, 1u);
    EXPECT_EQ(events[1].code, 0x22u);
    EXPECT_EQ(events[1].user_id, 0u);
}

}  // namespace
}  // namespace user_test
