// Datastore objects: lifecycle and its errors, names and NAME.DAT, the walk
// over object folders, and encrypted attributes through the host double,
// whose chaining three-pass crypt cannot be decrypted by prefix.

#include "datastore/datastore_test_store.h"

#include "vxlx/attribute_id.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/datastore_object.h"
#include "win32/file_syscalls_test_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace datastore_test;

constexpr DWORD test_class = 5;
// Lies in the range the base class encrypts, so reads and writes of it need a key.
constexpr DWORD secret_id = 0x81000001;

// Different seeds stand for different keys: the encryption test uses 3 for the right key and 4 for
// the wrong one.
VXLX_auth_data make_key(std::uint8_t seed) {
    VXLX_auth_data key;
    const Bytes bytes = pattern(32, seed);
    key.set_data(bytes.data(), 32);
    return key;
}

// Builds the expected bytes of a name file, low byte first: u"A" gives 41 00, then 00 00 for the
// NUL. Passing false leaves the NUL out.
Bytes name_file(std::u16string_view text, bool nul = true) {
    Bytes out;
    for (char16_t unit : text) {
        out.push_back(std::uint8_t(unit));
        out.push_back(std::uint8_t(unit >> 8));
    }
    if (nul) out.insert(out.end(), {0, 0});
    return out;
}

class DatastoreObjectTest : public ::testing::Test {
protected:
    // Gives the path relative to the store, with class and id as eight hex digits: id 3 is
    // "00000005/00000003".
    std::string object_folder(DWORD id) const {
        char text[32];
        std::snprintf(text, sizeof text, "%08x/%08x", test_class, id);
        return text;
    }

    // Declared before object_, so the store is built first and destroyed last, as the object's
    // reference to it requires.
    StoreFixture fixture_;
    VXLX_datastore_object object_{fixture_.store(), test_class};
};

// Follows one object through create, refused calls, read-only use and deletion. The steps build on
// each other, so their order matters.
TEST_F(DatastoreObjectTest, LifecycleAndItsErrors) {
    // Nothing has been created yet, so the class folder is absent as well; that also counts as not
    // found.
    EXPECT_EQ(code_of([&] { object_.open(3, false); }), VXDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(code_of([&] { object_.create(0, u"zero", true); }), VXDS_E_OBJECT_ID_ZERO);
    object_.create(3, u"Alice", true);
    EXPECT_EQ(file_bytes(fixture_.path(object_folder(3) + "/NAME.DAT")), name_file(u"Alice"));
    // A new object has no attributes, so its file holds just the header.
    EXPECT_EQ(file_bytes(fixture_.path(object_folder(3) + "/ATTRIBS.DAT")), header_bytes());
    EXPECT_EQ(object_.get_id(), 3u);

    // Object 3 is still open from the create above. The refused call has already closed it, which
    // the next line checks.
    EXPECT_EQ(code_of([&] { object_.create(3, u"Other", true); }), VXDS_E_OBJECT_EXISTS);
    EXPECT_FALSE(object_.is_open());
    // Differs from "Alice" in case only. The name is checked before any folder is made, so id 4
    // stays free.
    EXPECT_EQ(code_of([&] { object_.create(4, u"ALICE", true); }), VXDS_E_NAME_USED);
    EXPECT_FALSE(object_.exists(4));
    // With the name check off, two objects may share a name.
    object_.create(4, u"ALICE", false);

    // Objects 3 and 4 both match, and the search reaches 3 first.
    EXPECT_EQ(object_.open_by_name(u"alice", false), 3u);
    WCHAR name[256];
    object_.get_name(name);
    EXPECT_EQ(std::u16string(name), u"Alice");
    // open_by_name was called with writable false, so the name, attribute and delete calls are
    // refused alike.
    EXPECT_EQ(code_of([&] { object_.set_name(u"x"); }), VXDS_E_OBJECT_READ_ONLY);
    EXPECT_EQ(code_of([&] { object_.set_attribute_u32(1, 1); }), VXDS_E_OBJECT_READ_ONLY);
    EXPECT_EQ(code_of([&] { object_.delete_object(); }), VXDS_E_OBJECT_READ_ONLY);
    EXPECT_EQ(code_of([&] { object_.open_by_name(u"nobody", false); }), VXDS_E_OBJECT_NOT_FOUND);

    object_.open(3, true);
    object_.delete_object();
    EXPECT_FALSE(object_.is_open());
    EXPECT_FALSE(std::filesystem::exists(fixture_.path(object_folder(3))));
    // With object 3 gone, the same lookup now reaches object 4.
    EXPECT_EQ(object_.find_by_name(u"Alice"), 4u);
    // Deleting closed the object, so the calls from here on report that nothing is open;
    // delete_object does so before it considers write access.
    EXPECT_EQ(code_of([&] { object_.get_id(); }), VXDS_E_NO_OBJECT);
    EXPECT_EQ(code_of([&] { object_.delete_object(); }), VXDS_E_NO_OBJECT);
    EXPECT_EQ(code_of([&] { object_.get_name(name); }), VXDS_E_NO_OBJECT);
    EXPECT_EQ(code_of([&] { object_.has_attribute(1); }), VXDS_E_NO_OBJECT);
    EXPECT_EQ(code_of([&] { object_.list_attributes(nullptr, 0); }), VXDS_E_NO_OBJECT);
    EXPECT_EQ(code_of([&] { object_.set_encryption(false); }), VXDS_E_NO_OBJECT);
}

TEST_F(DatastoreObjectTest, NarrowFormsConvertThroughTheHost) {
    // The host double turns the narrow byte FC into the unit U+00FC, as the expected file bytes
    // show.
    object_.create_a(6, "M\xfcller", true);
    EXPECT_EQ(file_bytes(fixture_.path(object_folder(6) + "/NAME.DAT")), name_file(u"M\u00fcller"));
    char name[256];
    object_.get_name_a(name);
    EXPECT_STREQ(name, "M\xfcller");
    EXPECT_TRUE(object_.exists_by_name_a("m\xfcLLER"));
    EXPECT_EQ(object_.open_by_name_a("M\xfcller", true), 6u);
    // 256 chars are one more than a name may have, so the call is refused before conversion and
    // the stored name survives, as the walk below confirms.
    EXPECT_EQ(code_of([&] { object_.set_name_a(std::string(256, 'n').c_str()); }),
              VXDS_E_NAME_WRITE);
    // The walk works while an object is open and reads the name from the file, not from the open
    // object.
    EXPECT_EQ(object_.next_object_a(true, name), 6u);
    EXPECT_STREQ(name, "M\xfcller");
}

// A name that NAME.DAT cannot give back whole is refused before writing.
TEST_F(DatastoreObjectTest, NamesOf255And256Units) {
    // 255 units and the NUL fill the 512 bytes that are read back; one unit more would not fit.
    const std::u16string longest(255, u'n'), too_long(256, u'n');
    object_.create(1, longest.c_str(), true);
    WCHAR name[256];
    object_.get_name(name);
    EXPECT_EQ(std::u16string(name), longest);
    EXPECT_TRUE(object_.exists_by_name(longest.c_str()));

    // The length is tested before the file is opened for writing, so NAME.DAT still holds the
    // longest name.
    EXPECT_EQ(code_of([&] { object_.set_name(too_long.c_str()); }), VXDS_E_NAME_WRITE);
    EXPECT_EQ(file_bytes(fixture_.path(object_folder(1) + "/NAME.DAT")), name_file(longest));
    // The name check passes, as nothing matches, so the folder and ATTRIBS.DAT are made before
    // set_name throws. The two checks after this show that create() removed them again and closed
    // the object.
    EXPECT_EQ(code_of([&] { object_.create(2, too_long.c_str(), true); }), VXDS_E_NAME_WRITE);
    EXPECT_FALSE(object_.exists(2));
    EXPECT_FALSE(object_.is_open());
}

TEST_F(DatastoreObjectTest, ReadingNameFiles) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::u16string expected;
    };
    // One byte is no whole unit, so the result is empty. The 700-byte file is read only up to 512
    // bytes, or 256 units, and the last of these becomes the NUL, leaving 255.
    const Case cases[] = {
        {"empty file", {}, u""},
        {"one byte", {'A'}, u""},
        {"with its NUL", name_file(u"Bob"), u"Bob"},
        {"without its NUL loses the last unit", name_file(u"Bob", false), u"Bo"},
        {"odd length rounds down", [] { Bytes b = name_file(u"Bob"); b.push_back('x'); return b; }(),
         u"Bob"},
        {"700 bytes give 255 units", name_file(std::u16string(350, u'q'), false),
         std::u16string(255, u'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(fixture_.path("NAME.DAT"), c.bytes);
        WCHAR name[256];
        // Takes a path and needs no open object, so the fixture's object stays closed here.
        object_.read_name_file(fixture_.wide("NAME.DAT").c_str(), name);
        EXPECT_EQ(std::u16string(name), c.expected);
    }
    // The buffer starts with an 'x' to show that reading an absent file clears it.
    WCHAR name[256] = {u'x', 0};
    object_.read_name_file(fixture_.wide("missing.dat").c_str(), name);
    EXPECT_EQ(name[0], 0);
}

TEST_F(DatastoreObjectTest, OnlyEightHexDigitFoldersAreObjects) {
    // The two ids cover a small value with leading zeros and one with the top bit set, so the
    // folder name has to be read as a full 32-bit number.
    object_.create(0x1a, u"first", true);
    object_.create(0xB0000000, u"second", true);
    // The walk and the lookup need the open store only, not an open object.
    object_.close();
    // In turn: seven digits, the id 0, a character that is not a hex digit, and nine digits.
    const char* strays[] = {"0000001", "00000000", "1234567z", "000000011"};
    for (const char* stray : strays) {
        // Each stray folder has a readable name file, so the lookup for "stray" further down would
        // find it if the folder were taken for an object.
        write_bytes(fixture_.path(std::string("00000005/") + stray + "/NAME.DAT"), name_file(u"stray"));
    }
    // The name has the right form, but this is a file and not a folder.
    write_bytes(fixture_.path("00000005/0000000c"), name_file(u"stray"));  // a file

    std::vector<std::pair<DWORD, std::u16string>> seen;
    WCHAR name[256];
    // The first call restarts and the later ones continue; 0 ends the loop, since no object can
    // have that id.
    for (DWORD id = object_.next_object(true, name); id != 0; id = object_.next_object(false, name)) {
        seen.emplace_back(id, name);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<DWORD, std::u16string>>{{0x1a, u"first"},
                                                                   {0xB0000000, u"second"}}));
    EXPECT_EQ(object_.next_object(false, nullptr), 0x1au);  // the walk starts over
    EXPECT_EQ(object_.find_by_name(u"stray"), 0u);
    EXPECT_EQ(object_.find_by_name(u"SECOND"), 0xB0000000u);
}

TEST_F(DatastoreObjectTest, PlainAttributes) {
    object_.create(1, u"plain", true);
    // An absent attribute is an error even when no bytes are asked for.
    EXPECT_EQ(code_of([&] { object_.read_attribute(9, nullptr, 0, false); }), VXDS_E_NO_ATTRIBUTE);
    object_.set_attribute_u32(9, 0x11223344);
    object_.write_attribute(0x1FFFFFFF, pattern(6).data(), 6);
    object_.write_attribute(8, nullptr, 0);  // deleting what is absent does nothing
    // A zero length means delete even with a non-null pointer, so no empty record is made, as the
    // size of 0 below confirms.
    object_.write_attribute(8, pattern(3).data(), 0);

    EXPECT_EQ(object_.get_attribute_u32(9), 0x11223344u);
    EXPECT_EQ(object_.get_attribute_size(0x1FFFFFFF), 6u);
    EXPECT_EQ(object_.get_attribute_size(8), 0u);
    // Six bytes are stored and the u32 read wants exactly four.
    EXPECT_EQ(code_of([&] { object_.get_attribute_u32(0x1FFFFFFF); }), VXDS_E_ATTR_SIZE);
    Bytes out(4, 0xEE);
    // Without exact, the first four of the six bytes are delivered and the rest is dropped.
    EXPECT_EQ(object_.read_attribute(0x1FFFFFFF, out.data(), 4, false), 4u);
    EXPECT_EQ(out, pattern(4));

    object_.write_attribute(9, nullptr, 0);
    EXPECT_FALSE(object_.has_attribute(9));
    DWORD ids[4] = {};
    // Attribute 9 was freed, but its record stays in the file and is still counted, hence two.
    EXPECT_EQ(object_.list_attributes(nullptr, 0), 2u);
    // A maximum of 1 stops the list after the first record, so the return value is 1 although two
    // exist.
    EXPECT_EQ(object_.list_attributes(ids, 1), 1u);
    EXPECT_EQ(ids[0], 0u);  // the freed record comes first
    // The freed four-byte record keeps its place ahead of the six-byte one.
    EXPECT_EQ(file_bytes(fixture_.path(object_folder(1) + "/ATTRIBS.DAT")),
              attribs_image({free_rec(4), used(0x1FFFFFFF, pattern(6))}));
}

TEST_F(DatastoreObjectTest, EncryptedAttributesUseTheObjectKey) {
    object_.create(1, u"secret", true);
    // No key is set yet, so the call throws before the file is touched. The size check below
    // confirms it: there is room for one record only.
    EXPECT_EQ(code_of([&] { object_.write_attribute(secret_id, pattern(40).data(), 40); }),
              VXDS_E_NO_KEY);
    VXLX_auth_data key = make_key(3);
    object_.set_key(HostDouble::default_algorithm_id, &key);

    const Bytes plain = pattern(40, 0x21);
    // A separate copy goes to the write, so any change to the caller's buffer shows against plain.
    Bytes caller = plain;
    object_.write_attribute(secret_id, caller.data(), 40);
    EXPECT_EQ(caller, plain);

    const Bytes stored = file_bytes(fixture_.path(object_folder(1) + "/ATTRIBS.DAT"));
    // 64 bytes in all, with the 40 data bytes last, starting at offset 24. ASSERT stops the test
    // here, as the iterators below would run past a shorter file.
    ASSERT_EQ(stored.size(), 12u + 12u + 40u);
    EXPECT_NE(Bytes(stored.begin() + 24, stored.end()), plain);

    Bytes whole(40);
    EXPECT_EQ(object_.read_attribute(secret_id, whole.data(), 40, true), 40u);
    EXPECT_EQ(whole, plain);
    // Ten bytes of a 40-byte record come out right only because the whole record is decrypted
    // before the copy.
    Bytes ten(10);
    EXPECT_EQ(object_.read_attribute(secret_id, ten.data(), 10, false), 10u);
    EXPECT_EQ(ten, Bytes(plain.begin(), plain.begin() + 10));

    // The returned true shows that encryption is on by default. With it off, the read below gives
    // the stored cipher bytes unchanged.
    EXPECT_TRUE(object_.set_encryption(false));
    EXPECT_EQ(object_.read_attribute(secret_id, whole.data(), 40, true), 40u);
    EXPECT_EQ(whole, Bytes(stored.begin() + 24, stored.end()));
    // Switched on again, or the next read would return stored bytes whatever the key.
    object_.set_encryption(true);

    // The wrong key gives different bytes and no error, so a caller cannot tell from the call
    // itself.
    VXLX_auth_data wrong = make_key(4);
    object_.set_key(HostDouble::default_algorithm_id, &wrong);
    object_.read_attribute(secret_id, whole.data(), 40, true);
    EXPECT_NE(whole, plain);

    object_.set_key(0, nullptr);
    EXPECT_EQ(code_of([&] { object_.read_attribute(secret_id, whole.data(), 40, true); }),
              VXDS_E_NO_KEY);
    // Deleting an encrypted attribute needs the key too. The record is still there afterwards, and
    // has_attribute finds it without a key.
    EXPECT_EQ(code_of([&] { object_.write_attribute(secret_id, nullptr, 0); }), VXDS_E_NO_KEY);
    EXPECT_TRUE(object_.has_attribute(secret_id));
}

TEST_F(DatastoreObjectTest, AFailedWriteLeavesTheCallersBytesPlain) {
    object_.create(1, u"secret", true);
    VXLX_auth_data key = make_key(5);
    object_.set_key(HostDouble::default_algorithm_id, &key);
    const Bytes plain = pattern(40, 0x33);
    Bytes caller = plain;
    {
        // Armed only after create() has done its own writes, so the first write it sees is the
        // attribute's. The block ends the fault before the comparison below.
        win32::FailNthCall fail(win32::FileFault::write, 1, ENOSPC);
        EXPECT_EQ(code_of([&] { object_.write_attribute(secret_id, caller.data(), 40); }),
                  VXDS_E_ATTR_FILE_WRITE);
    }
    EXPECT_EQ(caller, plain);
}

TEST_F(DatastoreObjectTest, ClassExemptions) {
    // is_encrypted_id depends on the id and the class alone, so neither object has to be opened.
    VXLX_datastore_object base(fixture_.store(), test_class);
    VXLX_user_datastore_object user(fixture_.store());
    EXPECT_EQ(user.object_class(), VXDS_CLASS_USER);
    // These ids are plain for users but encrypted for the base class, which shows that the
    // exemption comes from the user class. The last three are the first, a middle and the last id
    // of the user field range.
    const DWORD exempt[] = {VXDS_ATTR_AUTH_DATA,     VXDS_ATTR_PASSWORD_HISTORY,
                            VXDS_ATTR_SEALED_TIME,   VXDS_ATTR_SEALED_RECORD,
                            VXDS_ATTR_CHANGE_REQUIRED, 0x8C400025, 0x8C400030, 0x8C400038};
    for (DWORD id : exempt) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(user.is_encrypted_id(id));
        EXPECT_TRUE(base.is_encrypted_id(id));
    }
    // 0x20000000 is the first encrypted id. 0x8C400024 and 0x8C400039 lie just outside the user
    // field range, one on each side.
    const DWORD encrypted[] = {0x20000000, VXDS_ATTR_TOKEN_CONFIG, VXDS_ATTR_SECURED_VALUE,
                               0x8C400024, 0x8C400039, VXDS_ATTR_USER_KEY_RECORD};
    for (DWORD id : encrypted) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(user.is_encrypted_id(id));
    }
    // One below the threshold, so plain in both classes.
    EXPECT_FALSE(user.is_encrypted_id(0x1FFFFFFF));
    // Plain in the base class as well, which is why this id is not in the exempt list above, where
    // the base is expected to encrypt.
    EXPECT_FALSE(base.is_encrypted_id(VXDS_ATTR_PLAIN_VALUE));
}

}  // namespace
