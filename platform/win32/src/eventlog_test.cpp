// The event log from a reporting process's side: registration, the checks
// of ReportEventW, the line format read back, concurrent writers, rotation,
// who may write, and the account lookup that supplies the reporter's SID.

#include "win32/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "support/child_as_user.h"
#include "support/fork_signal.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/file_syscalls_test_hooks.h"
#include "win32/handles.h"
#include "win32/identity.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

using win32::EventRecord;

// Drives the event log through the public calls and through append_event_record, then reads the
// files back, mostly decoded and sometimes as raw lines. Most tests make a TempMachine first,
// whose eventlog directory receives the records. Full disks are simulated by a write fault that
// lasts as long as its object, and other processes by forked children that report through exit
// codes, text or the log itself. The last part checks the account lookup, comparing its SIDs with
// fixed texts or with the process token.
std::vector<std::string> raw_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reports one record through the public calls; the last error when it fails.
DWORD report(const char16_t* source, WORD type, std::vector<LPCWSTR> strings,
             std::span<const BYTE> data = {}, PSID sid = nullptr, DWORD id = 1000) {
    // Registers and deregisters around a single record, so no handle outlives the call. Empty
    // strings and data are passed as null pointers with a count of zero, which ReportEventW
    // accepts.
    HANDLE h = RegisterEventSourceW(nullptr, source);
    if (!h) return GetLastError();
    const BOOL ok = ReportEventW(h, type, 1, id, sid, static_cast<WORD>(strings.size()),
                                 static_cast<DWORD>(data.size()),
                                 strings.empty() ? nullptr : strings.data(),
                                 data.empty() ? nullptr : const_cast<BYTE*>(data.data()));
    // Taken before DeregisterEventSource, which could replace the last error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    EXPECT_TRUE(DeregisterEventSource(h));
    return error;
}

// Reads the rotated file and then the current one, so records come oldest first. Each use also
// checks that no line was damaged.
std::vector<EventRecord> application(const TempMachine& m) {
    std::size_t bad = 0;
    auto records = win32::read_event_log(m.path("eventlog"), "Application", &bad);
    EXPECT_EQ(bad, 0u);
    return records;
}

TEST(EventLog, RecordRoundTripsWithTextsStoredAsGiven) {
    TempMachine m;
    const auto sid = win32::Sid::parse(u"S-1-5-21-1-2-3-1000");
    const BYTE data[] = {0x00, 0x7F, 0xFF, 0x10};
    // Covers the branches of the escaping: tab, newline, carriage return, backslash, control bytes
    // and text beyond ASCII. The backslash followed by "n" must stay distinct from a real newline,
    // the percent signs must not be expanded, and the empty string must still count as a string.
    const std::vector<LPCWSTR> texts = {
        u"tab\there", u"line\nbreak\r\n", u"back\\slash \\n", u"%s %1 %n %%", u"", u"ctl\x01\x7F",
        u"Grüße \u20AC"};
    ASSERT_EQ(report(u"Source\twith tab", EVENTLOG_ERROR_TYPE, texts, data, sid->data()),
              ERROR_SUCCESS);
    ASSERT_EQ(report(u"Plain", EVENTLOG_INFORMATION_TYPE, {}), ERROR_SUCCESS);

    const auto lines = raw_lines(m.path("eventlog/Application.log"));
    ASSERT_EQ(lines.size(), 2u);  // the newlines inside the texts stayed escaped
    const auto records = application(m);
    ASSERT_EQ(records.size(), 2u);
    const EventRecord& r = records[0];
    EXPECT_EQ(r.source, u"Source\twith tab");
    EXPECT_EQ(r.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(r.category, 1);
    EXPECT_EQ(r.event_id, 1000u);
    EXPECT_EQ(r.sid, sid->text());
    ASSERT_EQ(r.strings.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(r.strings[i], texts[i]) << i;
    EXPECT_EQ(r.data, std::vector<BYTE>(std::begin(data), std::end(data)));
    // The form is 2026-01-02T03:04:05.006Z: ten characters of date, the T, twelve of time with
    // milliseconds, and the Z.
    EXPECT_EQ(r.time.size(), 24u);
    EXPECT_EQ(r.time.back(), 'Z');
    EXPECT_FALSE(records[1].sid);
    EXPECT_TRUE(records[1].strings.empty());
    EXPECT_TRUE(records[1].data.empty());
}

TEST(EventLog, DecoderRefusesDamagedLines) {
    EventRecord r;
    r.time = "2026-01-02T03:04:05.006Z";
    r.source = u"S";
    r.strings = {u"a", u"b"};
    const std::string good = win32::encode_event_record(r);
    ASSERT_TRUE(win32::decode_event_record(good));
    // Each line breaks one rule. Cutting two characters drops the tab and the "-" of the data,
    // leaving 9 fields where two strings need 10, and the extra field makes 11. The others have an
    // unknown type, a category above 65535, an unknown escape, a hex escape cut short, a bad hex
    // digit and an empty source.
    const std::string bad[] = {
        "", good.substr(0, good.size() - 2), good + "\textra", "2026\tS\tnosuchtype\t0\t0\t-\t0\t-",
        "2026\tS\terror\t70000\t0\t-\t0\t-", "2026\tS\terror\t0\t0\t-\t1\tbad\\q\t-",
        "2026\tS\terror\t0\t0\t-\t1\tcut\\x4\t-", "2026\tS\terror\t0\t0\t-\t0\t0g",
        "2026\t\terror\t0\t0\t-\t0\t-"};
    for (const std::string& line : bad) EXPECT_FALSE(win32::decode_event_record(line)) << line;
}

TEST(EventLog, BadReportsFailAndWriteNothing) {
    TempMachine m;
    BYTE not_a_sid[8] = {9, 9};
    // 40000 characters become 80000 bytes. ReportEventW's own checks let the string through, and
    // append_event_record refuses it by the length of the encoded line.
    const std::u16string huge(40000, u'\u00e9');  // two UTF-8 bytes each: past one line
    LPCWSTR null_string[] = {u"a", nullptr};
    std::vector<LPCWSTR> too_many(257, u"x");
    HANDLE h = RegisterEventSourceW(nullptr, u"Source");
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* name;
        WORD type;
        PSID sid;
        WORD count;
        LPCWSTR* strings;
        DWORD data_size;
    };
    LPCWSTR one_huge[] = {huge.c_str()};
    const Case cases[] = {
        {"unknown type", 3, nullptr, 0, nullptr, 0},
        {"type 0x20", 0x20, nullptr, 0, nullptr, 0},
        {"invalid SID", EVENTLOG_ERROR_TYPE, not_a_sid, 0, nullptr, 0},
        {"257 strings", EVENTLOG_ERROR_TYPE, nullptr, 257, too_many.data(), 0},
        {"a null string", EVENTLOG_ERROR_TYPE, nullptr, 2, null_string, 0},
        {"a count without strings", EVENTLOG_ERROR_TYPE, nullptr, 1, nullptr, 0},
        {"data size without data", EVENTLOG_ERROR_TYPE, nullptr, 0, nullptr, 4},
        {"line over 64 KiB", EVENTLOG_ERROR_TYPE, nullptr, 1, one_huge, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the error checked below must come from this call and not from the case
        // before.
        SetLastError(0);
        // The data pointer is null for all cases, so a data size of 4 is enough to make a case
        // invalid.
        EXPECT_FALSE(ReportEventW(h, c.type, 0, 1, c.sid, c.count, c.data_size, c.strings, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The refusals all come before the log is opened, so not even an empty file may appear.
    EXPECT_FALSE(std::filesystem::exists(m.path("eventlog/Application.log")));
    // 256 strings is the highest count accepted, one below the refused case above.
    std::vector<LPCWSTR> most(256, u"x");
    EXPECT_TRUE(ReportEventW(h, EVENTLOG_SUCCESS, 0, 1, nullptr, 256, 0, most.data(), nullptr));
    EXPECT_TRUE(DeregisterEventSource(h));

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Three ways of not being an event source: a handle already deregistered, a live handle to
    // another kind of object, and null.
    for (HANDLE foreign : {h, event, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(ReportEventW(foreign, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(DeregisterEventSource(foreign));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Succeeds only if the refused DeregisterEventSource left the event's handle in the table.
    EXPECT_TRUE(CloseHandle(event));
}

TEST(EventLog, RegistrationNamesThisComputerAndASource) {
    TempMachine m("[machine]\nComputerName = LAB-PC\n");
    // One character more than a source name may have.
    const std::u16string long_source(257, u's');
    struct Case {
        const char* name;
        const char16_t* server;
        const char16_t* source;
        DWORD error;  // 0: registered
    };
    // The local computer may be named by null, by an empty string, or by its name in any case,
    // with or without the leading backslashes. A remote server and a bad source give different
    // errors, so the two checks can be told apart.
    const Case cases[] = {
        {"local by null", nullptr, u"S", 0},
        {"local by empty", u"", u"S", 0},
        {"local by name", u"lab-pc", u"S", 0},
        {"local by UNC name", u"\\\\LAB-PC", u"S", 0},
        {"another computer", u"OTHER-PC", u"S", RPC_S_SERVER_UNAVAILABLE},
        {"null source", nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"empty source", nullptr, u"", ERROR_INVALID_PARAMETER},
        {"257-character source", nullptr, long_source.c_str(), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = RegisterEventSourceW(c.server, c.source);
        EXPECT_EQ(h != nullptr, c.error == 0);
        if (h) EXPECT_TRUE(DeregisterEventSource(h));
        else EXPECT_EQ(GetLastError(), c.error);
    }
}

// Parent and child write at the same time. The order between the two is free, but each line must
// be whole and each writer's own records must stay in sequence.
TEST(EventLog, RecordsOfTwoProcessesNeverMix) {
    TempMachine m;
    // Both writers' 2000 lines of somewhat over 3000 bytes come to a little more than 6 MB. That
    // must stay below the rotation size, because the check below reads the current file alone.
    constexpr int per_process = 1000;
    // Long texts, so that unlocked writers would be seen tearing lines.
    const std::u16string filler(3000, u'f');
    // Run by both processes after the fork, so each registers its own source. It returns a bool
    // instead of using test assertions, since a failure noted in the child would not reach the
    // parent's results.
    const auto write_all = [&](const char16_t* source) {
        HANDLE h = RegisterEventSourceW(nullptr, source);
        bool ok = h != nullptr;
        for (int i = 0; i < per_process && ok; ++i) {
            const std::u16string n = win32::utf8_to_utf16(std::to_string(i));
            LPCWSTR texts[] = {n.c_str(), filler.c_str()};
            ok = ReportEventW(h, EVENTLOG_ERROR_TYPE, 1, 1000, nullptr, 2, 0, texts, nullptr);
        }
        return ok;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit keeps the child from running the exit handlers and the rest of the test program it
    // copied from the parent.
    if (child == 0) ::_exit(write_all(u"child") ? 0 : 1);
    EXPECT_TRUE(write_all(u"parent"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto lines = raw_lines(m.path("eventlog/Application.log"));
    ASSERT_EQ(lines.size(), 2u * per_process);
    // Holds the number expected next from each source. It starts at 0 and goes up with each line,
    // so a lost, doubled or reordered record shows as a mismatch.
    std::map<std::u16string, int> next;  // each writer's records in its own order
    for (const std::string& line : lines) {
        const auto r = win32::decode_event_record(line);
        ASSERT_TRUE(r) << line.substr(0, 80);
        ASSERT_EQ(r->strings.size(), 2u);
        EXPECT_EQ(r->strings[0], win32::utf8_to_utf16(std::to_string(next[r->source]++)));
        EXPECT_EQ(r->strings[1], filler);
    }
    EXPECT_EQ(next[u"parent"], per_process);
    EXPECT_EQ(next[u"child"], per_process);
}

TEST(EventLog, FullLogRotatesAndReadsInOrder) {
    TempMachine m;
    const std::u16string text(60000, u'r');
    LPCWSTR texts[] = {text.c_str()};
    HANDLE h = RegisterEventSourceW(nullptr, u"Big");
    // A line is longer than its 60000 characters of text, so one file holds at most size / 60000
    // of them. Three more make a rotation certain. The count must not grow enough for a second
    // rotation, which would replace the ".1" file and lose the oldest records.
    const int count = static_cast<int>(win32::event_log_rotate_size / 60000) + 3;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, i, nullptr, 1, 0, texts, nullptr));
    DeregisterEventSource(h);
    // The writer rotates before the line that would pass the limit, so the file set aside never
    // exceeds it.
    EXPECT_LE(std::filesystem::file_size(m.path("eventlog/Application.log.1")),
              win32::event_log_rotate_size);
    const auto records = application(m);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count));
    // The event id is the loop index, so equal ids prove that nothing was lost at the rotation and
    // that the old file is read first.
    for (int i = 0; i < count; ++i) EXPECT_EQ(records[i].event_id, static_cast<DWORD>(i));
}

TEST(EventLog, OnlyAdministratorsWriteAndAnUnwritableLogFailsWhole) {
    // The test has to run as root: the log is given to the group only when the effective user is
    // 0, and the child below must be able to change its user.
    TempMachine m("[identity]\nAdminGroup = 27\n");
    ASSERT_EQ(report(u"Root", EVENTLOG_ERROR_TYPE, {u"first"}), ERROR_SUCCESS);
    struct stat st{};
    ASSERT_EQ(::stat(m.path("eventlog/Application.log").c_str(), &st), 0);
    // Exactly 0664 whatever the umask, because the mode is set again after the file is created.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 27u);

    // The child belongs neither to root nor to group 27, so opening the existing log fails. The
    // error comes back as text.
    const std::string child = test_support::in_child_as(65534, 65534, [] {
        return std::to_string(report(u"Nobody", EVENTLOG_ERROR_TYPE, {u"x"}));
    });
    EXPECT_EQ(child, std::to_string(ERROR_ACCESS_DENIED));
    // With its directory gone the log cannot be created. Only a full disk makes a record wait, so
    // this error reaches the caller at once, and the directory is not made again.
    std::filesystem::remove_all(m.path("eventlog"));
    EXPECT_EQ(report(u"Root", EVENTLOG_ERROR_TYPE, {u"lost"}), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(m.path("eventlog")));
}

std::u16string user_name() {
    WCHAR name[260];
    DWORD size = 260;
    EXPECT_TRUE(GetUserNameW(name, &size));
    return name;
}

// The SID as bytes, to compare with what a lookup returns. TOKEN_USER holds a pointer to the SID,
// so the bytes are copied out before the local block goes away.
std::vector<BYTE> token_user_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Aligned because the block is read as a TOKEN_USER, which holds a pointer.
    alignas(8) BYTE block[256];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, block, sizeof block, &size));
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(block)->User.Sid;
    return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// What one lookup gave. The error means something only when ok is false; sid and domain are filled
// only when it is true.
struct Lookup {
    BOOL ok;
    DWORD error;
    std::vector<BYTE> sid;
    std::u16string domain;
    SID_NAME_USE use;
};

Lookup lookup(const char16_t* system, const std::u16string& account) {
    std::vector<BYTE> sid(260);
    WCHAR domain[260];
    DWORD sid_size = 260, domain_size = 260;
    SID_NAME_USE use{};
    // The order inside the braces matters. Initializers in a braced list run from left to right,
    // so the lookup comes first, its last error is read next, and `use` is copied after the call
    // has set it.
    Lookup l{LookupAccountNameW(system, account.c_str(), sid.data(), &sid_size, domain,
                                &domain_size, &use),
             GetLastError(), {}, {}, use};
    if (l.ok) {
        // On success the sizes tell what was used: the buffer is cut to the SID's own length, and
        // the domain's length leaves out the terminator.
        sid.resize(sid_size);
        l.sid = sid;
        l.domain.assign(domain, domain_size);
    }
    return l;
}

std::u16string sid_text(const std::vector<BYTE>& sid) {
    return win32::Sid::from_bytes(sid)->text();
}

// Appends an Application record of source "Full" with event id `id`.
DWORD append_full(DWORD id) {
    EventRecord record;
    record.source = u"Full";
    record.event_id = id;
    return win32::append_event_record("Application", record);
}

// Records a full disk refused wait in the process and go first, in order,
// at its next record that finds room; those past the wait's room are
// counted, and the count stands where they were.
TEST(EventLog, faults_RecordsAFullDiskRefusedAreWrittenWhenThereIsRoomOrCounted) {
    TempMachine m;
    const auto full = [] {
        // Fails writes with ENOSPC from the first one on for as long as the object lives.
        // Resetting the pointer is what makes room again.
        return std::make_unique<win32::FailNthCall>(win32::FileFault::write, 1, ENOSPC,
                                                    win32::FaultPersistence::from_then_on);
    };
    auto no_room = full();
    // The caller is told of success although nothing reached the disk: the record now waits in the
    // process.
    EXPECT_EQ(append_full(1), ERROR_SUCCESS);
    EXPECT_EQ(append_full(2), ERROR_SUCCESS);
    EXPECT_TRUE(application(m).empty());
    no_room.reset();
    // This call writes 1 and 2 before its own record.
    EXPECT_EQ(append_full(3), ERROR_SUCCESS);

    const DWORD past = 5;
    no_room = full();
    // The first held_event_records ids, from 4 on, fill the wait; the last five find it full and
    // are only counted.
    for (DWORD id = 4; id < 4 + win32::held_event_records + past; ++id)
        EXPECT_EQ(append_full(id), ERROR_SUCCESS);
    no_room.reset();
    EXPECT_EQ(append_full(1000), ERROR_SUCCESS);

    std::vector<DWORD> expected;
    // Ends at id 3 + held_event_records, the last one that still found a place. The count follows
    // it, exactly where the five are missing, and 1000 comes after that.
    for (DWORD id = 1; id < 4 + win32::held_event_records; ++id) expected.push_back(id);
    expected.push_back(0);  // the count
    expected.push_back(1000);
    const auto records = application(m);
    std::vector<DWORD> ids;
    for (const EventRecord& r : records) ids.push_back(r.event_id);
    EXPECT_EQ(ids, expected);
    const EventRecord& count = records.at(records.size() - 2);
    EXPECT_EQ(count.source, u"EventLog");
    EXPECT_EQ(count.type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(count.strings, std::vector<std::u16string>{u"5 event records were lost: the disk was full"});
}

// Records a full disk refused are the process's that reported them: a child
// forked while they wait writes only its own, and the parent still writes
// them, each once.
TEST(EventLog, faults_AForkedChildLeavesItsParentsWaitingRecordsToTheParent) {
    TempMachine m;
    {
        // The fault ends with this block, before the fork, so the child has room to write. Record
        // 1 would show up twice if the child had inherited it as waiting.
        win32::FailNthCall no_room(win32::FileFault::write, 1, ENOSPC, win32::FaultPersistence::from_then_on);
        EXPECT_EQ(append_full(1), ERROR_SUCCESS);
    }
    EXPECT_EQ(test_support::in_child_as(::getuid(), ::getgid(),
                                        [&] { return std::to_string(append_full(2)); }),
              "0");
    EXPECT_EQ(append_full(3), ERROR_SUCCESS);
    // The file holds 2, 1, 3, because the child writes before the parent's next record brings out
    // the waiting one. Order is not the point here, and a multiset still shows a duplicate.
    std::multiset<DWORD> ids;
    for (const EventRecord& r : application(m)) ids.insert(r.event_id);
    EXPECT_EQ(ids, (std::multiset<DWORD>{1, 2, 3}));
}

// Records still waiting when their process ends: written at its end when
// there is room by then, else counted, and the count is said by the next
// process that finds room, before its own record.
TEST(EventLog, faults_RecordsWaitingWhenTheirProcessEndsAreWrittenThenOrCounted) {
    struct Case {
        const char* name;
        bool room_at_end;
        std::vector<DWORD> ids;  // 0: the count
    };
    const Case cases[] = {
        {"room again before the end", true, {1, 2, 3, 100}},
        {"no room until after the end", false, {0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine m;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The exit code and output are not looked at: under the leak
            // checker they tell of what earlier tests' fork handlers dropped.
            ::dup2(::open("/dev/null", O_WRONLY), 2);
            auto no_room = std::make_unique<win32::FailNthCall>(win32::FileFault::write, 1, ENOSPC,
                                                                win32::FaultPersistence::from_then_on);
            // The first refused record also registers the exit handler that deals with the waiting
            // ones.
            for (DWORD id = 1; id <= 3; ++id) append_full(id);
            // With room again the handler writes the three records. Without it, the handler sets
            // the size of the ".lost" file to 3, which needs no write and so passes the fault.
            if (c.room_at_end) no_room.reset();
            // std::exit runs the exit handlers but does not destroy locals, so a fault still held
            // by `no_room` stays in force while they run. _exit would skip the handlers and lose
            // the records uncounted.
            std::exit(0);  // the end of a process, as a service's return from main
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // When the child left a count, this call writes it to the log before record 100.
        EXPECT_EQ(append_full(100), ERROR_SUCCESS);

        const auto records = application(m);
        std::vector<DWORD> ids;
        for (const EventRecord& r : records) ids.push_back(r.source == u"EventLog" ? 0 : r.event_id);
        EXPECT_EQ(ids, c.ids);
        // The size is checked again because a failed EXPECT_EQ goes on, and records[0] must exist.
        if (!c.room_at_end && records.size() == 2) {
            EXPECT_EQ(records[0].strings,
                      std::vector<std::u16string>{u"3 event records were lost: the disk was full"});
        }
    }
}

// True once some open of the file `inode` waits for a lock on it (a line
// "N: -> ..." of /proc/locks); false when none did within 30 s.
bool lock_awaited(ino_t inode) {
    // A lock is listed as major:minor:inode followed by a space. The colon and the space keep
    // inode 12 from matching 112 or 123.
    const std::string file = ":" + std::to_string(inode) + " ";
    for (int look = 0; look < 3000; ++look) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) return true;
        ::usleep(10 * 1000);
    }
    return false;
}

// An ended process's count that waited for the lock of a count file which
// another writer meanwhile said and unlinked is counted afresh, in a file
// the next writer finds, and said once.
TEST(EventLog, hold_AnEndedProcessCountIsNotLostToACountFileSaidMeanwhile) {
    TempMachine m;
    const std::filesystem::path count_file = m.path("eventlog/Application.log.lost");
    // The signals fix the order: the child's records are refused first, then the parent takes the
    // count file's lock, and only then does the child end.
    test_support::ForkSignal appended, go;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(::open("/dev/null", O_WRONLY), 2);  // as above: the exit is not looked at
        win32::FailNthCall no_room(win32::FileFault::write, 1, ENOSPC, win32::FaultPersistence::from_then_on);
        for (DWORD id = 1; id <= 3; ++id) append_full(id);
        appended.send();
        go.receive();
        std::exit(0);  // counts its 3 records at its end
    }
    // The child must have finished appending before the count file exists. Each append looks at
    // that file and would wait for its lock, so the signal would never come.
    ASSERT_TRUE(appended.receive());
    // An earlier process's count of 2, which another writer is saying: it
    // holds the lock while the child's end waits for it.
    const int said = ::open(count_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(said, 0);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The size of the file is the count, so two bytes stand for two lost records.
    ASSERT_EQ(::ftruncate(said, 2), 0);
    ASSERT_EQ(::fcntl(said, F_OFD_SETLK, &lock), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(said, &st), 0);
    go.send();
    // Makes sure the child is already waiting on this very file. If it came after the unlink, it
    // would simply create a new one and the case would go untested.
    EXPECT_TRUE(lock_awaited(st.st_ino));
    // Said: emptied and unlinked, then let go.
    ASSERT_EQ(::ftruncate(said, 0), 0);
    // Once the lock is let go, the child gets it on a file that no longer has a name. It notices
    // that the path leads elsewhere, opens a fresh count file and sets that to 3.
    ASSERT_EQ(::unlink(count_file.c_str()), 0);
    ::close(said);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(append_full(100), ERROR_SUCCESS);
    // A second record shows that the count was cleared after being written: it must not appear
    // again before 101.
    EXPECT_EQ(append_full(101), ERROR_SUCCESS);

    std::vector<std::string> seen;
    for (const EventRecord& r : application(m))
        seen.push_back(r.source == u"EventLog" ? win32::utf16_to_utf8(r.strings.at(0)) : std::to_string(r.event_id));
    // The earlier count of 2 is missing because the parent only played the writer that says it and
    // put nothing in the log. A 5 or a 2 here would mean the two counts had been mixed.
    EXPECT_EQ(seen, (std::vector<std::string>{"3 event records were lost: the disk was full", "100", "101"}));
}

TEST(LookupAccountName, ResolvesTheNamesTheLayerGives) {
    // Gives the computer a fixed name to expect as the domain, and makes uid 4242 count as
    // LocalSystem.
    TempMachine m("[machine]\nComputerName = LAB-PC\n[identity]\nLocalSystemUids = 4242\n");
    struct Case {
        const char* name;
        std::u16string account;
        std::u16string sid;  // empty: the process token's user SID
        const char16_t* domain;
        SID_NAME_USE use;
    };
    // A user's SID is this prefix followed by the uid, so uid77777 ends in -77777 even though no
    // account has that number.
    const std::u16string machine_user = u"S-1-5-21-1004336348-1177238915-682003330-";
    const Case cases[] = {
        {"the caller's own name", user_name(), u"", u"LAB-PC", SidTypeUser},
        {"SYSTEM", u"SYSTEM", u"S-1-5-18", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {"qualified SYSTEM", u"nt authority\\system", u"S-1-5-18", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {"Administrators", u"Administrators", u"S-1-5-32-544", u"BUILTIN", SidTypeAlias},
        {"qualified Administrators", u"BUILTIN\\Administrators", u"S-1-5-32-544", u"BUILTIN", SidTypeAlias},
        {"uid without account", u"uid77777", machine_user + u"77777", u"LAB-PC", SidTypeUser},
        {"computer-qualified uid", u"LAB-PC\\uid5", machine_user + u"5", u"LAB-PC", SidTypeUser},
        {"a LocalSystem uid", u"uid4242", u"S-1-5-18", u"NT AUTHORITY", SidTypeWellKnownGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lookup l = lookup(nullptr, c.account);
        ASSERT_TRUE(l.ok) << l.error;
        if (!c.sid.empty()) EXPECT_EQ(sid_text(l.sid), c.sid);
        else EXPECT_EQ(l.sid, token_user_sid());
        EXPECT_EQ(l.domain, c.domain);
        EXPECT_EQ(l.use, c.use);
    }
    // Names that must not resolve: an unknown account, a wrong domain or computer, "uid" without
    // digits or with a letter after them, and a number too large for a 32-bit uid.
    for (const std::u16string unknown : {u"no-such-account-xyz", u"OTHER\\SYSTEM", u"uid", u"uid12x",
                                         u"OTHER-PC\\uid5", u"uid99999999999"}) {
        SCOPED_TRACE(win32::utf16_to_utf8(unknown));
        const Lookup l = lookup(nullptr, unknown);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.error, ERROR_NONE_MAPPED);
    }
    EXPECT_TRUE(lookup(u"lab-pc", u"SYSTEM").ok);
    // The account is one that resolves locally, so the error can only come from the computer's
    // name.
    const Lookup remote = lookup(u"OTHER-PC", u"SYSTEM");
    EXPECT_FALSE(remote.ok);
    EXPECT_EQ(remote.error, RPC_S_SERVER_UNAVAILABLE);
}

// Makes the SID buffer too small first and the domain buffer second. Either failure must report
// the sizes needed, so that a caller can grow its buffers and call again.
TEST(LookupAccountName, TooSmallBuffersGiveBothSizesThenTheRetryWorks) {
    TempMachine m;
    const std::u16string me = user_name();
    const std::vector<BYTE> expected = token_user_sid();
    // One byte short, the closest size that must still be refused.
    std::vector<BYTE> sid(expected.size() - 1);
    std::u16string domain(260, u'\0');
    DWORD sid_size = static_cast<DWORD>(sid.size()), domain_size = 260;
    SID_NAME_USE use{};
    EXPECT_FALSE(LookupAccountNameW(nullptr, me.c_str(), sid.data(), &sid_size, domain.data(),
                                    &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sid_size, expected.size());
    // Reported although the domain buffer was large enough. The number includes the terminator.
    const DWORD domain_needed = domain_size;
    EXPECT_GT(domain_needed, 1u);

    // The caller's loop: grow the SID buffer to what was asked for.
    sid.resize(sid_size);
    // Room for the terminator alone; the check above that more than 1 is needed makes this surely
    // too small.
    domain_size = 1;
    EXPECT_FALSE(LookupAccountNameW(nullptr, me.c_str(), sid.data(), &sid_size, domain.data(),
                                    &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(domain_size, domain_needed);
    // Uses the sizes exactly as the failed call left them, as a caller that retries would.
    EXPECT_TRUE(LookupAccountNameW(nullptr, me.c_str(), sid.data(), &sid_size, domain.data(),
                                   &domain_size, &use));
    EXPECT_EQ(sid, expected);
    // Success gives the length without the terminator: a domain of six letters asks for 7 and
    // comes back as 6.
    EXPECT_EQ(domain_size, domain_needed - 1);
    EXPECT_TRUE(IsValidSid(sid.data()));
}

}  // namespace
