// The client manager's own operations over the recording seams: who gets
// local access, the machine id in the registry, the default records and the
// Locale.ini settings, on a throw-away machine and temporary folders.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/call_outcome.h"
#include "support/client_manager_fakes.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "vxlx/client_manager_records.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_object.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"
#include "win32/file_names.h"
#include "win32/registry.h"

namespace {

// The access tests tell the two apart by uid: 0 counts as an administrator, 1000 as an ordinary
// user.
const win32::Identity kAdmin{0, 0, {}, 0};
const win32::Identity kUser{1000, 1000, {}, 0};

// Binary mode keeps the CR LF pairs the locale tests look for. A file that cannot be opened reads
// as an empty string, so a missing file and an empty one look the same here.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the missing parent folders first, since an output stream creates only the file. The stream
// is a temporary, so the text is flushed and the file closed before this returns.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for a scope (and tzset for TZ).
class ScopedEnv {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; the callers
    // pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because setenv may overwrite the storage getenv points to. The
        // flag tells a variable that was set but empty from one that was not set, which the
        // destructor must remove again.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        setenv(name, value, 1);
        tzset();
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
        // Without this the C library could go on using the scoped time zone after the variable
        // itself has been put back.
        tzset();
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

class ClientManagerFixture : public ::testing::Test {
protected:
    ClientManagerFixture() {
        std::filesystem::create_directories(machine_.path("vxfs"));
        std::filesystem::create_directories(machine_.path("inst"));
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
    }

    // The managers made here share the fixture's host and fakes, so traces and recorded calls add
    // up across them until a test clears or skips them.
    VXLX_client_manager make_manager() { return {host_, host_, fakes_}; }

    // Takes the type and the byte count as they are, so a test can store a value of the wrong type
    // or without a terminator. A failed ASSERT leaves only this helper; the calling test runs on.
    static void set_machine_guid(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        ASSERT_EQ(RegSetValueExW(key, u"MachineGuid", 0, type, static_cast<const BYTE*>(data),
                                 size),
                  0);
        RegCloseKey(key);
    }
    // Gives an empty string both when the key cannot be opened and when the value is missing: the
    // result of the query is ignored and the buffer starts zeroed.
    static std::u16string stored_machine_guid() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key) != 0) {
            return {};
        }
        WCHAR text[64] = {};
        // One character is held back from the size, so the last zero of the buffer survives and
        // ends the text even if the stored value has no NUL.
        DWORD size = sizeof text - sizeof(WCHAR), type = 0;
        RegQueryValueExW(key, u"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(text),
                         &size);
        RegCloseKey(key);
        return text;
    }

    // Must stay declared before the host, which is built from a path of this machine; members are
    // constructed in declaration order.
    TempMachine machine_;
    HostDouble host_{machine_.wide("inst")};
    ClientManagerFakes fakes_;
};

// ---- access

using ClientManagerAccess = ClientManagerFixture;

// Being an administrator is necessary but not enough. Of the probe errors tried, 0xE0020021 takes
// local access away, while 0xE0020017 leaves it in place.
TEST_F(ClientManagerAccess, AdministratorsWhomTheDriverAdmits) {
    struct Case {
        const char* name;
        win32::Identity identity;
        std::uint32_t probe_error;
        bool local;
    };
    const Case cases[] = {
        {"not an administrator", kUser, 0, false},
        {"administrator, driver answers", kAdmin, 0, true},
        {"administrator refused by the driver", kAdmin, 0xE0020021, false},
        {"administrator, another probe error", kAdmin, 0xE0020017, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the manager and so destroyed after it: the identity holds for the
        // manager's whole life and ends with this round of the loop.
        win32::ScopedProcessIdentity as(c.identity);
        // Fresh fakes for each case, hiding nothing from the last check: a probe recorded in an
        // earlier round would otherwise count for this one.
        ClientManagerFakes fakes;
        fakes.fail("disk.is_installed", c.probe_error);
        VXLX_client_manager manager(host_, host_, fakes);
        EXPECT_EQ(manager.has_local_access(), c.local);
        // Only an administrator is worth asking the driver about.
        EXPECT_EQ(fakes.called("disk.is_installed"), c.identity.uid == 0);
    }
}

TEST_F(ClientManagerAccess, WithoutItTheLocalOperationsTouchNothing) {
    win32::ScopedProcessIdentity as(kUser);
    VXLX_client_manager manager = make_manager();
    ASSERT_FALSE(manager.has_local_access());
    WCHAR root[VXLX_PATH_CHARS] = {u'x'};
    EXPECT_EQ(thrown([&] { manager.open_disk_manager(); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager.get_vxfs_root(root); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    EXPECT_EQ(thrown([&] { manager.store_machine_id(7, 0); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    // The call log is not cleared after construction, so this also shows that making the manager
    // as an ordinary user reached none of the recorded seams.
    EXPECT_TRUE(fakes_.calls.empty());
}

// With local access a foreign SID passes; without it only the SID of the process's own user does.
// add_user makes this check before it chooses between the local path and the pipe client.
TEST_F(ClientManagerAccess, SameUserCheck) {
    const VXLX_sid other(u"S-1-5-21-1-2-3-4242");
    {
        win32::ScopedProcessIdentity as(kAdmin);
        VXLX_client_manager local = make_manager();
        // A result of 0 from thrown means that nothing was thrown.
        EXPECT_EQ(thrown([&] { local.check_same_user(other); }), 0u);
    }
    win32::ScopedProcessIdentity as(kUser);
    VXLX_client_manager remote = make_manager();
    VXLX_sid own;
    own.set_process_user_sid();
    EXPECT_EQ(thrown([&] { remote.check_same_user(own); }), 0u);
    EXPECT_EQ(thrown([&] { remote.check_same_user(other); }), VXLX_ERROR_NOT_SAME_USER);
}

TEST_F(ClientManagerAccess, DiskManagerIsMadeOnceAndItsPendingInstallAbandonedAtTheEnd) {
    // The order matters to the trace check below: the first round leaves an error line in the
    // shared host, and the second must not take it for its own.
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own installation" : "another process's installation");
        fakes_ = {};
        // Resetting the fakes also wiped the root folder that the fixture's constructor had set,
        // so it is set again.
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
        // The host is not reset between rounds; this marks where the lines of the present round
        // begin.
        const std::size_t traced_before = host_.traces().size();
        {
            VXLX_client_manager manager = make_manager();
            // Drops whatever construction recorded, so the count below covers only the two root
            // queries.
            fakes_.calls.clear();
            WCHAR root[VXLX_PATH_CHARS] = {};
            manager.get_vxfs_root(root);
            manager.get_vxfs_root(root);
            EXPECT_EQ(std::u16string(root), machine_.wide("vxfs"));
            EXPECT_EQ(fakes_.count("make.disk_manager"), 1u);
            // The pending installation appears only now, after the queries, so it is the manager's
            // destructor at the closing brace that meets it, together with the failure set up for
            // the abandon.
            fakes_.disk.partially_installed = true;
            fakes_.disk.own_transaction = own;
            fakes_.fail("disk.abandon_install", 0xE0050003);
        }
        // The failed abandon is swallowed, but said; another's is left alone.
        EXPECT_EQ(fakes_.called("disk.abandon_install"), own);
        const auto lines = host_.traces();
        EXPECT_EQ(std::any_of(lines.begin() + traced_before, lines.end(),
                              [](const std::string& line) {
                                  return line.find("Error [e0050003]") != std::string::npos;
                              }),
                  own);
    }
}

TEST_F(ClientManagerAccess, AFailingDiskManagerIsTracedAndThrownAndNoneKept) {
    VXLX_client_manager manager = make_manager();
    host_.set_error_text(0xE0020001, u"no driver");
    // Fails a single time, so the later root query can succeed. That success shows that the failed
    // attempt left no broken disk manager behind and that the next use tries again.
    fakes_.fail_once("make.disk_manager", 0xE0020001);
    EXPECT_EQ(thrown([&] { manager.open_disk_manager(); }), 0xE0020001u);
    EXPECT_EQ(host_.traces().back(), "Error [e0020001]: no driver\n");
    WCHAR root[VXLX_PATH_CHARS] = {};
    EXPECT_EQ(thrown([&] { manager.get_vxfs_root(root); }), 0u);  // made anew
}

// ---- machine id

using ClientManagerMachineId = ClientManagerFixture;

TEST_F(ClientManagerMachineId, StoredGuidGivesItsChecksum) {
    const std::u16string guid = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
    // The size counts bytes and includes the NUL: 38 characters and the terminator make 39 * 2 =
    // 78.
    set_machine_guid(REG_SZ, guid.c_str(), DWORD((guid.size() + 1) * 2));
    // Reading an id that is already stored needs no local access, so both identities must get the
    // same text and checksum.
    for (const auto& identity : {kAdmin, kUser}) {
        win32::ScopedProcessIdentity as(identity);
        VXLX_client_manager manager = make_manager();
        WCHAR text[64] = {};
        // Characters take two bytes here, so 38 bytes are the first 19 characters: the checksum
        // covers {01234567-89AB-CDEF and nothing after it.
        EXPECT_EQ(manager.get_machine_id(text, 64), 0x75d2f41bu);  // first 38 bytes only
        EXPECT_EQ(std::u16string(text), guid);
    }
}

TEST_F(ClientManagerMachineId, BadStoredValuesAreCutNeverOverRead) {
    // Sixteen characters without a terminator, under another type, read into
    // ten: nine characters and the NUL; the checksum covers what was kept.
    const std::u16string raw = u"ABCDEFGHIJKLMNOP";
    // 16 characters give 32 bytes, passed without a terminator, so the reader has to end the text
    // itself.
    set_machine_guid(3 /* REG_BINARY */, raw.data(), DWORD(raw.size() * 2));
    VXLX_client_manager manager = make_manager();
    // The buffer is two characters longer than the capacity of 10 passed below. The exclamation
    // marks at index 10 and 11 are guards that a write past the capacity would change.
    WCHAR text[12] = {u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'!', u'!'};
    EXPECT_EQ(manager.get_machine_id(text, 10), 0x9202d520u);
    EXPECT_EQ(std::u16string(text), u"ABCDEFGHI");
    EXPECT_EQ(text[10], u'!');
}

// A buffer with no room for a single character reads nothing back, which
// must not pass for a missing value: the stored id would be replaced.
TEST_F(ClientManagerMachineId, ABufferWithoutRoomIsRefusedAndTheStoredGuidKept) {
    const std::u16string guid = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
    set_machine_guid(REG_SZ, guid.c_str(), DWORD((guid.size() + 1) * 2));
    VXLX_client_manager manager = make_manager();
    WCHAR text[2] = {u'x', u'!'};
    // A capacity of 1 holds only the NUL. The call must fail before it treats the id as missing,
    // or it would make a new GUID over the stored one.
    EXPECT_EQ(thrown([&] { manager.get_machine_id(text, 1); }), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(text[1], u'!');
    EXPECT_EQ(stored_machine_guid(), guid);
}

// No identity is set, so this relies on the default one having local access, which making and
// storing a new id requires.
TEST_F(ClientManagerMachineId, MissingGuidIsMadeOnceWithLocalAccess) {
    DWORD first = 0;
    std::u16string first_text;
    {
        VXLX_client_manager manager = make_manager();
        WCHAR text[64] = {};
        first = manager.get_machine_id(text, 64);
        first_text = text;
        // The second call must find the id that the first one stored; making another GUID would
        // change the checksum.
        EXPECT_EQ(manager.get_machine_id(text, 64), first);
    }
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    ASSERT_EQ(first_text.size(), 38u);
    EXPECT_EQ(first_text.front(), u'{');
    EXPECT_EQ(first_text.back(), u'}');
    for (char16_t c : first_text) EXPECT_FALSE(c >= u'a' && c <= u'z');
    EXPECT_EQ(stored_machine_guid(), first_text);
    // A new manager has no memory of the earlier one, so an equal checksum shows that the id came
    // from the registry.
    VXLX_client_manager later = make_manager();
    WCHAR text[64] = {};
    EXPECT_EQ(later.get_machine_id(text, 64), first);
}

TEST_F(ClientManagerMachineId, MissingGuidWithoutLocalAccessIsRefused) {
    win32::ScopedProcessIdentity as(kUser);
    VXLX_client_manager manager = make_manager();
    WCHAR text[64] = {u'x', u'y'};
    EXPECT_EQ(thrown([&] { manager.get_machine_id(text, 64); }), VXLX_ERROR_NO_LOCAL_ACCESS);
    // The buffer is emptied even though the call throws, so a caller who ignores the error does
    // not see its old contents as an id.
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(stored_machine_guid(), u"");
}

TEST_F(ClientManagerMachineId, ActivatedFlagIsADword) {
    VXLX_client_manager manager = make_manager();
    manager.set_activated_flag(1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key), 0);
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Activated", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size),
              0);
    RegCloseKey(key);
    // The type is checked apart from the value, because four raw bytes stored under another type
    // would read back as the same number.
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1u);
}

// ---- the machine record at the VXFS root

class ClientManagerMachineRecord : public ClientManagerFixture {
protected:
    std::u16string store_folder() const { return machine_.wide("vxfs") + u"\\DataStore"; }

    // A datastore whose record has `version`, opened with the key the fake
    // disk manager hands out.
    void seed(DWORD version) {
        // The same key seals the machine record and is handed out by the fake disk manager, so the
        // manager under test can open what is seeded here. Each call makes a new key and replaces
        // the former one in both places.
        host_.generate_key(HostDouble::default_algorithm_id, &key_);
        fakes_.disk.key.assign(key_.get_data(), key_.get_data() + key_.get_length());
        fakes_.disk.installed = true;
        VXLX_datastore store(host_);
        store.create(store_folder().c_str());
        VXLX_machine_object machine(store);
        VXLX_machine_record record{};
        record.version = version;
        // A recognisable id: the refusal test looks for 0x1111 to prove that the record was not
        // rewritten.
        record.mid = 0x1111;
        record.crypt_table[0] = {BYTE('C'), 2};
        machine.create_machine(u"PC", record, HostDouble::default_algorithm_id, &key_);
    }
    // Reads the record back through a datastore of its own, not through the manager. It uses the
    // fixture's copy of the key, so it still works after a test has emptied the fake disk's key.
    VXLX_machine_record stored() {
        VXLX_datastore store(host_);
        store.open(store_folder().c_str(), false);
        VXLX_machine_object machine(store);
        machine.open_machine(false);
        // The key has to be set before the record is read, since the record was created under it.
        machine.set_machine_key(&key_);
        VXLX_machine_record record{};
        machine.read_machine_record(record);
        return record;
    }

    VXLX_auth_data key_;
};

TEST_F(ClientManagerMachineRecord, StoreMachineIdKeepsTheRestOfTheRecord) {
    seed(VXLX_MACHINE_RECORD_VERSION);
    VXLX_client_manager manager = make_manager();
    // Only the two ids are passed in, so the manager must read the old record, change those fields
    // and write it back. The drive entry seeded earlier shows whether the rest survived.
    manager.store_machine_id(0xA1B2C3D4, 0x55);
    const VXLX_machine_record record = stored();
    EXPECT_EQ(record.mid, 0xA1B2C3D4u);
    EXPECT_EQ(record.dbid, 0x55u);
    EXPECT_EQ(record.crypt_table[0].drive_letter, 'C');
    EXPECT_EQ(DWORD{record.crypt_table[0].crypt_mode}, 2u);  // packed: a copy
}

TEST_F(ClientManagerMachineRecord, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        DWORD version;
        bool empty_key;
        std::uint32_t code;
    };
    // Each case has one thing wrong: the version cases keep a good disk key, and the empty key
    // comes with the current version, so the code thrown points to a single cause.
    const Case cases[] = {
        {"record of version 3", 3, false, VXLX_ERROR_RECORD_VERSION},
        {"record of version 1", 1, false, VXLX_ERROR_RECORD_VERSION},
        {"disk key without bytes", VXLX_MACHINE_RECORD_VERSION, true, VXLX_ERROR_DISK_KEY_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // seed creates the datastore anew, so the one from the previous case goes first. In the
        // first round there is nothing to remove, which remove_all accepts.
        std::filesystem::remove_all(machine_.path("vxfs/DataStore"));
        seed(c.version);
        if (c.empty_key) fakes_.disk.key.clear();
        VXLX_client_manager manager = make_manager();
        EXPECT_EQ(thrown([&] { manager.store_machine_id(9, 9); }), c.code);
        EXPECT_EQ(stored().mid, 0x1111u);
    }
}

// ---- records

using ClientManagerRecords = ClientManagerFixture;

// An object class whose ids 1 to `taken` exist.
class TakenIds : public VXLX_datastore_object {
public:
    TakenIds(VXLX_datastore& store, DWORD taken) : VXLX_datastore_object(store, 2), taken_(taken) {}
    // Answers from the number alone, so the datastore passed in never has to be created or opened.
    bool exists(DWORD id) override { return id >= 1 && id <= taken_; }

private:
    DWORD taken_;
};

TEST_F(ClientManagerRecords, FirstFreeUserId) {
    VXLX_client_manager manager = make_manager();
    VXLX_datastore store(host_);
    TakenIds two(store, 2);
    TakenIds all(store, 0xFFFE);
    // Ids 1 and 2 are taken, so the search from the bottom gives 3.
    EXPECT_EQ(manager.find_free_user_id(two), 3u);
    // With 1 to 0xFFFE taken the result is 0, although this class would report 0xFFFF as free: the
    // search does not go that far. 0 is no valid id, and add_user turns it into an error.
    EXPECT_EQ(manager.find_free_user_id(all), 0u);
}

TEST_F(ClientManagerRecords, MachineRecordHoldsItsValuesAndZerosElsewhere) {
    // POSIX counts the offset westwards, so XST-5 is five hours ahead of UTC. A record stamped in
    // UTC would be 18000 seconds too small and fall outside the window checked below.
    ScopedEnv zone("TZ", "XST-5");
    VXLX_client_manager manager = make_manager();
    VXLX_machine_record record;
    // Filled with a non-zero pattern, so a byte that init_machine_record leaves untouched shows up
    // in the zero count at the end.
    std::memset(&record, 0xCC, sizeof record);

    // The creation time as an independent clock sees it: local seconds since 1992.
    auto local_seconds = [] {
        // Not time(): it reads a coarse clock that can lag the fine one
        // the platform reads by a tick, a second early at a boundary.
        timespec fine{};
        clock_gettime(CLOCK_REALTIME, &fine);
        const std::time_t now = fine.tv_sec;
        std::tm local{};
        localtime_r(&now, &local);
        std::tm epoch{};
        // tm_year counts from 1900 and tm_mon stays 0, so this is 1 January 1992.
        epoch.tm_year = 92;
        epoch.tm_mday = 1;
        // timegm reads both broken-down times as if they were UTC, so the zone offset already
        // inside the local one stays in the difference.
        return std::uint32_t(timegm(&local) - timegm(&epoch));
    };
    // The clock is read before and after the call, and the stamp must lie between the two, so a
    // second that ticks over in the meantime does no harm.
    const std::uint32_t before = local_seconds();
    manager.init_machine_record(HostDouble::default_algorithm_id, u"Vaultrix", u"\u0141od\u017A",
                                record);
    const std::uint32_t after = local_seconds();

    // The checks work on raw bytes at fixed offsets, not on member names, so a change in the
    // layout of the stored record is noticed too.
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    auto u32_at = [&](std::size_t at) {
        // Little-endian. The top byte is widened to unsigned before the shift, because shifting a
        // value of 0x80 or more by 24 would not fit a signed int.
        return std::uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                             std::uint32_t(bytes[at + 3]) << 24);
    };
    struct Field {
        std::size_t offset;
        std::uint32_t value;
    };
    const Field fields[] = {
        {0, 0x5B5B5B5B}, {4, 0},    {8, 0},     {20, 0x00040401},
        {36, 2},         {40, 8 * HostDouble::key_size}, {44, 1}, {48, 0},
        {1564, 2},       {1572, 1}, {1588, 2},  {1712, 0},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(u32_at(f.offset), f.value);
    }
    EXPECT_GE(u32_at(1560), before);
    EXPECT_LE(u32_at(1560), after);

    const std::uint8_t narrow[] = {'V', 'a', 'u', 'l', 't', 'r', 'i', 'x', 0};
    EXPECT_EQ(std::memcmp(&bytes[52], narrow, sizeof narrow), 0);
    // The second name has letters beyond one byte, so it is expected as UTF-16LE after the byte
    // order mark FF FE: U+0141 becomes 41 01. The first name is expected as single bytes with a
    // NUL.
    const std::uint8_t wide[] = {0xFF, 0xFE, 0x41, 0x01, 'o', 0, 'd', 0, 0x7A, 0x01};
    EXPECT_EQ(std::memcmp(&bytes[1052], wide, sizeof wide), 0);

    // Every byte not named above is zero.
    for (const Field& f : fields) std::memset(&bytes[f.offset], 0, 4);
    std::memset(&bytes[1560], 0, 4);
    std::memset(&bytes[52], 0, sizeof narrow);
    std::memset(&bytes[1052], 0, sizeof wide);
    // The known values were blanked above, so every byte must now be zero; a single one left at
    // 0xCC makes the count fall short.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(bytes.size()));
}

TEST_F(ClientManagerRecords, NewUserDefaults) {
    VXLX_client_manager manager = make_manager();
    VXLX_token_config_record config;
    VXLX_user_key_info info;
    // add_user passes zeroed records, but here they start as 0xCC, so init_user_records has to
    // write the zeros itself.
    std::memset(&config, 0xCC, sizeof config);
    std::memset(&info, 0xCC, sizeof info);
    manager.init_user_records(config, info);

    std::vector<std::uint8_t> expected(177, 0);
    // These 21 bytes cover offsets 0 to 20: 1 at offset 12, 1 at 19 and 0xFF at 20. The only other
    // non-zero byte expected is the one at offset 25.
    const std::uint8_t head[] = {0x5B, 0x5B, 0x5B, 0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                 0,    0,    0,    0,    0, 0, 1, 0xFF};
    std::copy(std::begin(head), std::end(head), expected.begin());
    expected[25] = 1;
    EXPECT_EQ(std::memcmp(&config, expected.data(), 177), 0);

    std::vector<std::uint8_t> key_info(26, 0);
    // The key size stands here as it is, whereas the machine record holds eight times that number
    // at offset 40.
    key_info[2] = std::uint8_t(HostDouble::key_size);
    EXPECT_EQ(std::memcmp(&info, key_info.data(), 26), 0);
}

// ---- locale

class ClientManagerLocale : public ClientManagerFixture {
protected:
    std::filesystem::path vxfs_ini() const { return machine_.path("vxfs/Locale/Locale.ini"); }
    std::filesystem::path module_ini() const { return machine_.path("inst/Locale/Locale.ini"); }
    // A member, so the language is in force before the test body makes its manager and is restored
    // after the test. The primary language is the low ten bits: 0x0409 & 0x3FF = 0x009.
    ScopedEnv lang_{"LANG", "en_US.UTF-8"};  // user language 0x0409
};

TEST_F(ClientManagerLocale, PrimaryLanguageServesAndStaysCutForTheSecondFile) {
    // There is no entry for 0409 here, only for its primary language 0009, which forces the
    // fallback. The keyboard id 0407 has an exact entry in both files.
    write_file(vxfs_ini(), "[LanguageIdMap]\r\n0009.Language=ENG\r\n0407.Keyboard=GER\r\n");
    write_file(module_ini(),
               "[LanguageIdMap]\r\n0409.Language=USA\r\n0009.Language=GEN\r\n"
               "0407.Keyboard=DEU\r\n");
    VXLX_client_manager manager = make_manager();
    // Must be set before set_default_locale, which looks this id up in each file's map and traces
    // it.
    manager.keyboard_layout_id = 0x0407;
    manager.set_default_locale();

    bool traced = false;
    for (const auto& line : host_.traces()) {
        traced |= line == "Keyboard ID (to be used as language) given as 0407 by registry.\n";
    }
    EXPECT_TRUE(traced);

    const std::string vxfs = file_text(vxfs_ini());
    EXPECT_NE(vxfs.find("[Settings]\r\n"), std::string::npos);
    EXPECT_NE(vxfs.find("DefaultLanguage=ENG\r\n"), std::string::npos);
    EXPECT_NE(vxfs.find("DefaultKeyboard=GER\r\n"), std::string::npos);
    // 0x0409 was cut to 0x09 in the first file, so USA is never looked at.
    const std::string module = file_text(module_ini());
    EXPECT_NE(module.find("DefaultLanguage=GEN\r\n"), std::string::npos);
    EXPECT_NE(module.find("DefaultKeyboard=DEU\r\n"), std::string::npos);
}

TEST_F(ClientManagerLocale, EmptyMapWritesNothing) {
    const std::string text = "[LanguageIdMap]\r\n";
    write_file(vxfs_ini(), text);
    write_file(module_ini(), text);
    VXLX_client_manager manager = make_manager();
    manager.set_default_locale();
    // Compared whole, so even an empty [Settings] section added to the file would fail the test.
    EXPECT_EQ(file_text(vxfs_ini()), text);
    EXPECT_EQ(file_text(module_ini()), text);
}

TEST_F(ClientManagerLocale, AnUnwritableFileIsTracedAndTheOtherStillWritten) {
    const std::string text = "[LanguageIdMap]\r\n0409.Language=USA\r\n";
    write_file(vxfs_ini(), text);
    write_file(module_ini(), text);
    // A read-only file can still be read, so the language is found in its map and only storing the
    // default fails.
    ASSERT_TRUE(SetFileAttributesW(machine_.wide("vxfs/Locale/Locale.ini").c_str(),
                                   FILE_ATTRIBUTE_READONLY));
    VXLX_client_manager manager = make_manager();
    manager.set_default_locale();
    EXPECT_EQ(file_text(vxfs_ini()), text);
    // The first file matched 0409 in full, so the id was not cut and the second file gives USA by
    // the same exact entry.
    EXPECT_NE(file_text(module_ini()).find("DefaultLanguage=USA\r\n"), std::string::npos);
    bool traced = false;
    // rfind with position 0 tests whether the line starts with the text. Code 5 is the platform's
    // access denied error.
    for (const auto& line : host_.traces()) traced |= line.rfind("Error [00000005]", 0) == 0;
    EXPECT_TRUE(traced);
}

}  // namespace
