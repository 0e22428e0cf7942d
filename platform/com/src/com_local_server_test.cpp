// Local-server activation and call marshalling against the test server
// (tests/support/com_local_server), which COM starts through the class's
// LocalServer32 in a TempMachine: start on first request, the Get/Set table
// across processes, one apartment thread for all clients, the server's end,
// admission, and frames that make no sense.

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "com/activation.h"
#include "com/com_ptr.h"
#include "com/com_test_hooks.h"
#include "com/guid_text.h"
#include "com/object.h"
#include "com/registrar.h"
#include "machine/unix_socket.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/com_local_server/test_interfaces.h"
#include "support/temp_machine.h"
#include "ui/messages.h"
#include "win32/identity.h"
#include "win32/text.h"
#include "win32/threads.h"

namespace {

using com::ComPtr;

// Has COM start a real server process through LocalServer32 and calls it from this process, from
// other threads and from forked children. The fixture registers two classes under one AppID and
// enters the multithreaded apartment; its destructor leaves it and waits for each recorded server
// to end. Environment variables steer the server, and the pids in its record show how many were
// started, which is how tests tell a shared server from a new one. Later tests send raw frames
// past the proxies, or publish a class from a thread of this process in place of a server.
constexpr char record_variable[] = "VXCOM_TEST_SERVER_RECORD";
// Unset for an ordinary server. With "silent" the server starts and records its pid but publishes
// no class, which the start timeout test relies on.
constexpr char mode_variable[] = "VXCOM_TEST_SERVER_MODE";
// Carries a security descriptor as text for the server to use as its own; unset when a test wants
// only the AppID's setting to count.
constexpr char sddl_variable[] = "VXCOM_TEST_SERVER_SDDL";

// Waits (bounded) for a process that is not our child to end.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    // waitpid works only on our own children, so a pidfd is polled: it turns readable when the
    // process ends. It also stays tied to that process if the pid is used again.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that the process is already gone, which counts as ended; any other failure to
    // open it counts as not ended.
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    // poll gives 1 when the process has ended and 0 when the limit runs out. A limit of 0 asks for
    // the state right now without waiting.
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
    return ended;
}

class LocalServerMachine : public ::testing::Test {
protected:
    // The environment is set before any activation because a server inherits it when it starts.
    // The mode and descriptor are cleared so that a test begins with an ordinary server.
    LocalServerMachine() {
        test_support::register_test_marshalling();
        ::setenv(record_variable, machine_.path("servers.log").c_str(), 1);
        ::unsetenv(mode_variable);
        ::unsetenv(sddl_variable);
        // Uses ASSERT inside a void function, while the next line has EXPECT: a gtest ASSERT
        // returns from its function, which a constructor does not allow.
        register_server(win32::utf8_to_utf16(VXCOM_TEST_LOCAL_SERVER_PATH));
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    // The test body's pointers are gone by now, so after CoUninitialize nothing in this process
    // should hold a server, and each one has to end by itself.
    ~LocalServerMachine() override {
        CoUninitialize();
        // No server outlives its test.
        for (const pid_t pid : servers()) {
            // The long limit only costs time when a server hangs. Such a server is reported and
            // killed, so it cannot disturb the next test.
            if (!ends_within(pid, std::chrono::seconds(30))) {
                ADD_FAILURE() << "server " << pid << " still running";
                ::kill(pid, SIGKILL);
            }
        }
        ::unsetenv(record_variable);
        ::unsetenv(mode_variable);
        ::unsetenv(sddl_variable);
    }

    // Both classes under one AppID, served by `server` (extra AppID items
    // such as an AccessPermission in `app_items`).
    static void register_server(std::u16string_view server, std::u16string_view app_items = u"") {
        // Each name matches a %...% mark in the script. Both classes point to the same AppID and
        // program, so one process can serve the two of them.
        const com::Replacement replacements[] = {
            {u"DOC", com::guid_text(CLSID_TestDocument)},
            {u"STATUS", com::guid_text(CLSID_TestStatus)},
            {u"APPID", com::guid_text(APPID_TestServer)},
            {u"SERVER", std::u16string(server)}};
        // The AppID's items are script text of the test's own.
        std::u16string script =
            u"HKCR { NoRemove AppID { ForceRemove '%APPID%' = s 'Test' { ITEMS } }"
            u" NoRemove CLSID {"
            u" ForceRemove '%DOC%' { val AppID = s '%APPID%' LocalServer32 = s '%SERVER%' }"
            u" ForceRemove '%STATUS%' { val AppID = s '%APPID%' LocalServer32 = s '%SERVER%' } } }";
        // The items are put in before the script is parsed, as they are script syntax and not a
        // value. 5 is the length of "ITEMS", and with no items the AppID key is left with an empty
        // body.
        script.replace(script.find(u"ITEMS"), 5, app_items);
        ASSERT_EQ(com::run_registry_script(script, replacements, true), S_OK);
    }

    // Gives the pid of each server started so far in this test, ended ones included, in the order
    // they were recorded. With no record file yet the list is empty.
    std::vector<pid_t> servers() const {
        std::vector<pid_t> pids;
        std::ifstream file(machine_.path("servers.log"));
        for (int pid; file >> pid;) pids.push_back(pid);
        return pids;
    }

    // Creates the document and checks the result against expected. On failure the pointer comes
    // back empty, so callers that go on to use it assert on it first.
    static ComPtr<ITestDocument> document(HRESULT expected = S_OK) {
        ComPtr<ITestDocument> object;
        // CLSCTX_ALL also allows an in-process server, but the class has no such key, so the
        // request goes to the local server.
        EXPECT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL, IID_ITestDocument,
                                   object.put_void()),
                  expected);
        return object;
    }

    TempMachine machine_;
};

// Takes the length from the BSTR's prefix, so a NUL inside the text does not cut it short. Another
// type or a null string gives a marker that matches no expected text.
std::u16string text_of(const VARIANT& v) {
    return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                        : u"(not a text)";
}

// Follows one server from start to end: it serves two classes, answers QueryInterface across
// processes, and exits when the last pointer of any client is gone.
TEST_F(LocalServerMachine, StartedOnFirstCreateSharedByBothClassesEndedByTheLastRelease) {
    ComPtr<ITestDocument> doc = document();
    ASSERT_TRUE(doc);
    ComPtr<ITestStatus> status;
    ASSERT_EQ(CoCreateInstance(CLSID_TestStatus, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestStatus,
                               status.put_void()),
              S_OK);
    ASSERT_EQ(servers().size(), 1u);  // the second class came from the running server

    // QueryInterface crosses too: IUnknown of the object, and back.
    ComPtr<IUnknown> unknown;
    // Three pointers now lead to the one document object, and all of them must go before only the
    // status object keeps the server alive.
    ASSERT_EQ(doc->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    ComPtr<ITestDocument> again;
    EXPECT_EQ(unknown->QueryInterface(IID_ITestDocument, again.put_void()), S_OK);
    ComPtr<ITestStatus> wrong;
    // The two classes share a process but not an object, so the document must not answer for the
    // status interface.
    EXPECT_EQ(doc->QueryInterface(IID_ITestStatus, wrong.put_void()), E_NOINTERFACE);

    const pid_t server = servers().front();
    doc.reset();
    unknown.reset();
    again.reset();
    // A limit of 0 looks once without waiting. It can only catch a server that ended too soon, so
    // it costs nothing when all is well.
    EXPECT_FALSE(ends_within(server, std::chrono::milliseconds(0)));  // status still holds it
    status.reset();
    EXPECT_TRUE(ends_within(server, std::chrono::seconds(30)));
}

// Each release ends the server while the next activation may already reach
// its socket: that activation is told the server is stopping and goes on to
// a new one.
TEST_F(LocalServerMachine, CreatingRightAfterTheLastReleaseReachesALiveServer) {
    VARIANT empty;
    VariantInit(&empty);
    // doc is local to the loop body, so each round ends with the last release and the next
    // creation follows at once. The repetition gives the race between the two several chances to
    // happen.
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        ComPtr<ITestDocument> doc = document();
        ASSERT_TRUE(doc);
        VARIANT output;
        VariantInit(&output);
        LONG result = 0;
        // Creation alone might succeed against a server about to leave; a completed call shows
        // that the object really is served.
        ASSERT_EQ(doc->Get(eDPM_GET_ALL_POLICIES, empty, &output, &result, nullptr, empty, nullptr),
                  S_OK);
        VariantClear(&output);
    }
}

// Sends each row through a proxy and checks that nulls arrive as nulls and that only the results
// the server wrote are changed on the caller's side.
TEST_F(LocalServerMachine, GetAndSetCarryNullPointersAndOnlyWhatTheServerWrote) {
    ComPtr<ITestDocument> doc = document();
    ASSERT_TRUE(doc);
    ComPtr<ITestStatus> status;
    ASSERT_EQ(CoCreateInstance(CLSID_TestStatus, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestStatus,
                               status.put_void()),
              S_OK);
    // 1 << 19 is 524288 characters of 2 bytes each, 1048576 bytes in all. Every row sends this
    // text as its input, not only the last one.
    const std::u16string big(1u << 19, u'x');  // 1 MiB of text
    struct Row {
        const char* name;
        bool set;
        bool five;  // the status object's five-parameter Get
        // Command 0 returns the document, 1 fails inside the handler and 7 is not known to the
        // server.
        int command;
        bool null_output, null_error;
        // A handler failure still returns S_OK from the call; the failure itself travels in the
        // result and the error text. Only a bad command or a null output changes the HRESULT.
        HRESULT hr;
        std::u16string output;  // empty: not written
        bool result_written, error_written;
    } rows[] = {
        {"document", false, false, 0, false, false, S_OK, test_document, false, false},
        {"document, five parameters", false, true, 0, false, false, S_OK, test_document, false, false},
        {"null output reaches the server", false, false, 0, true, false, E_POINTER, u"", false, false},
        {"handler failure", false, false, 1, false, false, S_OK, u"", true, true},
        {"handler failure, null error", false, false, 1, false, true, S_OK, u"", true, false},
        {"handler failure, five parameters", false, true, 1, false, false, S_OK, u"", true, true},
        {"bad command", false, false, 7, false, false, test_bad_command, u"", false, false},
        {"1 MiB document", true, false, 0, false, false, S_OK, big, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        com::Bstr input_text(big.c_str());
        VARIANT input;
        VariantInit(&input);
        input.vt = VT_BSTR;
        input.bstrVal = input_text.get();
        VARIANT empty;
        VariantInit(&empty);
        VARIANT output;
        // Given a type and value by hand in place of VariantInit, so that an untouched output can
        // be told from one that was cleared.
        output.vt = VT_I4;
        output.lVal = 0x5555;  // sentinels: unwritten outs keep them
        LONG result = 0x1234;
        // error starts out with this string's pointer. Finding the same pointer after the call
        // proves that nothing was written, and a new one is a separate string that the caller has
        // to free.
        com::Bstr sentinel(u"sentinel");
        BSTR error = sentinel.get();
        HRESULT hr;
        const auto c = static_cast<enGWANCommand>(row.command);
        // Null only when the row says so. The server then has to see a null as well, which is how
        // the E_POINTER row gets its answer.
        VARIANT* out = row.null_output ? nullptr : &output;
        BSTR* err = row.null_error ? nullptr : &error;
        if (row.five) hr = status->Get(c, input, out, &result, err);
        else if (row.set) hr = doc->Set(c, input, out, &result, err, empty, nullptr);
        else hr = doc->Get(c, input, out, &result, err, empty, nullptr);
        EXPECT_EQ(hr, row.hr);
        if (row.output.empty()) {
            EXPECT_EQ(output.vt, VT_I4);
            EXPECT_EQ(output.lVal, 0x5555);
        } else {
            EXPECT_EQ(text_of(output), row.output);
            // A written output belongs to the caller. In the other branch the value is still the
            // integer sentinel, which owns nothing.
            VariantClear(&output);
        }
        EXPECT_EQ(result, row.result_written ? test_host_code : 0x1234);
        if (row.error_written) {
            ASSERT_NE(error, sentinel.get());
            EXPECT_EQ(std::u16string(error), test_error_text);
            // Freed only in this branch: when nothing was written, error still points at the
            // sentinel, which its Bstr owns.
            SysFreeString(error);
        } else {
            EXPECT_EQ(error, sentinel.get());
        }
        // The by-value input stays the caller's, unchanged.
        EXPECT_EQ(input.bstrVal, input_text.get());
    }
}

// Four client threads call at the same time, and the server reports which thread ran each call and
// how many calls were inside at that moment.
TEST_F(LocalServerMachine, CallsOfAllClientThreadsRunOneAtATimeOnTheServersThread) {
    // Holds the server for the whole test. Without it the server could end between two clients,
    // and a second process would spoil the thread and server counts.
    ComPtr<ITestDocument> keep = document();
    ASSERT_TRUE(keep);
    std::set<LONG> threads;
    std::vector<LONG> inside;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            // Each client thread needs an apartment of its own before it may create anything.
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            {
                // The inner block ends the pointer's life before CoUninitialize, so the release
                // still happens inside the apartment.
                ComPtr<ITestDocument> doc = document();
                VARIANT empty;
                VariantInit(&empty);
                // Testing doc here keeps a failed creation from calling through null; the missing
                // calls then show up in the total of 100.
                for (int i = 0; i < 25 && doc; ++i) {
                    VARIANT output;
                    VariantInit(&output);
                    LONG result = 0;
                    // Command 2 puts the server's thread id in the output and the number of calls
                    // inside in the result.
                    ASSERT_EQ(doc->Get(static_cast<enGWANCommand>(2), empty, &output, &result,
                                       nullptr, empty, nullptr),
                              S_OK);
                    // Taken only after the call has returned. Holding it across the call would
                    // make the clients take turns and hide any overlap in the server.
                    std::lock_guard lock(mutex);
                    threads.insert(output.lVal);
                    inside.push_back(result);
                }
            }
            CoUninitialize();
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(threads.size(), 1u);
    // 4 threads times 25 calls. A client that gave up early would make this fall short, so the
    // checks around it cannot pass on fewer calls.
    EXPECT_EQ(inside.size(), 100u);
    // A value above 1 would mean that a call began while another was still running.
    for (const LONG n : inside) EXPECT_EQ(n, 1);
    EXPECT_EQ(servers().size(), 1u);
}

// The client is killed while holding an object, so no Release is sent. The server has to notice
// that the client is gone and drop its objects itself.
TEST_F(LocalServerMachine, AKilledClientsObjectsAreReleasedAndTheServerEnds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(ready[0]);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // A plain pointer, so no destructor gives the object back.
        ITestDocument* doc = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_ALL,
                                            IID_ITestDocument, reinterpret_cast<void**>(&doc));
        const char answer = SUCCEEDED(hr) ? 'y' : 'n';
        // Tells the parent that the object is now held. A kill before this point could come before
        // there was anything to clean up.
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        ::pause();  // killed here, holding the object
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // Waits for the child's answer. The parent has closed its own write end, so if the child dies
    // early the read gives 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    ASSERT_EQ(servers().size(), 1u);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(ends_within(servers().front(), std::chrono::seconds(30)));
}

// A lost server shows up as an error from the call, both in the call that was running and in the
// later ones through the same pointer.
TEST_F(LocalServerMachine, AServerThatDiesInACallIsUnavailable) {
    ComPtr<ITestDocument> doc = document();
    ASSERT_TRUE(doc);
    VARIANT empty, output;
    VariantInit(&empty);
    VariantInit(&output);
    LONG result = 0;
    // Command 3 makes the server die while it handles the call, so no reply comes back.
    EXPECT_EQ(doc->Get(static_cast<enGWANCommand>(3), empty, &output, &result, nullptr, empty, nullptr),
              RPC_S_SERVER_UNAVAILABLE_HRESULT);
    // The proxy does not start a new server by itself: its object is gone with the old process,
    // and the client must create another.
    EXPECT_EQ(doc->Get(eDPM_GET_ALL_POLICIES, empty, &output, &result, nullptr, empty, nullptr),
              RPC_S_SERVER_UNAVAILABLE_HRESULT);
    EXPECT_EQ(output.vt, VT_EMPTY);
}

// Two ways for a server not to appear, with the same error: a process that runs but does not
// publish in time, and a program that does not exist.
TEST_F(LocalServerMachine, NoServerInTimeOrNoProgramFailsTheActivation) {
    {
        ::setenv(mode_variable, "silent", 1);
        // Long enough for a loaded machine to start the server and let it log.
        com::ScopedServerStartTimeout limit(std::chrono::seconds(3));
        document(CO_E_SERVER_EXEC_FAILURE);
        ::unsetenv(mode_variable);
    }
    ASSERT_EQ(servers().size(), 1u);  // started, never published, ended by COM
    EXPECT_TRUE(ends_within(servers().front(), std::chrono::seconds(30)));

    // Registering again replaces the program path of both classes, so the next activation tries a
    // file that is not there.
    register_server(u"/nonexistent/VxTestServer.exe");
    document(CO_E_SERVER_EXEC_FAILURE);
    // Still the one pid from the first half: nothing was started for the missing program.
    EXPECT_EQ(servers().size(), 1u);
}

// Neither request may start a process: one leaves out the local context, the other names a class
// with no key at all.
TEST_F(LocalServerMachine, ActivationWithoutALocalContextOrRegistrationFindsNothing) {
    ComPtr<ITestDocument> doc;
    // The class has a LocalServer32 key but no in-process one, so the key that exists must not be
    // used for this context.
    EXPECT_EQ(CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_INPROC_SERVER, IID_ITestDocument,
                               doc.put_void()),
              REGDB_E_CLASSNOTREG);
    const CLSID nowhere{0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
    EXPECT_EQ(CoCreateInstance(nowhere, nullptr, CLSCTX_ALL, IID_ITestDocument, doc.put_void()),
              REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(servers().empty());
}

// A class socket whose listener is an ordinary user is no server of the
// system's: the client refuses it before it sends anything.
TEST_F(LocalServerMachine, AServerThatIsNotTheSystemsIsRefused) {
    // Open to everyone, because the child creates its socket here after it has become an ordinary
    // user.
    const auto plant = machine_.path("plant");
    std::filesystem::create_directories(plant);
    ::chmod(plant.c_str(), 0777);
    // ready carries one byte from the child once it listens. hold carries nothing: closing the
    // parent's end is the signal for the child to leave.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        // Stays 'n' unless the change of user and the listening both succeed, so a setup that did
        // not work fails the test at the parent's check.
        char answer = 'n';
        machine::UnixSocket listener;
        // The order matters: after setuid the process no longer has the right to change its groups
        // or its group id, so the user id comes last.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            listener = machine::UnixSocket::listen(plant / "class.sock", 0666);
            if (listener.valid()) answer = 'y';
        }
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        char done;
        // Returns when the parent closes its end of the pipe. The child closed its own copy of
        // hold[1] first, as an open write end would keep this read waiting for ever.
        n = ::read(hold[0], &done, 1);  // listens until the test is through
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    const auto classes = machine_.path("run/com");
    std::filesystem::create_directories(classes);
    // A second name for the same socket places it where clients look for the class, while its
    // listener remains the ordinary user's process.
    ASSERT_EQ(::link((plant / "class.sock").c_str(),
                     (classes / win32::utf16_to_utf8(com::guid_text(CLSID_TestDocument))).c_str()),
              0);
    document(E_ACCESSDENIED);
    // The refusal is final: the client does not go on to start the registered server in place of
    // the planted one.
    EXPECT_TRUE(servers().empty());
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
}

// Who may call: Administrators and LocalSystem always; another user only
// when the AppID's AccessPermission or the server's own descriptor names it.
TEST_F(LocalServerMachine, OtherUsersAreAdmittedOnlyWhenTheAccessSettingNamesThem) {
    // The principal of user id 65534, the same id that the child below runs under, so the access
    // entries name exactly that caller.
    const std::u16string nobody =
        win32::principal_of(win32::Identity{65534, 65534, {}, 0}).user.text();
    // A user who takes no part in the test. It shows that having an AccessPermission is not enough
    // if it names somebody else.
    const std::u16string someone_else =
        win32::principal_of(win32::Identity{4242, 4242, {}, 0}).user.text();
    struct Row {
        const char* name;
        std::u16string app_items;
        std::string server_sddl;
        HRESULT expected;
    } rows[] = {
        {"no setting", u"", "", E_ACCESSDENIED},
        {"AccessPermission names another user",
         u"val AccessPermission = s 'D:(A;;GA;;;" + someone_else + u")'", "", E_ACCESSDENIED},
        {"AccessPermission names the user",
         u"val AccessPermission = s 'D:(A;;0x3;;;" + nobody + u")'", "", S_OK},
        {"the server's descriptor names the user", u"",
         "D:(A;;GA;;;" + win32::utf16_to_utf8(nobody) + ")", S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Must come before the creation below, because that starts the server this row is about.
        // The wait at the end of each row ensures that no server with earlier settings is left.
        register_server(win32::utf8_to_utf16(VXCOM_TEST_LOCAL_SERVER_PATH), row.app_items);
        if (row.server_sddl.empty()) ::unsetenv(sddl_variable);
        else ::setenv(sddl_variable, row.server_sddl.c_str(), 1);
        ComPtr<ITestDocument> keep = document();  // the server runs, started by an administrator
        ASSERT_TRUE(keep);
        // The child reports by text: the creation's HRESULT and, if that gave an object, a space
        // and the HRESULT of a Get. Success reads "0 0", while a refusal is the single number
        // -2147024891, which is E_ACCESSDENIED as a signed value.
        const std::string answer = test_support::in_child_as(65534, 65534, [] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ITestDocument* doc = nullptr;
            const HRESULT hr = CoCreateInstance(CLSID_TestDocument, nullptr, CLSCTX_LOCAL_SERVER,
                                                IID_ITestDocument, reinterpret_cast<void**>(&doc));
            std::string text = std::to_string(hr);
            if (doc) {
                VARIANT empty, output;
                VariantInit(&empty);
                VariantInit(&output);
                LONG result = 0;
                text += " " + std::to_string(doc->Get(eDPM_GET_ALL_POLICIES, empty, &output,
                                                      &result, nullptr, empty, nullptr));
                VariantClear(&output);
                // A raw pointer, so it is released by hand, and before CoUninitialize closes the
                // apartment it was created in.
                doc->Release();
            }
            CoUninitialize();
            return text;
        });
        EXPECT_EQ(answer, row.expected == S_OK ? "0 0" : std::to_string(row.expected));
        // The record grows with each row, so the last pid is the server of this one.
        const pid_t server = servers().back();
        keep.reset();
        EXPECT_TRUE(ends_within(server, std::chrono::seconds(30)));
    }
}

// Frames from a caller that does not follow the protocol: each gets
// RPC_E_SERVERFAULT or a closed connection, and the server serves on.
TEST_F(LocalServerMachine, SeededFrameFuzzNeverStopsTheServer) {
    // This ordinary client stays connected throughout. It keeps the server alive while raw
    // connections come and go, and at the end it shows that the server still works.
    ComPtr<ITestDocument> doc = document();
    ASSERT_TRUE(doc);
    const auto socket_path = machine_.path("run/com") / win32::utf16_to_utf8(com::guid_text(CLSID_TestDocument));
    // The server speaks first with 16 bytes. They have to be read here, or the next read would
    // take them for a reply.
    auto connect = [&] {
        machine::UnixSocket s = machine::UnixSocket::connect(socket_path);
        std::byte hello[16];
        EXPECT_TRUE(s.recv_exact(hello));
        return s;
    };
    // Writes the low byte first: 7 becomes 07 00 00 00.
    auto put32 = [](std::vector<std::byte>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i)));
    };
    // A header as the protocol has it, with a payload of its own.
    auto frame = [&](std::uint32_t call, std::uint32_t object, const IID& iid, std::uint32_t method,
                     const std::vector<std::byte>& payload, std::uint32_t length) {
        // The header is five 4-byte fields and a 16-byte IID, 36 bytes in all. The length is
        // passed in separately from the payload, so a frame can claim a size that it does not
        // have.
        std::vector<std::byte> f;
        put32(f, 0x51435856);
        put32(f, call);
        put32(f, object);
        const auto* g = reinterpret_cast<const std::byte*>(&iid);
        f.insert(f.end(), g, g + 16);
        put32(f, method);
        put32(f, length);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    // The fixed seed gives the same frames on each run, so a failing round can be repeated by its
    // number.
    std::mt19937 random(20261214);
    machine::UnixSocket s = connect();
    int faults = 0, closes = 0;
    // First an object of our own on this connection, so method calls can aim at it.
    ASSERT_TRUE(s.send_all(frame(1, 0, IID_ITestDocument, 0, {}, 0)));
    // Replies begin with 16 bytes; the status is read at offset 4 and the length of what follows
    // at offset 12.
    std::byte reply[16];
    ASSERT_TRUE(s.recv_exact(reply));
    for (int round = 0; round < 300; ++round) {
        std::vector<std::byte> payload(random() % 64);
        for (auto& b : payload) b = std::byte(random());
        // Mostly well-formed method calls with argument bytes that are not,
        // some with a wrapping length or unknown call, IID, object or method.
        std::uint32_t length = static_cast<std::uint32_t>(payload.size());
        // These defaults aim at the object created above, with a method from 0 to 2, so that a
        // frame left alone by the switch gets as far as its arguments.
        std::uint32_t call = 5, object = 1, method = random() % 3;
        IID iid = IID_ITestDocument;
        // Five of the eight values change the frame. The other three keep a header that makes
        // sense and leave only the argument bytes random.
        switch (random() % 8) {
        // Adding the 36 bytes of the header to this in 32 bits wraps round to 20, so a size check
        // done on the sum would pass.
        case 0: length = 0xFFFFFFF0u; break;
        case 1: call = random(); break;
        case 2: iid = IID_ITestStatus; break;
        case 3: object = random(); break;
        case 4: {  // a VARIANT BSTR whose length runs past the frame
            payload.clear();
            put32(payload, 7);
            payload.insert(payload.end(), {std::byte(1), std::byte(0), std::byte(0), std::byte(0), std::byte(0),
                                           std::byte(2), std::byte(8), std::byte(0), std::byte(1)});
            put32(payload, 0x7FFFFFFE);
            // The frame's own length is true here: 4 + 9 + 4 = 17 bytes. Only the text length
            // inside is false, claiming 0x7FFFFFFE with no bytes after it.
            length = static_cast<std::uint32_t>(payload.size());
            break;
        }
        default: break;
        }
        // Either a failed send or a missing reply means that the server closed the connection.
        // Both are allowed answers to a bad frame.
        if (!s.send_all(frame(call, object, iid, method, payload, length)) || !s.recv_exact(reply)) {
            ++closes;
            // Objects belong to their connection, so after connecting again the target object has
            // to be created anew before the next round can aim at it.
            s = connect();
            ASSERT_TRUE(s.send_all(frame(1, 0, IID_ITestDocument, 0, {}, 0)));
            ASSERT_TRUE(s.recv_exact(reply));
            continue;
        }
        std::uint32_t status = 0, reply_length = 0;
        std::memcpy(&status, reply + 4, 4);
        std::memcpy(&reply_length, reply + 12, 4);
        std::vector<std::byte> rest(reply_length);
        // Reads the rest of the reply even though it is not used; bytes left behind would be taken
        // for the header of the next round's reply.
        ASSERT_TRUE(rest.empty() || s.recv_exact(rest));
        EXPECT_EQ(static_cast<HRESULT>(status), RPC_E_SERVERFAULT) << "round " << round;
        ++faults;
    }
    // Both answers have to turn up at least once, otherwise the frames would not be reaching one
    // of the two paths.
    EXPECT_GT(faults, 0);
    EXPECT_GT(closes, 0);
    s.reset();
    // The server still answers its real client.
    VARIANT empty, output;
    VariantInit(&empty);
    VariantInit(&output);
    LONG result = 0;
    ASSERT_EQ(doc->Get(eDPM_GET_ALL_POLICIES, empty, &output, &result, nullptr, empty, nullptr), S_OK);
    EXPECT_EQ(text_of(output), test_document);
    VariantClear(&output);
    // One pid in the record means that the server survived all rounds; a crash hidden by a restart
    // would show as a second.
    EXPECT_EQ(servers().size(), 1u);
}

// A class published by a thread of this process: what publication refuses,
// and a revoked class object that connections still reach.
class InProcessDocument : public com::Object<ITestDocument, IID_ITestDocument> {
public:
    // Writes 42 so that a result can be traced to this object and not to the test server. A null
    // result pointer is accepted, and the output is left alone.
    HRESULT Get(enGWANCommand, VARIANT, VARIANT*, LONG* result, BSTR*, VARIANT, VARIANT*) override {
        if (result) *result = 42;
        return S_OK;
    }
    HRESULT Set(enGWANCommand, VARIANT, VARIANT*, LONG*, BSTR*, VARIANT, VARIANT*) override {
        return E_NOTIMPL;
    }
};

class InProcessFactory : public com::Object<IClassFactory, IID_IClassFactory> {
public:
    // A new object begins with one reference and QueryInterface adds the caller's. The Release
    // takes the first one back, which leaves the caller as sole owner, or destroys the object if
    // the interface was refused.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* doc = new InProcessDocument;
        const HRESULT hr = doc->QueryInterface(iid, object);
        doc->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// An apartment thread that runs what the test hands it, between messages.
class ApartmentThread {
public:
    // Does not return before the new thread has an apartment, a message queue and a known id, so
    // run() can be used straight away.
    ApartmentThread() {
        std::promise<DWORD> id;
        auto known = id.get_future();
        thread_ = std::thread([&id] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // The queue has to exist before the id is handed out, as a call posted to a thread
            // without a queue would have nowhere to go.
            ui::ensure_thread_queue();
            id.set_value(GetCurrentThreadId());
            // GetMessageW gives 0 for the quit message and -1 for an error; the test for more than
            // 0 ends the loop on both, and the apartment is then closed on its own thread.
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            CoUninitialize();
        });
        id_ = known.get();
    }
    ~ApartmentThread() {
        // PostQuitMessage acts on the thread that calls it, so it has to be run over there.
        // Without it the loop would not end and the join would wait for ever.
        run([] { PostQuitMessage(0); return S_OK; });
        thread_.join();
    }
    template <class Body>
    HRESULT run(Body body) {
        // Carries the body to the apartment thread and its HRESULT back through the promise.
        struct Call : ui::ThreadCall {
            Body body;
            std::promise<HRESULT> done;
            explicit Call(Body b) : body(std::move(b)) {}
            void run() override { done.set_value(body()); }
        };
        auto* call = new Call(std::move(body));
        // Taken before the post, because from then on the other thread may run the call at any
        // moment.
        auto result = call->done.get_future();
        if (!ui::post_thread_call(id_, call)) return E_UNEXPECTED;
        // Waits for the body to finish, so bodies may capture the caller's locals by reference. A
        // body must not call run() on its own thread, since it would wait for itself.
        return result.get();
    }

private:
    std::thread thread_;
    DWORD id_ = 0;
};

// Publishes two classes from a thread of this process, checks which registrations are refused, and
// then revokes one class while a client still holds its class object and an object made by it.
TEST_F(LocalServerMachine, PublicationRulesAndARevokedClassObject) {
    // Declared first and so destroyed last: the pointers below are gone before the thread that
    // serves their objects stops.
    ApartmentThread apartment;
    DWORD doc_cookie = 0, status_cookie = 0;
    // Publishing happens on the apartment thread because a class object belongs to the apartment
    // that registers it, and calls to it are run there by the message loop.
    ASSERT_EQ(apartment.run([&] {
        auto* factory = new InProcessFactory;
        HRESULT hr = CoRegisterClassObject(CLSID_TestDocument, factory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &doc_cookie);
        if (SUCCEEDED(hr))
            hr = CoRegisterClassObject(CLSID_TestStatus, factory,
                                       CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                       REGCLS_MULTIPLEUSE, &status_cookie);
        // Gives back the reference from new; the two registrations keep the factory alive from
        // here on.
        factory->Release();
        return hr;
    }), S_OK);
    // Refused: the class again, a context without the local server, bad flags.
    EXPECT_EQ(apartment.run([] {
        DWORD cookie = 0;
        auto* factory = new InProcessFactory;
        const HRESULT again = CoRegisterClassObject(CLSID_TestDocument, factory, CLSCTX_LOCAL_SERVER,
                                                    REGCLS_MULTIPLEUSE, &cookie);
        const HRESULT context = CoRegisterClassObject(CLSID_TestDocument, factory,
                                                      CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        const HRESULT flags = CoRegisterClassObject(CLSID_TestDocument, factory, CLSCTX_LOCAL_SERVER,
                                                    0x10, &cookie);
        factory->Release();
        // run() brings back a single HRESULT, so the three answers are folded into one: S_OK only
        // if each refusal had its own expected code.
        return again == CO_E_OBJISREG && context == E_INVALIDARG && flags == E_INVALIDARG ? S_OK
                                                                                          : E_FAIL;
    }), S_OK);
    // This thread enters no apartment. The multithreaded one that the fixture entered on the
    // test's thread does not count for it.
    std::thread([] {
        InProcessFactory* factory = new InProcessFactory;
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_TestDocument, factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  CO_E_NOTINITIALIZED);
        factory->Release();
    }).join();

    ComPtr<IClassFactory> factory;
    // Fetched before the revocation and held across it, which is what makes the checks on the
    // outliving connection possible.
    ASSERT_EQ(CoGetClassObject(CLSID_TestDocument, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               factory.put_void()),
              S_OK);
    ComPtr<ITestDocument> doc;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestDocument, doc.put_void()), S_OK);

    // Revoked on the thread that registered it. The second try shows that a cookie is used up by
    // the first.
    EXPECT_EQ(apartment.run([&] { return CoRevokeClassObject(doc_cookie); }), S_OK);
    EXPECT_EQ(apartment.run([&] { return CoRevokeClassObject(doc_cookie); }), CO_E_OBJNOTREG);
    // The connection outlives its class: no new objects, the old one lives on.
    ComPtr<ITestDocument> another;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestDocument, another.put_void()), CO_E_OBJNOTREG);
    VARIANT empty;
    VariantInit(&empty);
    LONG result = 0;
    EXPECT_EQ(doc->Get(eDPM_GET_ALL_POLICIES, empty, nullptr, &result, nullptr, empty, nullptr), S_OK);
    EXPECT_EQ(result, 42);
    // Revoking also takes the class's socket away, so new clients cannot find the class while old
    // connections go on.
    EXPECT_FALSE(std::filesystem::exists(machine_.path("run/com") /
                                         win32::utf16_to_utf8(com::guid_text(CLSID_TestDocument))));

    doc.reset();
    factory.reset();
    // The second class is still registered and has its own cookie, so it has to be revoked before
    // the apartment ends.
    EXPECT_EQ(apartment.run([&] { return CoRevokeClassObject(status_cookie); }), S_OK);
    // No test server was ever started: this process's own published class was found and used in
    // place of the registered program.
    EXPECT_TRUE(servers().empty());
}

// vxhost --local reaches the domain service's activator class by its own
// IID, started through COM like any local server.
TEST_F(LocalServerMachine, VxhostLocalGetsTheServiceDocument) {
    // This class is not among those the fixture registers. It gets a key of its own, without an
    // AppID, that points to the same test server.
    const com::Replacement replacements[] = {
        {u"CLSID", com::guid_text(CLSID_IVxLxActivator32)},
        {u"SERVER", win32::utf8_to_utf16(VXCOM_TEST_LOCAL_SERVER_PATH)}};
    ASSERT_EQ(com::run_registry_script(
                  u"HKCR { NoRemove CLSID { ForceRemove '%CLSID%' { LocalServer32 = s '%SERVER%' } } }",
                  replacements, true),
              S_OK);
    const auto log = machine_.path("vxhost.log");
    // Runs the tool as a separate process with its output going to the log, so the activation
    // takes place in a client that shares nothing with the fixture's apartment.
    EXPECT_TRUE(run_child({VXHOST_PATH, "get", "activator", "eDA_GET_ALL_INFO", "--local"}, {}, log));
    std::ifstream file(log);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("S_OK"), std::string::npos) << text;
    // The server's own document text in the output shows that the answer came from the test server
    // and was not just a success code.
    EXPECT_NE(text.find(win32::utf16_to_utf8(test_document)), std::string::npos) << text;
    EXPECT_EQ(servers().size(), 1u);
}

}  // namespace
