// Named mutexes and events across processes: names, ownership and
// abandonment, pulses, wait-any, descriptors against an unprivileged child,
// the object's end with its last holder, and damaged object files.

#include "win32/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/fork_signal.h"
#include "support/temp_machine.h"
#include "win32/errors.h"

// A forked child of this program holds its parent's blocks as the fork left
// them (a fork handler drops the parent's lists without freeing them): the
// leak check at a child's exit (under the address sanitizer) would report
// those, not the child's own (a child here exits in order to have its exit
// handlers run).
const pid_t test_program = ::getpid();
extern "C" int __lsan_is_turned_off() { return ::getpid() != test_program; }

namespace {

// Runs `body` in a forked child; returns its exit status (128 + signal when
// killed, -1 when it did not end within a minute).
int run_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    return exit_code_within(child);
}

bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// What a namespace folder holds: "object" for a file an object has, "ended"
// for one this process keeps for its next event, else the file's name.
std::vector<std::string> objects_in(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    const std::string ended = ".ended-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        found.push_back(name.rfind(ended, 0) == 0 ? "ended" : name[0] != '.' ? "object" : name);
    }
    return found;
}

using Signal = test_support::ForkSignal;

TEST(NamedObjects, NamesKindsAndErrors) {
    TempMachine m;
    const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VxTestEvent");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const HANDLE again = CreateEventW(nullptr, FALSE, TRUE, u"vxtestevent");  // same namespace and name
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(SetEvent(again));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // manual: stays set

    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Local\\VxTestEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"VxNoSuchMutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    const std::u16string long_name(256, u'n');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, long_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x4321), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(first);
    CloseHandle(again);
}

TEST(NamedObjects, MutexIsRecursiveAndOwnedByOneThread) {
    TempMachine m;
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\VxTestMutex");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);  // recursion
    DWORD other = 0, other_release = 0;
    std::thread([&] {
        other = WaitForSingleObject(mutex, 0);
        other_release = ReleaseMutex(mutex) ? 0 : GetLastError();
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_EQ(other_release, ERROR_NOT_OWNER);
    EXPECT_EQ(run_child([] {
                  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\VxTestMutex");
                  return h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(run_child([] {
                  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\VxTestMutex");
                  return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h) ? 0 : 1;
              }),
              0);
    CloseHandle(mutex);
}

TEST(NamedObjects, OwnerThatEndsAbandonsTheMutex) {
    TempMachine m;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\VxAbandoned");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(run_child([mutex] { return WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0 ? 0 : 1; }), 0);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // consistent again
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(NamedObjects, PulseReleasesOnlyWaitsInProgressAndLeavesItClear) {
    TempMachine m;
    for (const BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        const HANDLE event = CreateEventW(nullptr, manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(PulseEvent(event));  // nobody waiting: nothing kept
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            result = WaitForSingleObject(event, 5000);
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) {
            PulseEvent(event);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waiter.join();
        EXPECT_EQ(result.load(), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        CloseHandle(event);
    }
}

TEST(NamedObjects, WaitAnyTakesTheLowestSignalled) {
    TempMachine m;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"VxAnyMutex");
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"VxAnyEvent");
    ASSERT_TRUE(mutex && event);
    Signal held, finish;
    const pid_t child = ::fork();
    if (child == 0) {
        WaitForSingleObject(mutex, INFINITE);
        held.send();
        finish.receive();
        ::_exit(0);
    }
    ASSERT_TRUE(held.receive());
    const HANDLE both[] = {mutex, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);  // auto event consumed
    finish.send();
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(mutex);
    CloseHandle(event);
}

TEST(NamedObjects, DescriptorLimitsAnUnprivilegedChildToWaiting) {
    TempMachine m;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:(A;OICI;0x001F0003;;;SY)(A;OICI;0x00100000;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE event = CreateEventW(&sa, TRUE, FALSE, u"Global\\VxRestricted");
    LocalFree(sd);
    ASSERT_NE(event, nullptr);
    Signal waiting;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!drop_to_nobody()) ::_exit(10);
        if (CreateEventW(nullptr, TRUE, FALSE, u"Global\\VxRestricted") || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(11);
        if (OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\VxRestricted") || GetLastError() != ERROR_ACCESS_DENIED)
            ::_exit(12);
        const HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\VxRestricted");
        if (!h) ::_exit(13);
        if (SetEvent(h) || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(14);
        if (ResetEvent(h) || PulseEvent(h)) ::_exit(15);
        waiting.send();
        ::_exit(WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 ? 0 : 16);
    }
    ASSERT_TRUE(waiting.receive());
    ASSERT_TRUE(SetEvent(event));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CloseHandle(event);
}

TEST(NamedObjects, ObjectEndsWithItsLastHolderEvenAKilledOne) {
    TempMachine m;
    const char16_t* name = u"Global\\VaultrixDiskPartiallyInstalledEvent";
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name);
    ASSERT_NE(event, nullptr);
    Signal opened;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!OpenEventW(SYNCHRONIZE, FALSE, name)) ::_exit(1);
        opened.send();
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(opened.receive());
    CloseHandle(event);
    event = OpenEventW(SYNCHRONIZE, FALSE, name);  // the child still holds it: still set
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    event = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(objects_in(m.path("run/objects")), std::vector<std::string>{"ended"});
}

// The file of an event that ended here serves the process's next event, which
// starts afresh under its own name; nobody finds it under the old one, and it
// goes when the process exits; one mapped before a fork is not kept. A
// mutex's file is removed as before.
TEST(NamedObjects, AnEndedEventsFileServesTheNextEventAfresh) {
    TempMachine m;
    const auto objects = [&] { return objects_in(m.path("run/objects")); };
    const auto make_and_end = [](const char16_t* name) {
        const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name);
        return event && CloseHandle(event);
    };
    ASSERT_TRUE(make_and_end(u"Global\\VxFirst"));
    ASSERT_EQ(objects(), std::vector<std::string>{"ended"});
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\VxMutex");
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    EXPECT_TRUE(objects().empty());  // the mutex took the kept file, and it went with the mutex

    ASSERT_TRUE(make_and_end(u"Global\\VxFirst"));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VxSecond");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(objects(), std::vector<std::string>{"object"});
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // not the first one's state
    // A process that ends without exiting in order leaves its file; the next
    // that keeps one in the folder removes it.
    const pid_t killed = ::fork();
    if (killed == 0) ::_exit(make_and_end(u"Global\\VxKilled") ? 0 : 1);
    int status = 0;
    ::waitpid(killed, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(objects().size(), 2u);
    Signal checked;
    const pid_t child = ::fork();
    if (child == 0) {
        // Another process finds the new event by its name, not the old one.
        const HANDLE second = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\VxSecond");
        if (!second || WaitForSingleObject(second, 0) != WAIT_TIMEOUT || !SetEvent(second)) ::_exit(1);
        if (OpenEventW(SYNCHRONIZE, FALSE, u"Global\\VxFirst") || GetLastError() != ERROR_FILE_NOT_FOUND) ::_exit(2);
        // The file of one it makes and ends goes when it exits (and the
        // killed one's when it keeps its own).
        if (!make_and_end(u"Global\\VxChild")) ::_exit(3);
        checked.send();
        std::exit(0);
    }
    ASSERT_TRUE(checked.receive());
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // set by the child
    EXPECT_EQ(objects(), std::vector<std::string>{"object"});
    // Mapped before those forks: a child might still hold it, so it goes.
    CloseHandle(event);
    EXPECT_TRUE(objects().empty());
    ASSERT_TRUE(make_and_end(u"Global\\VxThird"));
    ASSERT_EQ(objects(), std::vector<std::string>{"ended"});

    // While this process keeps the file, another makes an event of the name
    // anew, and this one then opens that.
    const pid_t maker = ::fork();
    if (maker == 0) {
        const HANDLE made = CreateEventW(nullptr, TRUE, TRUE, u"Global\\VxSecond");
        if (!made || GetLastError() != ERROR_SUCCESS) ::_exit(1);
        checked.send();
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(checked.receive());
    event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VxSecond");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
}

// A file kept in a folder that has gone since (its machine removed) holds no
// place: the process keeps the file of an event that ended in every new
// machine, however many went before.
TEST(NamedObjects, KeptFilesOfGoneFoldersLeaveRoomForNewOnes) {
    for (int gone = 0; gone < 12; ++gone) {
        SCOPED_TRACE(gone);
        TempMachine m;
        const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"Global\\VxEnded");
        ASSERT_NE(event, nullptr);
        CloseHandle(event);
        EXPECT_EQ(objects_in(m.path("run/objects")), std::vector<std::string>{"ended"});
    }
}

// Handles of one process to one name share the object, each with the access
// it was opened with; once the name leads elsewhere (run/ cleared at a boot)
// a new handle gets the object found there, not the one still held.
TEST(NamedObjects, HandlesOfOneProcessShareTheObjectWithTheirOwnAccess) {
    TempMachine m;
    const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"VxShared");
    ASSERT_NE(first, nullptr);
    const HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, u"VxShared");
    ASSERT_NE(waiter, nullptr);
    EXPECT_FALSE(SetEvent(waiter));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"VxShared"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    for (const auto& entry : std::filesystem::directory_iterator(m.path("run/objects")))
        std::filesystem::remove(entry.path());
    const HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"VxShared");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    for (const HANDLE h : {first, waiter, fresh}) CloseHandle(h);
}

// An ended unnamed object's memory serves a later one, but never one that a
// forked child may still hold (made before the fork), nor, in the child, one
// its parent kept: the parent's new events, set, leave all of the child's
// clear.
TEST(NamedObjects, UnnamedEventsOfAParentAndItsForkedChildStayApart) {
    TempMachine m;
    std::vector<HANDLE> ended;
    for (int i = 0; i < 8; ++i) ended.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (const HANDLE h : ended) CloseHandle(h);
    const HANDLE inherited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(inherited, nullptr);
    Signal made, done;
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<HANDLE> own{inherited};
        for (int i = 0; i < 16; ++i) own.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        made.send();
        done.receive();
        for (const HANDLE h : own)
            if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) ::_exit(1);
        ::_exit(0);
    }
    ASSERT_TRUE(made.receive());
    CloseHandle(inherited);
    std::vector<HANDLE> mine;
    for (int i = 0; i < 24; ++i) mine.push_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    done.send();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's event was set by its parent";
    for (const HANDLE h : mine) CloseHandle(h);
}

// Every byte of another process's objects this process can read: each
// shared mapping it has (inherited over a fork) and each file in `fds`.
std::vector<std::string> readable_object_bytes(const std::vector<int>& fds) {
    std::vector<std::string> views;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t first = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &first, &end, perms) != 3) continue;
        if (perms[0] == 'r' && perms[3] == 's')
            views.emplace_back(reinterpret_cast<const char*>(first), end - first);
    }
    for (const int fd : fds) {
        std::string bytes(8192, '\0');
        bytes.resize(std::max<ssize_t>(0, ::pread(fd, bytes.data(), bytes.size(), 0)));
        views.push_back(std::move(bytes));
    }
    return views;
}

// An event's file or unnamed record serves the next event only when no other
// process may still hold it: another user who opened the old event's file
// while its descriptor let everyone wait (mode 0644) and kept the descriptor,
// or a child forked while the old event was open, or while its file or
// record was kept for the next event, that became another user, sees nothing
// of a new event whose descriptor is the system's alone.
TEST(NamedObjects, residue_AnEarlierHolderOfAKeptEventFileSeesNothingOfTheNextEvent) {
    TempMachine m;
    const auto attributes = [](const char16_t* sddl, PSECURITY_DESCRIPTOR& sd) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
        return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    };
    PSECURITY_DESCRIPTOR open_sd = nullptr, strict_sd = nullptr;
    SECURITY_ATTRIBUTES everyone_waits = attributes(u"D:(A;OICI;0x001F0003;;;SY)(A;OICI;0x00100000;;;WD)", open_sd);
    SECURITY_ATTRIBUTES system_only = attributes(u"D:(A;OICI;GA;;;SY)", strict_sd);
    const std::u16string secret_name = u"VXSECRETSTATE";
    const std::string secret_bytes(reinterpret_cast<const char*>(secret_name.data()), secret_name.size() * 2);

    enum class Fork { none, while_open, while_kept };
    struct Case { const char* name; bool named; Fork fork; };
    const Case cases[] = {
        {"another user opened the old event's file", true, Fork::none},
        {"a child forked while it was open became another user", true, Fork::while_open},
        {"a child forked while its file was kept became another user", true, Fork::while_kept},
        {"a child forked while its unnamed record was kept became another user", false, Fork::while_kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&](SECURITY_ATTRIBUTES* sa, BOOL set, const char16_t* name) {
            return CreateEventW(sa, TRUE, set, c.named ? name : nullptr);
        };
        HANDLE old_event = nullptr;
        if (c.fork != Fork::none) old_event = make(&everyone_waits, FALSE, u"Global\\VxOld");
        if (c.fork == Fork::while_kept) {
            EXPECT_TRUE(CloseHandle(old_event));
            old_event = nullptr;
        }
        // Forked here, while no other thread of this process runs.
        Signal made, held, replaced;
        test_support::ChildAs other(65534, 65534, [&]() -> std::string {
            std::vector<int> fds;
            if (c.fork == Fork::none) {
                if (!made.receive()) return "no signal";
                for (const auto& entry : std::filesystem::directory_iterator(m.path("run/objects")))
                    fds.push_back(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
                if (fds.empty()) return "no file";
            }
            const std::vector<std::string> before = readable_object_bytes(fds);
            held.send();
            if (!replaced.receive()) return "no signal";
            const std::vector<std::string> after = readable_object_bytes(fds);
            if (after.size() != before.size()) return "other mappings";
            for (std::size_t i = 0; i < after.size(); ++i)
                if (after[i] != before[i])
                    return after[i].find(secret_bytes) != std::string::npos ? "the new event's name"
                                                                          : "the new event's state";
            return "nothing";
        });
        if (c.fork == Fork::none) {
            old_event = make(&everyone_waits, FALSE, u"Global\\VxOld");
            made.send();
        }
        EXPECT_EQ(old_event != nullptr, c.fork != Fork::while_kept);
        EXPECT_TRUE(held.receive());
        if (old_event) CloseHandle(old_event);
        const HANDLE secret = make(&system_only, TRUE, u"Global\\VxSecretState");
        EXPECT_NE(secret, nullptr);
        replaced.send();
        EXPECT_EQ(other.result(), "nothing");
        CloseHandle(secret);
    }
    LocalFree(open_sd);
    LocalFree(strict_sd);
}

TEST(NamedObjects, DamagedObjectFilesAreRefused) {
    TempMachine m;
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"VxDamaged");
    ASSERT_NE(event, nullptr);
    const auto file = std::filesystem::directory_iterator(m.path("run/objects"))->path();
    const auto size = std::filesystem::file_size(file);
    for (const auto wrong : {size / 2, size + 4096}) {
        std::filesystem::resize_file(file, wrong);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"VxDamaged"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    std::filesystem::resize_file(file, size);
    {
        FILE* f = std::fopen(file.c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, 8, SEEK_SET);
        const std::uint32_t version = 99;
        std::fwrite(&version, 4, 1, f);
        std::fclose(f);
    }
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"VxDamaged"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace

// Squatting as an unprivileged user would try it: making the system's
// global object first, rewriting its file, planting one beside it. Only
// the system makes global objects, and no file another user could have
// made or can write is ever mapped; session-local names stay each user's.
TEST(NamedObjects, hardening_OnlyTheSystemMakesGlobalObjectsAndNoForeignFileIsMapped) {
    TempMachine m;
    constexpr const char16_t* name = u"Global\\VaultrixDiskManagerCryptMutex";
    const auto as_nobody = [](const std::function<std::string()>& body) {
        return test_support::in_child_as(65534, 65534, body);
    };
    EXPECT_EQ(as_nobody([&] {
                  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
                  const DWORD error = mutex ? 0 : GetLastError();
                  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\VxSquat");
                  return std::to_string(error) + " " + std::to_string(event ? 0 : GetLastError());
              }),
              "5 5");

    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE mutex = CreateMutexW(&sa, FALSE, name);
    LocalFree(sd);
    ASSERT_NE(mutex, nullptr);
    const auto file = std::filesystem::directory_iterator(m.path("run/objects"))->path();
    EXPECT_EQ(as_nobody([&] {
                  const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
                  const int rewrite = ::open(file.c_str(), O_RDWR);
                  const std::string planted = m.path("run/objects/planted").string();
                  const int plant = ::open(planted.c_str(), O_RDWR | O_CREAT, 0666);
                  return std::to_string(h ? 0 : GetLastError()) + " " + std::to_string(rewrite) + " " +
                         std::to_string(plant);
              }),
              "5 -1 -1");
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));

    struct Case { const char* name; uid_t owner; mode_t mode; };
    const Case foreign[] = {{"owned by another user", 65534, 0600}, {"writable by others", 0, 0666},
                            {"writable by its group", 0, 0620}};
    for (const Case& c : foreign) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(again, nullptr);
    if (again) CloseHandle(again);
    CloseHandle(mutex);

    const HANDLE mine = CreateEventW(nullptr, TRUE, TRUE, u"VxSessionEvent");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(as_nobody([] {
                  const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Local\\VxSessionEvent");
                  if (!h) return "create failed: " + std::to_string(GetLastError());
                  const bool fresh = GetLastError() == ERROR_SUCCESS;
                  return std::string(fresh && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? "own" : "shared");
              }),
              "own");
    CloseHandle(mine);
}
