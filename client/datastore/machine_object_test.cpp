// The machine object: the record's two copies with magic and CRC, which copy
// a reader gets, the user list newest first (also over damaged lists), and
// the database authentication data sealed under the caller's key.

#include "datastore/datastore_test_store.h"

#include "datastore/user_list_entries.h"
#include "vxlx/alg.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/machine_object.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

using namespace datastore_test;

constexpr DWORD algorithm = HostDouble::default_algorithm_id;

// Sets exactly 32 bytes, the length that the database authentication test compares when it opens
// the sealed key again.
VXLX_auth_data make_key(std::uint8_t seed) {
    VXLX_auth_data key;
    const Bytes bytes = pattern(32, seed);
    key.set_data(bytes.data(), 32);
    return key;
}

// Magic and CRC are left zero, so a record from here is not yet valid: create_machine fills them
// in, or a test sets them by hand.
VXLX_machine_record sample_record(std::uint8_t seed) {
    VXLX_machine_record record{};
    // Every byte between the magic and the CRC, whatever the fields are.
    constexpr std::size_t first = sizeof record.magic;
    const Bytes fields = pattern(offsetof(VXLX_machine_record, crc) - first, seed);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record) + first, fields.data(), fields.size());
    // Set after the copy, so the pattern can't overwrite the letter wherever the table lies in the
    // record.
    record.crypt_table[0].drive_letter = 'C';
    return record;
}

// The CRC a reader expects, computed here with zlib itself.
std::uint32_t expected_crc(VXLX_machine_record record) {
    // The CRC covers the whole record, including the bytes behind the CRC field, with that field
    // taken as zero. `record` is a by-value copy, so the caller's CRC stays as it was.
    record.crc = 0;
    return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(&record), sizeof record));
}

// Compares raw bytes, so a difference in a field no test names still counts.
bool same(const VXLX_machine_record& a, const VXLX_machine_record& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class MachineObjectTest : public ::testing::Test {
protected:
    MachineObjectTest() {
        record_ = sample_record(1);
        // create_machine writes the magic and CRC back into record_, so from here on record_ is
        // the image a reader should return. It also leaves the key set on the object, which is why
        // tests that want the plain copy drop it first.
        machine_.create_machine(u"PC-1", record_, algorithm, &key_);
    }

    StoreFixture fixture_;
    // Built from fixture_.store(), so fixture_ has to be declared before it.
    VXLX_machine_object machine_{fixture_.store()};
    VXLX_auth_data key_ = make_key(7);
    VXLX_machine_record record_{};
};

TEST_F(MachineObjectTest, CreateWritesBothCopiesWithMagicAndCrc) {
    EXPECT_EQ(record_.magic, VXLX_RECORD_MAGIC);
    EXPECT_EQ(record_.crc, expected_crc(record_));
    EXPECT_EQ(machine_.get_attribute_u32(VXDS_ATTR_ALGORITHM_ID), algorithm);

    VXLX_machine_record plain{};
    machine_.read_attribute(VXDS_ATTR_MACHINE_RECORD, &plain, sizeof plain, true);
    EXPECT_TRUE(same(plain, record_));
    // With encryption off the read gives the bytes as stored. They must differ from record_, or
    // the second copy would have been written in the clear.
    machine_.set_encryption(false);
    VXLX_machine_record raw{};
    machine_.read_attribute(VXDS_ATTR_MACHINE_RECORD_ENCRYPTED, &raw, sizeof raw, true);
    EXPECT_FALSE(same(raw, record_));

    VXLX_machine_object other(fixture_.store());
    // Only the case of the name differs from "PC-1", so object names must be matched without
    // regard to case.
    EXPECT_EQ(code_of([&] { other.create_machine(u"pc-1", record_, algorithm, &key_); }),
              VXDS_E_OBJECT_EXISTS);
}

TEST_F(MachineObjectTest, ReadersTakeTheEncryptedCopyOnlyWithAKey) {
    // Give the plain copy other, valid contents to tell the copies apart.
    VXLX_machine_record other = sample_record(2);
    // The magic goes in before the CRC is computed, because the CRC covers it.
    other.magic = VXLX_RECORD_MAGIC;
    other.crc = expected_crc(other);
    machine_.write_attribute(VXDS_ATTR_MACHINE_RECORD, &other, sizeof other);

    machine_.open_machine(false);
    machine_.set_key(algorithm, nullptr);  // a key outlives close; drop it to read plain
    VXLX_machine_record out{};
    machine_.read_machine_record(out);
    EXPECT_TRUE(same(out, other));

    // Setting the key is enough to switch readers to the encrypted copy, which still holds
    // record_; the object isn't opened again.
    machine_.set_machine_key(&key_);
    machine_.read_machine_record(out);
    EXPECT_TRUE(same(out, record_));

    // The key is present here, so the refusal can only come from opening with false.
    EXPECT_EQ(code_of([&] { machine_.write_machine_record(out); }), VXDS_E_OBJECT_READ_ONLY);
    machine_.open_machine(true);
    // Now the object is writable and the missing key is the one reason left to refuse the write.
    machine_.set_key(algorithm, nullptr);
    EXPECT_EQ(code_of([&] { machine_.write_machine_record(out); }), VXDS_E_NO_KEY);
}

TEST_F(MachineObjectTest, AWrongMagicOrCrcIsRefused) {
    struct Case {
        const char* name;
        std::size_t offset;
    };
    // One offset for each region: the magic at the start, a field before the CRC, the CRC itself,
    // and the crypt table behind it, which the CRC must cover too.
    const Case cases[] = {{"magic", 0}, {"a field", 900}, {"the crc", 1713}, {"crypt table", 1845}};
    // Without a key the reader takes the plain copy, the one damaged below.
    machine_.set_key(algorithm, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the good record, so damage doesn't add up.
        VXLX_machine_record damaged = record_;
        // XOR flips one bit and so changes the byte whatever its value was.
        reinterpret_cast<std::uint8_t*>(&damaged)[c.offset] ^= 0x10;
        machine_.write_attribute(VXDS_ATTR_MACHINE_RECORD, &damaged, sizeof damaged);
        // Filled with unrelated contents, so that a failed read which touches its output shows up.
        VXLX_machine_record out = sample_record(9);
        const VXLX_machine_record before = out;
        EXPECT_EQ(code_of([&] { machine_.read_machine_record(out); }), VXDS_E_MACHINE_RECORD);
        EXPECT_TRUE(same(out, before));
    }
}

std::u16string list_of(VXLX_machine_object& machine) {
    // The attribute size is in bytes and a unit takes two. The terminators stay in the result, so
    // callers can compare them as well.
    std::u16string units(machine.get_attribute_size(VXDS_ATTR_USER_LIST) / 2, u'?');
    machine.read_attribute(VXDS_ATTR_USER_LIST, units.data(), DWORD(units.size() * 2), true);
    return units;
}

TEST_F(MachineObjectTest, UserListKeepsTheNewestEntryPerTokenType) {
    machine_.add_to_user_list(1, 5, u"ann");
    machine_.add_to_user_list(0x2A, 6, u"bob");
    // Type 1 is already there for ann, so her entry goes and cy's is put in front of bob's. The
    // ids come out as eight lower-case digits, 0x2A as 0000002a.
    machine_.add_to_user_list(1, 0xABCDEF01, u"cy");
    const std::u16string nul(1, u'\0');
    // Each entry ends with a NUL, and one more NUL ends the list.
    EXPECT_EQ(list_of(machine_), u"TokenType=00000001|UserId=abcdef01|UserName=cy" + nul +
                                     u"TokenType=0000002a|UserId=00000006|UserName=bob" + nul +
                                     nul);
}

TEST(MachineUserList, DamagedStoredListsAreReadWithinBounds) {
    struct Case {
        const char* name;
        std::u16string stored;
        bool odd_byte;
        std::u16string kept;
    };
    const std::u16string entry = u"TokenType=00000002|UserId=00000009|UserName=old";
    // Each case adds type 3, so a stored entry that parses as type 3 is dropped and anything else
    // is kept as it stands. In "no final NUL" the last unit gives way to the terminator, which is
    // why the "!" is lost.
    const Case cases[] = {
        {"empty", u"", false, u""},
        {"well formed", entry + u'\0' + u'\0', false, entry + u'\0'},
        {"same type dropped", std::u16string(u"tokentype=3|UserId=1|UserName=x") + u'\0' + u'\0',
         false, u""},
        {"no final NUL", entry + u"!", false, entry + u'\0'},
        {"odd length", entry + u'\0' + u'\0', true, entry + u'\0'},
        {"hex ends at the first other character", std::u16string(u"TokenType=3UserId=9") + u'\0',
         false, u""},
        {"no bars", std::u16string(u"UserId=00000003") + u'\0', false,
         u"UserId=00000003" + std::u16string(1, u'\0')},
        {"no hex", std::u16string(u"TokenType=zz|UserName=q") + u'\0', false,
         u"TokenType=zz|UserName=q" + std::u16string(1, u'\0')},
        {"no fields", std::u16string(u"garbage") + u'\0', false, u"garbage" + std::u16string(1, u'\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stored(c.stored.size() * 2);
        if (!stored.empty()) std::memcpy(stored.data(), c.stored.data(), stored.size());
        // Half a unit at the end, which must be ignored.
        if (c.odd_byte) stored.push_back('Z');
        const std::u16string list =
            datastore::add_user_list_entry(stored.data(), stored.size(), 3, 4, u"new");
        const std::u16string head = u"TokenType=00000003|UserId=00000004|UserName=new";
        // `kept` brings its own terminators; when it is empty the list is the new entry and two
        // NULs.
        EXPECT_EQ(list, head + u'\0' + c.kept + u'\0');
    }
}

TEST_F(MachineObjectTest, DatabaseAuthDataIsTheKeySealedUnderTheSource) {
    // Planted so the check below can show that storing the data also removes this attribute.
    machine_.set_attribute_u32(VXDS_ATTR_RETIRED_65, 1);
    VXLX_auth_data source = make_key(0x55);
    machine_.store_database_auth_data(&source);

    EXPECT_FALSE(machine_.has_attribute(VXDS_ATTR_RETIRED_65));
    VXLX_auth_record sealed{};
    machine_.read_attribute(VXDS_ATTR_AUTH_DATA, &sealed, sizeof sealed, true);
    // Decrypts in place with the source key, so from here on `sealed` holds plaintext.
    fixture_.host().crypt_with_key(algorithm, VXALG_MODE_DECRYPT, 0, &source, &sealed,
                                   sizeof sealed);
    VXLX_auth_data opened;
    opened.set_record(sealed);
    EXPECT_EQ(opened.get_length(), key_.get_length());
    EXPECT_EQ(std::memcmp(opened.get_data(), key_.get_data(), 32), 0);
    EXPECT_TRUE(opened.tag_matches("VaultrixDatabase"));
    // Looked at after decryption, so the nonzero bytes belong to the plaintext and don't come from
    // the cipher.
    EXPECT_NE(Bytes(sealed.leading, sealed.leading + 32), Bytes(32, 0));

    VXLX_auth_data empty;
    // An empty source stores nothing and deletes the data already there.
    machine_.store_database_auth_data(&empty);
    EXPECT_FALSE(machine_.has_attribute(VXDS_ATTR_AUTH_DATA));
    machine_.set_key(algorithm, nullptr);
    EXPECT_EQ(code_of([&] { machine_.store_database_auth_data(&source); }), VXDS_E_DATABASE_NO_KEY);
}

TEST_F(MachineObjectTest, PlainValueAndExemptions) {
    machine_.set_machine_value_4c00006(0x77);
    EXPECT_EQ(machine_.get_attribute_u32(VXDS_ATTR_PLAIN_VALUE), 0x77u);
    // Exempt from the machine key, since this record is sealed under the caller's key instead.
    EXPECT_FALSE(machine_.is_encrypted_id(VXDS_ATTR_AUTH_DATA));
    EXPECT_TRUE(machine_.is_encrypted_id(VXDS_ATTR_PASSWORD_HISTORY));
    EXPECT_TRUE(machine_.is_encrypted_id(VXDS_ATTR_MACHINE_RECORD_ENCRYPTED));
}

}  // namespace
