// Registry calls over the machine's store: value types byte-exact, sizes,
// enumeration orders, deletes, views, other processes, a kill mid-write, a
// damaged file and the admin rule.

#include "win32/registry.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/identity_test_hooks.h"
#include "win32/registry_store.h"

namespace {

using Bytes = std::vector<BYTE>;

// Copies the UTF-16 units as they lie in memory, two bytes each, and adds a two-byte null unless
// told not to. "0123456789" gives 10 * 2 + 2 = 22 bytes.
Bytes bytes_of(std::u16string_view text, bool terminator = true) {
    const auto* p = reinterpret_cast<const BYTE*>(text.data());
    Bytes b(p, p + text.size() * 2);
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
}

// Owns one handle and closes it at scope end. Do not copy a Key, since both copies would close the
// same handle, and do not reuse one after a successful open, since the first handle would be
// overwritten unclosed.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// No disposition is requested, so success does not tell whether the key was made or was already
// there.
LSTATUS create(HKEY root, const char16_t* path, Key& key, REGSAM access = KEY_ALL_ACCESS) {
    return RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key.h, nullptr);
}

LSTATUS set(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
}

// Asks for the size and type with a null buffer, then reads into a buffer of that size. A failure
// comes back as the single byte 0xEE or 0xEF, which matches no data these tests store, so a plain
// comparison catches it. An empty value gives an empty vector.
Bytes query(HKEY key, const char16_t* name, DWORD* type = nullptr) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return {0xEE};
    Bytes out(size);
    if (RegQueryValueExW(key, name, nullptr, nullptr, out.data(), &size) != ERROR_SUCCESS) return {0xEF};
    return out;
}

// The child leaves through _exit, so the test runner's cleanup and the parent's destructors do not
// run a second time in it. It can report only through its exit code; a child ended by a signal
// gives 128 plus the signal, so 137 for SIGKILL.
int run_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Registry, ValuesKeepTypesAndBytes) {
    TempMachine m;
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\Values", key), ERROR_SUCCESS);
    struct Case {
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    // The explicit length 6 in Multi keeps the embedded nulls, giving 12 bytes that already hold
    // their own terminators. Unterminated must come back without an added null, and Empty with no
    // bytes at all. The name that looks like SQL must be stored as an ordinary name. Dword is
    // 0x12345678 with its low byte first.
    const Case cases[] = {
        {u"", REG_SZ, bytes_of(u"default value")},
        {u"Sz", REG_SZ, bytes_of(u"Drive Encryption \u0141")},
        {u"Unterminated", REG_SZ, bytes_of(u"abc", false)},
        {u"Expand", REG_EXPAND_SZ, bytes_of(u"%SystemRoot%\\x")},
        {u"Multi", REG_MULTI_SZ, bytes_of(std::u16string(u"a\0bc\0\0", 6), false)},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Binary", REG_BINARY, {0, 1, 2, 0xFF, 0}},
        {u"Empty", REG_BINARY, {}},
        {u"x'); DROP TABLE vals; --", REG_DWORD, {1, 0, 0, 0}},
    };
    // Everything is written before anything is read, so a value that overwrote another would show
    // up below.
    for (const Case& c : cases) ASSERT_EQ(set(key.h, c.name, c.type, c.data), ERROR_SUCCESS);
    for (const Case& c : cases) {
        // Narrows the name unit by unit for the failure message, which is enough because the names
        // are ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        DWORD type = 0;
        EXPECT_EQ(query(key.h, c.name, &type), c.data);
        EXPECT_EQ(type, c.type);
    }
    // Names match without regard to case; null is the default value.
    EXPECT_EQ(query(key.h, u"DWORD"), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(query(key.h, nullptr), bytes_of(u"default value"));
}

TEST(Registry, SizesAndMissingNames) {
    TempMachine m;
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", key), ERROR_SUCCESS);
    ASSERT_EQ(set(key.h, u"Text", REG_SZ, bytes_of(u"0123456789")), ERROR_SUCCESS);
    BYTE small[4] = {9, 9, 9, 9};
    DWORD size = sizeof small, type = 0;
    // A short buffer is refused, and size changes from the 4 bytes offered to the 22 bytes needed.
    EXPECT_EQ(RegQueryValueExW(key.h, u"Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 22u);
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key.h, u"Text", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(RegQueryValueExW(key.h, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A key whose default value was never set reports it as missing, not as an empty string.
    EXPECT_EQ(RegQueryValueExW(key.h, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key.h, u"Missing"), ERROR_FILE_NOT_FOUND);
    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nope", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
    // One character over the 255 that a key name may have.
    const std::u16string long_name(256, u'k');
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, long_name.c_str(), missing), ERROR_INVALID_PARAMETER);
    // The escaped literal holds two backslashes in a row, so the path has an empty component
    // between them.
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\\\Twice", missing), ERROR_BAD_PATHNAME);
    // A handle value that no open call returned must be rejected, not followed as a pointer.
    EXPECT_EQ(RegQueryValueExW(HKEY(std::uintptr_t(0x1234)), u"x", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
}

TEST(Registry, EnumerationOrdersCountsAndDeletes) {
    TempMachine m;
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\Enum", key), ERROR_SUCCESS);
    // Creating gamma\deep also makes gamma on the way, so the key gets three direct subkeys.
    for (const char16_t* sub : {u"beta", u"Alpha", u"gamma\\deep"}) {
        Key k;
        ASSERT_EQ(create(key.h, sub, k), ERROR_SUCCESS);
    }
    for (const char16_t* name : {u"zeta", u"Eta", u"alpha"}) ASSERT_EQ(set(key.h, name, REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(set(key.h, u"zeta", REG_BINARY, {1, 2, 3, 4, 5, 6}), ERROR_SUCCESS);  // keeps its place

    std::vector<std::u16string> keys, values;
    WCHAR name[64];
    for (DWORD i = 0;; ++i) {
        // The size is in characters and is both input and output: the call replaces the capacity
        // with the name's length, so it must be reset on each pass.
        DWORD size = 64;
        const LSTATUS e = RegEnumKeyExW(key.h, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        keys.emplace_back(name, size);
    }
    for (DWORD i = 0;; ++i) {
        DWORD size = 64;
        const LSTATUS e = RegEnumValueW(key.h, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        values.emplace_back(name, size);
    }
    // Subkeys come back sorted by name although beta was created first, and deep is absent because
    // only direct children are listed.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    // Values come back in the order they were first set, not sorted.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Eta", u"alpha"}));
    // Alpha needs five characters and a null, so room for three is too little.
    DWORD small = 3;
    EXPECT_EQ(RegEnumKeyExW(key.h, 0, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD subkeys = 0, max_sub = 0, count = 0, max_name = 0, max_data = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &count,
                               &max_name, &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    // Three subkeys, the longest name 5 characters (Alpha, gamma); three values, the longest name
    // 5 (alpha); the largest data is the 6 bytes zeta was rewritten with. Name lengths leave out
    // the terminator.
    EXPECT_EQ(std::vector<DWORD>({subkeys, max_sub, count, max_name, max_data}),
              std::vector<DWORD>({3, 5, 3, 5, 6}));

    EXPECT_EQ(RegDeleteKeyW(key.h, u"gamma"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(key.h, u"beta"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key.h, u"beta"), ERROR_FILE_NOT_FOUND);
    // Unlike RegDeleteKeyW above, this removes gamma together with deep, and it finds the key
    // despite the different case.
    EXPECT_EQ(SHDeleteKeyW(key.h, u"GAMMA"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(key.h, nullptr), ERROR_SUCCESS);  // empties, keeps the key
    // Alpha and the three values must be gone, while the call succeeding on the same handle shows
    // that the key itself survived.
    ASSERT_EQ(RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &count,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys + count, 0u);
}

TEST(Registry, ViewsAndRootsStayApart) {
    TempMachine m;
    Key native, wow, classes, wow_classes, user;
    // The same path is opened in the 64-bit and the 32-bit view; each must hold its own Bits
    // value.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", native, KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", wow, KEY_ALL_ACCESS | KEY_WOW64_32KEY), ERROR_SUCCESS);
    ASSERT_EQ(set(native.h, u"Bits", REG_DWORD, {64, 0, 0, 0}), ERROR_SUCCESS);
    ASSERT_EQ(set(wow.h, u"Bits", REG_DWORD, {32, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(query(native.h, u"Bits"), (Bytes{64, 0, 0, 0}));
    EXPECT_EQ(query(wow.h, u"Bits"), (Bytes{32, 0, 0, 0}));
    Key seen;
    // The 32-bit view is stored under Wow6432Node, so spelling out that path reaches the value 32
    // without a view flag.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Vx", 0, KEY_READ, &seen.h), ERROR_SUCCESS);
    EXPECT_EQ(query(seen.h, u"Bits"), (Bytes{32, 0, 0, 0}));

    ASSERT_EQ(create(HKEY_CLASSES_ROOT, u"VxClass", classes), ERROR_SUCCESS);
    ASSERT_EQ(set(classes.h, nullptr, REG_SZ, bytes_of(u"64")), ERROR_SUCCESS);
    Key via_hklm;
    // What was created through HKEY_CLASSES_ROOT must appear under the machine's Software\Classes.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\VxClass", 0, KEY_READ, &via_hklm.h),
              ERROR_SUCCESS);
    EXPECT_EQ(query(via_hklm.h, nullptr), bytes_of(u"64"));
    // Classes are split by view too, so the 32-bit side does not see the class made without a view
    // flag.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"VxClass", 0, KEY_READ | KEY_WOW64_32KEY, &wow_classes.h),
              ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Vx", user), ERROR_SUCCESS);
    ASSERT_EQ(set(user.h, u"Bits", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    EXPECT_EQ(query(native.h, u"Bits"), (Bytes{64, 0, 0, 0}));
    Key via_hku;
    // The current user here is the S-1-5-18 hive, so the same key can be reached through
    // HKEY_USERS.
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software\\Vx", 0, KEY_READ, &via_hku.h), ERROR_SUCCESS);
    EXPECT_EQ(query(via_hku.h, u"Bits"), (Bytes{1, 0, 0, 0}));
}

// Whatever the umask, the store, its log and its index are made their
// owner's alone before SQLite opens them.
TEST(Registry, hold_AStoreIsMadeOwnerOnlyUnderAnyUmask) {
    // Under these masks a file created with mode 0666 would end up 0644 or 0666, so neither mask
    // would hide a loose mode.
    for (const mode_t mask : {mode_t(022), mode_t(000)}) {
        SCOPED_TRACE(mask);
        TempMachine m;
        const mode_t before = ::umask(mask);
        {
            std::unique_ptr<win32::RegistryStore> store;
            // EXPECT, not ASSERT: an early return would skip restoring the umask and carry this
            // mask into later tests.
            EXPECT_EQ(win32::RegistryStore::open(m.path("registry.db"), store), ERROR_SUCCESS);
            bool created = false;
            if (store) {
                EXPECT_EQ(store->create_key(u"MACHINE\\Software\\Vx", created), ERROR_SUCCESS);
            }
        }
        ::umask(before);
        // The store is already closed here. SQLite normally deletes the log and index with the
        // last connection, so this also requires that they stay: a missing file does not report
        // owner read and write.
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"})
            EXPECT_EQ(std::filesystem::status(m.path(file)).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << file;
    }
}

TEST(Registry, PlainUsersReadTheMachineButDoNotChangeIt) {
    TempMachine m;
    {
        Key key;
        ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", key), ERROR_SUCCESS);
        ASSERT_EQ(set(key.h, u"Activated", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
    }
    // A real unprivileged process reads the file it may not write, once
    // others may read it (a store is made its owner's alone).
    m.open_registry_to_others();
    EXPECT_EQ(run_child([] {
                  // Groups and gid must go before uid, because giving up root also gives up the
                  // right to change them. The test therefore has to run as root, or the child
                  // returns 10. The codes 10 to 13 name the step that failed.
                  if (::setgroups(0, nullptr) || ::setgid(65534) || ::setuid(65534)) return 10;
                  Key k;
                  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vx", 0, KEY_READ, &k.h)) return 11;
                  if (query(k.h, u"Activated") != Bytes{1, 0, 0, 0}) return 12;
                  return set(k.h, u"Activated", REG_DWORD, {0, 0, 0, 0}) == ERROR_ACCESS_DENIED ? 0 : 13;
              }),
              0);
    // From here the same process makes its calls under a substituted identity, which lasts until
    // the end of the test.
    win32::ScopedProcessIdentity plain({1000, 1000, {1000}, 0});
    Key read, write, created, own;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vx", 0, KEY_READ, &read.h), ERROR_SUCCESS);
    EXPECT_EQ(query(read.h, u"Activated"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(set(read.h, u"Activated", REG_DWORD, {0, 0, 0, 0}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vx", 0, KEY_ALL_ACCESS, &write.h), ERROR_ACCESS_DENIED);
    // Asking only for read access does not help: making a new key is itself a change to the
    // machine.
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\New", created, KEY_READ), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Vx"), ERROR_ACCESS_DENIED);
    // The refused tree delete must not have removed anything on its way.
    EXPECT_EQ(query(read.h, u"Activated"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(create(HKEY_CURRENT_USER, u"Software\\Mine", own), ERROR_SUCCESS);
    EXPECT_EQ(set(own.h, u"v", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
}

// Run in a child that became uid/gid 65534: each row's code, in order.
std::vector<LSTATUS> as_plain_user(const std::function<std::vector<LSTATUS>()>& body) {
    int fds[2];
    // An empty list matches no expected result, so a failed pipe fails the calling test.
    if (::pipe(fds)) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // A lone -1 tells the caller that the child could not drop its privileges and the body did
        // not run.
        std::vector<LSTATUS> codes{-1};
        if (!::setgroups(0, nullptr) && !::setgid(65534) && !::setuid(65534)) codes = body();
        (void)!::write(fds[1], codes.data(), codes.size() * sizeof(LSTATUS));
        ::_exit(0);
    }
    ::close(fds[1]);
    // Room for 16 codes; a body that returns more would have the rest cut off.
    std::vector<LSTATUS> codes(16);
    // One read is enough because the child sends its codes in one small write. The parent has
    // closed its own write end, so a child that dies before writing gives end of file, not a hang.
    const ssize_t n = ::read(fds[0], codes.data(), codes.size() * sizeof(LSTATUS));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    codes.resize(n > 0 ? std::size_t(n) / sizeof(LSTATUS) : 0);
    return codes;
}

TEST(Registry, PlainUsersOnAFreshMachineFindNothingAndChangeNothing) {
    // No process has made the store yet, and the child may not make it: it
    // sees an empty registry, and a change is refused as on any machine.
    TempMachine m;
    const auto codes = as_plain_user([] {
        Key read, created, opened, own;
        // A braced list is evaluated left to right, so the calls run in the order written and line
        // up with the expected codes.
        return std::vector<LSTATUS>{
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vx", 0, KEY_READ, &read.h),
            RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &opened.h),
            create(HKEY_CLASSES_ROOT, u"AppID", created),
            create(HKEY_LOCAL_MACHINE, u"Software\\Vx", created, KEY_READ),
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_SET_VALUE, &opened.h),
            set(HKEY_LOCAL_MACHINE, u"v", REG_DWORD, {1, 0, 0, 0}),
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Vx"),
            create(HKEY_CURRENT_USER, u"Software\\Mine", own),
        };
    });
    // A root opens even with no store behind it, and a missing key is simply not found. Each of
    // the six changes is refused, including the one in the user's own hive.
    EXPECT_EQ(codes, (std::vector<LSTATUS>{ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
                                           ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                                           ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}));
    // Neither the reads nor the refused changes may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(m.path("registry.db")));
}

TEST(Registry, PlainUsersReadAStoreItsLastWriterClosed) {
    TempMachine m;
    {
        // A writer that closes its connection, as a tool does on exit.
        std::unique_ptr<win32::RegistryStore> store;
        // Using the store directly ties the connection to this block, so it is closed before the
        // child reads. The MACHINE prefix is where HKEY_LOCAL_MACHINE paths are found.
        ASSERT_EQ(win32::RegistryStore::open(m.path("registry.db"), store), ERROR_SUCCESS);
        bool created = false;
        ASSERT_EQ(store->create_key(u"MACHINE\\Software\\Vx", created), ERROR_SUCCESS);
        ASSERT_EQ(store->set_value(u"MACHINE\\Software\\Vx", u"Activated", REG_DWORD, Bytes{1, 0, 0, 0}),
                  ERROR_SUCCESS);
    }
    m.open_registry_to_others();
    const auto codes = as_plain_user([] {
        Key k;
        const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Vx", 0, KEY_READ, &k.h);
        // If the open or the query fails, the bytes differ and the second code is 1.
        return std::vector<LSTATUS>{opened, query(k.h, u"Activated") == Bytes{1, 0, 0, 0} ? 0 : 1};
    });
    EXPECT_EQ(codes, (std::vector<LSTATUS>{ERROR_SUCCESS, 0}));
}

TEST(Registry, ChildWritesParentReads) {
    TempMachine m;
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", key), ERROR_SUCCESS);
    ASSERT_EQ(run_child([] {
                  Key k;
                  if (create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\Child", k)) return 1;
                  return set(k.h, u"From", REG_SZ, bytes_of(u"child")) ? 2 : 0;
              }),
              0);
    Key child;
    // Opened relative to a handle the parent had before the fork, so that older handle must see
    // what another process added since.
    ASSERT_EQ(RegOpenKeyExW(key.h, u"Child", 0, KEY_READ, &child.h), ERROR_SUCCESS);
    EXPECT_EQ(query(child.h, u"From"), bytes_of(u"child"));
}

TEST(Registry, KillMidWriteLeavesAnIntactStore) {
    TempMachine m;
    Key key;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\Kill", key), ERROR_SUCCESS);
    // The child uses this pipe to say that enough rounds are done to make the kill meaningful.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Each round rewrites a pair of values and a subkey together.
        for (DWORD round = 1;; ++round) {
            Key k, sub;
            const BYTE* r = reinterpret_cast<const BYTE*>(&round);
            // Within a round A is written first, then the subkey, then B, each by its own call.
            // The closing check on A and B depends on that order.
            if (create(HKEY_LOCAL_MACHINE, u"Software\\Vx\\Kill", k)) ::_exit(1);
            set(k.h, u"A", REG_DWORD, Bytes(r, r + 4));
            create(k.h, (u"Sub" + std::u16string(1, char16_t(u'a' + round % 26))).c_str(), sub);
            set(k.h, u"B", REG_DWORD, Bytes(r, r + 4));
            // Sent only after B of round 20 is set, so both values have reached 20 before the
            // parent can kill the child.
            if (round == 20) (void)!::write(ready[1], "r", 1);
        }
    }
    char c;
    // Blocks until round 20 is done; the 20 ms pause after it lets the child keep writing, so the
    // kill lands at an arbitrary point.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::usleep(20000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    sqlite3* db = nullptr;
    // Opened with plain SQLite, so the check does not rest on the registry code under test.
    ASSERT_EQ(sqlite3_open(m.path("registry.db").c_str(), &db), SQLITE_OK);
    std::string result;
    sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) += v[0];
        return 0;
    }, &result, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(result, "ok");
    // Every call committed whole: A is a round the child finished setting,
    // and B is A or the round before.
    const Bytes a = query(key.h, u"A"), b = query(key.h, u"B");
    // The size must be checked before the copies below, since a failed query returns one byte and
    // memcpy reads four.
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    DWORD va, vb;
    std::memcpy(&va, a.data(), 4);
    std::memcpy(&vb, b.data(), 4);
    EXPECT_GE(va, 20u);
    // Killed between the two writes of round 57, A is 57 and B still 56; killed after B, both are
    // 57.
    EXPECT_TRUE(vb == va || vb + 1 == va) << va << " " << vb;
}

TEST(Registry, DamagedFileIsReportedNotOverwritten) {
    TempMachine m;
    // The temporary stream is closed at the end of this statement, so all 8192 bytes are in the
    // file before the registry opens it.
    std::ofstream(m.path("registry.db"), std::ios::binary) << std::string(8192, 'x');
    Key key;
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Vx", key), 1015);
    std::ifstream in(m.path("registry.db"), std::ios::binary);
    // Comparing the whole content catches a file that was recreated, truncated or extended as well
    // as one changed in place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));
}

}  // namespace
