// Enrolling, listing, editing and removing users through the client manager:
// a real datastore behind the recording disk manager and pipe, the fake
// token module, and the stored attributes read back without the manager.

#include "client_manager_users_test_fixture.h"

#include <fstream>
#include <functional>
#include <iterator>

#include "vxlx/datastore_user.h"
#include "vxlx/token.h"
#include "vxlx/user_list.h"
#include "win32/file_names.h"

using namespace users_test;

namespace {

// Drives the client manager through enrolment, listing, editing and removal, then checks the
// result in the store's files and attributes instead of relying on the manager's own answers. Most
// tests enrol with the fixture's add, provoke a change or a failure, and read the user back
// through open_raw or user_dir. Failures are compared by the code that thrown returns. The pipe
// tests run as a plain user and check what reaches the fake service, and that refused calls send
// nothing. Ids are predictable because each test starts with an empty store, so the first user
// gets 1.
constexpr char alice_sid[] = "S-1-5-21-1-2-3-1001";
constexpr char bob_sid[] = "S-1-5-21-1-2-3-1002";

// Binary mode keeps line ends as stored, so a comparison with \r\n text is exact. A file that
// cannot be opened gives an empty string, not an error.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the stored form of a text: low byte first, then a two-byte NUL. u"CORP" becomes 43 00 4F
// 00 52 00 50 00 00 00, ten bytes, so a missing terminator fails the comparison too.
Bytes text_bytes(std::u16string_view text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(std::uint8_t(unit & 0xFF));
        bytes.push_back(std::uint8_t(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

Bytes u32_bytes(DWORD value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// The length is halved, so an odd last byte is dropped, and stored NULs stay in the result.
// Callers therefore search it with find and do not compare it whole.
std::u16string list_text(const Bytes& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

}  // namespace

// ---- add_user, local

TEST_F(ClientManagerUsers, AddUserStoresKeysIdentityAndTheTokenProperties) {
    // The defaults of add matter below: domain CORP, display name "Display", an 8-byte blob and
    // seed 1. The last argument asks for TPM protection.
    const DWORD id = add(u"alice", alice_sid, 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(object_name(id), u"alice");

    const VXLX_sid sid(utf16(alice_sid).c_str());
    const Bytes sid_bytes(static_cast<const std::uint8_t*>(sid.get_sid()),
                          static_cast<const std::uint8_t*>(sid.get_sid()) + sid.get_sid_length());
    // The disk key as the disk manager hands it out: its bytes, nothing else.
    VXLX_auth_data handed_out;
    // The expected values are built by passing the fake's key through VXLX_auth_data, because the
    // user stores two forms of it: the whole 180-byte record and the 128 data bytes alone.
    handed_out.set_data(fakes_.disk.key.data(), DWORD(fakes_.disk.key.size()));
    const auto* record = reinterpret_cast<const std::uint8_t*>(handed_out.get_record());
    const Bytes disk_record(record, record + 180);
    const Bytes disk_bytes(handed_out.get_data(), handed_out.get_data() + 128);

    auto raw = open_raw(id, true);  // the user key comes from 0x80400008 and the disk key
    // The token's data writes stamp the token-data times (4 and 12) after
    // the record was stored as zeros; the state times stay zero.
    Bytes times = attribute(raw->object, VXDS_ATTR_TIME_RECORD);
    // The size must be settled before the fills, which write to bytes 4 to 7 and 12 to 15 and
    // would run past the end of a shorter record.
    ASSERT_EQ(times.size(), 24u);
    std::fill(times.begin() + 4, times.begin() + 8, 0);
    std::fill(times.begin() + 12, times.begin() + 16, 0);
    EXPECT_EQ(times, Bytes(24, 0));
    struct Row {
        const char* name;
        DWORD id;
        Bytes expected;
    };
    // These rows are read through the object keyed with the user's own key, so the two disk key
    // rows compare decrypted bytes. A row's name appears in the failure message through
    // SCOPED_TRACE.
    const Row rows[] = {
        {"disk key record under the user key", VXDS_ATTR_USER_DISK_KEY, disk_record},
        {"disk key bytes under the user key", VXDS_ATTR_USER_KEY_RECORD, disk_bytes},
        {"token type", VXDS_ATTR_TOKEN_TYPE, u32_bytes(VXTOK_TYPE_MULTI_FACTOR)},
        {"algorithm", VXDS_ATTR_ALGORITHM_ID, u32_bytes(algorithm)},
        {"no password change required", VXDS_ATTR_CHANGE_REQUIRED, u32_bytes(0)},
        {"plain value", VXDS_ATTR_PLAIN_VALUE, u32_bytes(0)},
        {"secured value", VXDS_ATTR_SECURED_VALUE, u32_bytes(0)},
        {"domain", VXDS_ATTR_USER_DOMAIN, text_bytes(u"CORP")},
        {"binary SID", VXDS_ATTR_USER_SID, sid_bytes},
        {"SID text", VXDS_ATTR_USER_SID_TEXT, text_bytes(utf16(alice_sid))},
        {"display name", VXDS_ATTR_USER_DISPLAY_NAME, text_bytes(u"Display")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(attribute(raw->object, row.id), row.expected);
    }
    raw.reset();
    // The identity attributes are plain: readable without any key.
    auto plain = open_raw(id, false);
    EXPECT_EQ(attribute(plain->object, VXDS_ATTR_USER_SID), sid_bytes);
    EXPECT_EQ(attribute(plain->object, VXDS_ATTR_USER_DOMAIN), text_bytes(u"CORP"));
    plain.reset();

    // The token took values 2|TPM under mask 0x10003 and kept the blob.
    const VXFAKE_token_data header = token_header(id);
    EXPECT_EQ(header.properties, VXTOK_PROP_CREDENTIAL_HELD | VXTOK_PROP_TPM_PROTECTION);
    EXPECT_EQ(header.payload_length, 8u);
    EXPECT_EQ(manager().get_user_token_state(id), 3u);
    vxlx::SecureBytes payload;
    manager().get_user_token_data(id, payload);
    // add makes the blob with seed + 100, so the default seed 1 gives pattern(8, 101): 101, 108
    // and so on up to 150.
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(8, 101));
}

// The 8 only repeats the default blob length so that the domain can be given. An empty domain must
// leave the attribute absent, not stored as an empty text.
TEST_F(ClientManagerUsers, AddUserWithoutTpmOrDomainStoresNeitherAndTakesTheNextId) {
    add(u"alice", alice_sid, 1);
    const DWORD id = add(u"bob", bob_sid, 0, 8, u"");
    EXPECT_EQ(id, 2u);
    auto raw = open_raw(id, false);
    EXPECT_FALSE(raw->object.has_attribute(VXDS_ATTR_USER_DOMAIN));
    EXPECT_EQ(token_header(id).properties, VXTOK_PROP_CREDENTIAL_HELD);
}

TEST_F(ClientManagerUsers, AddUserRefusesBadInputBeforeAnythingIsStored) {
    const VXLX_sid sid(utf16(alice_sid).c_str());
    // Both rows pass this same buffer. The second hands over only 16 of its 129 bytes, so its key
    // is acceptable and the name alone causes the refusal.
    const Bytes long_key = pattern(129, 3), blob = pattern(8, 4);
    const std::u16string long_name(256, u'n');
    struct Case {
        const char* name;
        const char16_t* logon_name;
        std::size_t key_length;
        DWORD code;
    };
    const Case cases[] = {
        {"credential key of 129 bytes", u"alice", 129, 0xE0100001},
        {"logon name of 256 units", long_name.c_str(), 16, 0xE0050038},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrown([&] {
                      manager().add_user(c.logon_name, u"", u"", sid, long_key.data(),
                                         DWORD(c.key_length), blob.data(), 8, 0);
                  }),
                  c.code);
        // The store has no users yet, so a user created by mistake would get id 1 and leave this
        // directory behind.
        EXPECT_FALSE(std::filesystem::exists(user_dir(1)));
    }
    EXPECT_EQ(thrown([&] {
                  manager().add_user(u"x", u"", u"", VXLX_sid(), long_key.data(), 16, nullptr,
                                     0, 0);
              }),
              VXLX_ERROR_INVALID_SID);
    EXPECT_FALSE(std::filesystem::exists(user_dir(1)));
}

TEST_F(ClientManagerUsers, AFailureAfterTheUserExistsRemovesItAndThrowsTheFirstCode) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        DWORD code;
    };
    // The row that removes the module comes first, before script has loaded it. From its first use
    // token_export holds the module until the fixture ends, so here the file is put back while the
    // fixture has no handle on it.
    const Case cases[] = {
        {"enrolment: no token module",
         [&] { std::filesystem::remove(installation_.root() / token_fake); }, 0xE0010040},
        {"token properties refused", [&] { script(VXTOK_CTL_SET_PROPERTIES, VXFAKE_ANSWER_FAIL,
                                                  0xE0010123); },
         0xE0010123},
        {"sealing the user key under the disk key",
         [&] { host_.fail_crypt_with_key = fakes_.disk.key; }, 0xE00A0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The code must be the one from the failing step, even though removing the half-made user
        // runs after it.
        EXPECT_EQ(thrown([&] { add(u"alice", alice_sid); }), c.code);
        EXPECT_FALSE(std::filesystem::exists(user_dir(1)));
        // Put the world back for the next row.
        // (Never copied over while loaded: the mapped image would change.)
        if (!std::filesystem::exists(installation_.root() / token_fake)) {
            installation_.add(token_fake);
        }
        script(VXTOK_CTL_SET_PROPERTIES, VXFAKE_ANSWER_NORMAL);
        // An empty key switches the failure off in UsersHost. Left set, it would make each later
        // crypt under the disk key throw.
        host_.fail_crypt_with_key.clear();
    }
    // The same name and SID are accepted with id 1, so the failed attempts left neither a name
    // that clashes nor a used-up id.
    EXPECT_EQ(add(u"alice", alice_sid), 1u);
}

TEST_F(ClientManagerUsers, AFailedTokenTypeSwitchPutsTheOldTypeAndDataBack) {
    const DWORD id = add(u"alice", alice_sid);
    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_datastore_user user(store);
    user.open(id);
    // The null buffer asks for the size alone; the second call then fills a buffer of exactly that
    // size.
    const DWORD size = user.get_token_data(VXTOK_TYPE_MULTI_FACTOR, nullptr, 0);
    Bytes before(size);
    user.get_token_data(VXTOK_TYPE_MULTI_FACTOR, before.data(), size);
    // With no data stored beforehand, the comparison at the end would hold even if nothing had
    // been put back.
    ASSERT_GT(size, 0u);

    // No module serves this type, so its enrolment fails.
    EXPECT_EQ(thrown([&] { manager().set_user_token_type(user, 0x01009001, 1); }), 0xE0010040u);
    EXPECT_EQ(user.get_token_type(), VXTOK_TYPE_MULTI_FACTOR);
    Bytes after(size);
    EXPECT_EQ(user.get_token_data(VXTOK_TYPE_MULTI_FACTOR, after.data(), size), size);
    EXPECT_EQ(after, before);
}

TEST_F(ClientManagerUsers, ATokenWithoutItsOwnDataLeavesTheUsersDataEmpty) {
    const DWORD id = add(u"alice", alice_sid);
    auto set_capabilities = token_export<VXFAKE_set_capabilities_fn>("VXFAKE_set_capabilities");
    ASSERT_NE(set_capabilities, nullptr);
    // The user is enrolled before the capability is taken away, so the switch below has to empty
    // data that exists. The setting reaches the manager because token_export keeps the module
    // loaded between the manager's own loads.
    set_capabilities(VXFAKE_DEFAULT_CAPABILITIES & ~VXTOK_CAP_OWN_DATA);
    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_datastore_user user(store);
    user.open(id);
    manager().set_user_token_type(user, VXTOK_TYPE_MULTI_FACTOR, 0);
    EXPECT_EQ(user.get_token_data(VXTOK_TYPE_MULTI_FACTOR, nullptr, 0), 0u);
    // The setting lives in the loaded module and not in the fixture, so it is put back by hand.
    set_capabilities(VXFAKE_DEFAULT_CAPABILITIES);
}

// The host returns a null token host while the module file is still in place. The code therefore
// differs from the 0xE0010040 of a missing module, and again no user may remain.
TEST_F(ClientManagerUsers, NoTokenHostRefusesTheEnrolment) {
    host_.no_token_host = true;
    EXPECT_EQ(thrown([&] { add(u"alice", alice_sid); }), 0xE0010046u);
    EXPECT_FALSE(std::filesystem::exists(user_dir(1)));
}

TEST_F(ClientManagerUsers, ASecondUserOfTheSameNameIsRefused) {
    add(u"", alice_sid);
    // The two calls differ only in their SID, so a different SID does not excuse a repeated name.
    // The refused user would have taken id 2.
    EXPECT_EQ(thrown([&] { add(u"", bob_sid); }), 0xE0050036u);
    EXPECT_FALSE(std::filesystem::exists(user_dir(2)));
}

// ---- the pending installation's extras

TEST_F(ClientManagerUsers, APendingInstallationNamesTheTokenAndListsTheUser) {
    // This must be set before add, because the boot file and the machine's list are written during
    // enrolment.
    fakes_.disk.partially_installed = true;
    const DWORD id = add(u"alice", alice_sid);
    const std::string ini = file_text(vxfs("Boot/BootCode.ini"));
    EXPECT_NE(ini.find("[TokenSelect]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Default=0x01008004"), std::string::npos) << ini;

    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_machine_object machine(store);
    machine.open_machine(false);
    const std::u16string list = list_text(attribute(machine, VXDS_ATTR_USER_LIST));
    // Type and id are written as eight hex digits, so id 1 reads 00000001, and the type matches
    // the Default value in the boot file. The text is searched for because the attribute may hold
    // more than this entry.
    EXPECT_NE(list.find(u"TokenType=01008004|UserId=00000001|UserName=alice"),
              std::u16string::npos);
    EXPECT_EQ(id, 1u);
}

// The fixture sets installed but leaves partially_installed alone, so an ordinary enrolment must
// create neither the file nor the attribute.
TEST_F(ClientManagerUsers, ACommittedInstallationWritesNeitherBootCodeNorList) {
    add(u"alice", alice_sid);
    EXPECT_FALSE(std::filesystem::exists(vxfs("Boot/BootCode.ini")));
    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_machine_object machine(store);
    machine.open_machine(false);
    EXPECT_FALSE(machine.has_attribute(VXDS_ATTR_USER_LIST));
}

TEST_F(ClientManagerUsers, AReadOnlyBootCodeIniIsTracedAndTheUserStillAdded) {
    fakes_.disk.partially_installed = true;
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the file becomes read-only.
        std::ofstream(vxfs("Boot/BootCode.ini")) << "[Boot]\r\nX=1\r\n";
    }
    // This is the same file as vxfs("Boot/BootCode.ini"), spelled as the wide backslash path that
    // the Win32 calls take.
    const std::u16string ini = machine_.wide("vxfs") + u"\\Boot\\BootCode.ini";
    ASSERT_TRUE(SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(add(u"alice", alice_sid), 1u);
    EXPECT_EQ(file_text(vxfs("Boot/BootCode.ini")), "[Boot]\r\nX=1\r\n");
    // Code 5 is Win32's access denied. The failed write shows up in the trace alone, while add
    // still returns the id.
    EXPECT_TRUE(traced("Error [00000005]"));
    SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The question belongs to the swallowed step: the user is enrolled by then,
// so an error here would report a failure for a user that stays.
TEST_F(ClientManagerUsers, AFailingPendingInstallationQueryIsTracedAndTheUserStillAdded) {
    fakes_.fail("disk.is_partially_installed", 0xE0020017);
    EXPECT_EQ(add(u"alice", alice_sid), 1u);
    EXPECT_TRUE(std::filesystem::exists(user_dir(1)));
    EXPECT_TRUE(traced("Error [e0020017]"));
    // Code 0 clears the scripted failure.
    fakes_.fail("disk.is_partially_installed", 0);
}

// ---- without local access: the pipe

class ClientManagerUsersOverPipe : public ClientManagerUsers {
protected:
    // A plain user; the fake disk manager would let it in, the group does not.
    win32::ScopedProcessIdentity user_{win32::Identity{1000, 1000, {}, 0}};
};

TEST_F(ClientManagerUsersOverPipe, AddUserSendsOnlyTheCallersOwnSid) {
    // user_ is a member of the derived class, so it is set after the base constructor has built
    // the store as an administrator. manager() creates the client on first use, which is here, and
    // so it sees the plain user.
    ASSERT_FALSE(manager().has_local_access());
    const Bytes key = pattern(16, 1);
    const VXLX_sid foreign(utf16(alice_sid).c_str());
    // A SID other than the caller's own is refused with access denied on the client side, before
    // the pipe is used.
    EXPECT_EQ(thrown([&] {
                  manager().add_user(u"alice", u"", u"", foreign, key.data(), 16, nullptr, 0, 0);
              }),
              5u);
    EXPECT_FALSE(fakes_.called("pipe.add_user"));

    VXLX_sid own;
    own.set_process_user_sid();
    fakes_.pipe.added_user_id = 7;
    // The 7 is the fake service's answer, which shows that the id comes back over the pipe and is
    // not chosen locally.
    EXPECT_EQ(manager().add_user(u"me", u"", u"", own, key.data(), 16, nullptr, 0, 0), 7u);
    EXPECT_EQ(fakes_.count("pipe.add_user"), 1u);
    EXPECT_EQ(fakes_.last_pipe_data, key);
    EXPECT_FALSE(fakes_.called("disk.open"));
}

TEST_F(ClientManagerUsersOverPipe, RemovalGoesToTheServiceOnlyWhenTheCallerAllowsIt) {
    // With allow_remote at 0, remove_user throws before it makes a pipe client; with 1 the same
    // call is forwarded.
    EXPECT_EQ(thrown([&] { manager().remove_user(3, 0); }), 0xE0050016u);
    EXPECT_FALSE(fakes_.called("pipe.remove_user"));
    manager().remove_user(3, 1);
    EXPECT_EQ(fakes_.last_removed_user, 3u);
}

TEST_F(ClientManagerUsersOverPipe, ListAndEditGoToTheService) {
    fakes_.pipe.users = {{4, u"carol", VXTOK_TYPE_MULTI_FACTOR}};
    VXLX_user_list list;
    manager().get_user_list(list);
    ASSERT_EQ(list.count_user_entries(), 1u);
    EXPECT_EQ(list.next_user_entry(nullptr)->get_entry_user_id(), 4u);
    VXLX_sid own;
    own.set_process_user_sid();
    // edit_user checks for local access first, so over the pipe it passes the SID on without
    // looking the user up in a list.
    manager().edit_user(own, u"N", nullptr, nullptr);
    EXPECT_EQ(fakes_.count("pipe.edit_user"), 1u);
    EXPECT_FALSE(fakes_.called("disk.open"));
}

// The user's record lies in the VXFS, closed to a plain user: token control
// without local access says an administrator is needed and reads nothing.
TEST_F(ClientManagerUsersOverPipe, access_TokenControlWithoutLocalAccessNeedsAnAdministrator) {
    DWORD id = 0;
    {
        win32::ScopedProcessIdentity admin(win32::Identity{0, 0, {}, 0});
        // A separate client is used for this enrolment. Calling manager() here would create the
        // shared one as an administrator, and the refusals below would no longer test a plain
        // user.
        VXLX_client_manager local(host_, host_, fakes_);
        const VXLX_sid sid(utf16(alice_sid).c_str());
        const Bytes key = pattern(16, 1);
        id = local.add_user(u"alice", u"", u"", sid, key.data(), 16, nullptr, 0, 0);
    }
    // Drops what the enrolment recorded, so the emptiness check below covers just the two refused
    // token calls.
    fakes_.calls.clear();
    EXPECT_EQ(thrown([&] { manager().get_user_token_state(id); }), 0xE0050016u);
    DWORD first = 0, second = 0;
    EXPECT_EQ(thrown([&] { manager().get_user_token_info(id, &first, &second); }), 0xE0050016u);
    EXPECT_TRUE(fakes_.seam_calls().empty());
    EXPECT_TRUE(fakes_.last_pipe_data.empty());
    EXPECT_EQ(thrown([&] {
                  Bytes data(16);
                  manager().crypt_with_disk_key(algorithm, 0, 0, data.data(), 16);
              }),
              0xE0050016u);
}

// ---- listing, editing and removing, local

TEST_F(ClientManagerUsers, TheListCarriesIdNameSidDomainAndType) {
    add(u"alice", alice_sid);
    add(u"bob", bob_sid, 0, 8, u"");
    VXLX_user_list list;
    manager().get_user_list(list);
    ASSERT_EQ(list.count_user_entries(), 2u);
    const VXLX_user_entry* alice = list.find_user_by_id(1);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(std::u16string(alice->get_entry_logon_name()), u"alice");
    EXPECT_EQ(std::u16string(alice->get_entry_domain()), u"CORP");
    EXPECT_EQ(alice->get_entry_token_type(), VXTOK_TYPE_MULTI_FACTOR);
    EXPECT_EQ(list.find_user_by_sid(VXLX_sid(utf16(bob_sid).c_str()))->get_entry_user_id(), 2u);
    // Bob has no domain attribute, so add_entry passes a null domain, and the entry must still
    // hand back an empty text.
    EXPECT_EQ(std::u16string(list.find_user_by_id(2)->get_entry_domain()), u"");
}

TEST_F(ClientManagerUsers, AStoredDomainWithoutItsNulIsReadTerminated) {
    const DWORD id = add(u"alice", alice_sid);
    {
        VXLX_datastore store(host_);
        store.open(store_folder().c_str(), false);
        VXLX_user_datastore_object object(store);
        object.open(id, true);
        // 300 units are 600 bytes, while the list reads at most 512, which is 256 units. The read
        // buffer has one unit more, so the text ends there and exactly 256 letters come back.
        const std::u16string no_nul(300, u'D');  // longer than the list reads, no NUL
        object.write_attribute(VXDS_ATTR_USER_DOMAIN, no_nul.data(), DWORD(no_nul.size() * 2));
    }
    VXLX_user_list list;
    manager().get_user_list(list);
    EXPECT_EQ(std::u16string(list.find_user_by_id(id)->get_entry_domain()),
              std::u16string(256, u'D'));
}

TEST_F(ClientManagerUsers, EditUserNamesTheObjectDomainBackslashName) {
    const DWORD id = add(u"alice", alice_sid);
    const VXLX_sid sid(utf16(alice_sid).c_str());
    struct Case {
        const char* name;
        const char16_t *new_name, *display, *domain;
        std::u16string object_name;
    };
    // The rows build on each other and must keep their order. The first stores domain D, the
    // second passes none and so reads D back to form D\M, and the third leaves that name alone.
    // With the second row first, the name would be CORP\M.
    const Case cases[] = {
        {"name and domain", u"N", nullptr, u"D", u"D\\N"},
        {"name only: the stored domain", u"M", nullptr, nullptr, u"D\\M"},
        {"no name: unchanged", nullptr, u"Shown", nullptr, u"D\\M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager().edit_user(sid, c.new_name, c.display, c.domain);
        EXPECT_EQ(object_name(id), c.object_name);
    }
    auto raw = open_raw(id, false);
    EXPECT_EQ(attribute(raw->object, VXDS_ATTR_USER_DOMAIN), text_bytes(u"D"));
    EXPECT_EQ(attribute(raw->object, VXDS_ATTR_USER_DISPLAY_NAME), text_bytes(u"Shown"));
}

// Enrolment stores the bare name "alice", but a rename always puts a domain in front. With none
// given it takes the stored CORP.
TEST_F(ClientManagerUsers, EditUserWithAStoredDomainAndNoNewOne) {
    const DWORD id = add(u"alice", alice_sid);
    manager().edit_user(VXLX_sid(utf16(alice_sid).c_str()), u"N", nullptr, nullptr);
    EXPECT_EQ(object_name(id), u"CORP\\N");
}

TEST_F(ClientManagerUsers, EditUserRefusalsChangeNothing) {
    const DWORD id = add(u"alice", alice_sid);
    const std::u16string long_name(300, u'n');
    // Bob was never enrolled, so the lookup by SID fails before the store is opened for the
    // change.
    EXPECT_EQ(thrown([&] {
                  manager().edit_user(VXLX_sid(utf16(bob_sid).c_str()), u"N", u"X", u"D");
              }),
              0xE0800009u);
    // NEW, the backslash and 300 letters make 304 units, too long for a name. edit_user builds the
    // name before it writes the domain or display name, so the refusal leaves all three as they
    // were.
    EXPECT_EQ(thrown([&] {
                  manager().edit_user(VXLX_sid(utf16(alice_sid).c_str()), long_name.c_str(),
                                      u"X", u"NEW");
              }),
              0xE0050038u);
    EXPECT_EQ(object_name(id), u"alice");
    auto raw = open_raw(id, false);
    EXPECT_EQ(attribute(raw->object, VXDS_ATTR_USER_DOMAIN), text_bytes(u"CORP"));
    EXPECT_EQ(attribute(raw->object, VXDS_ATTR_USER_DISPLAY_NAME), text_bytes(u"Display"));
}

// The pending installation is needed for the machine's list to exist at all. remove_user deletes
// just the user object, and get_user_list walks those objects, so it reports nobody while the
// machine attribute still names alice.
TEST_F(ClientManagerUsers, RemoveUserDeletesTheObjectAndLeavesTheMachineList) {
    fakes_.disk.partially_installed = true;
    const DWORD id = add(u"alice", alice_sid);
    manager().remove_user(id, 0);
    EXPECT_FALSE(std::filesystem::exists(user_dir(id)));
    VXLX_user_list list;
    manager().get_user_list(list);
    EXPECT_EQ(list.count_user_entries(), 0u);

    VXLX_datastore store(host_);
    store.open(store_folder().c_str(), false);
    VXLX_machine_object machine(store);
    machine.open_machine(false);
    EXPECT_NE(list_text(attribute(machine, VXDS_ATTR_USER_LIST)).find(u"UserName=alice"),
              std::u16string::npos);
}

// No user is enrolled here, because the key comes from the disk manager and not from a user's
// record.
TEST_F(ClientManagerUsers, CryptWithDiskKeyRoundTrips) {
    const Bytes plain = pattern(180, 9);
    Bytes data = plain;
    manager().crypt_with_disk_key(algorithm, 1, 0, data.data(), DWORD(data.size()));
    EXPECT_NE(data, plain);
    manager().crypt_with_disk_key(algorithm, 0, 0, data.data(), DWORD(data.size()));
    EXPECT_EQ(data, plain);
}
