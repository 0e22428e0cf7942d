// The service API against FakeScm: a dispatcher's life (threads, handler
// kinds, reports), the checks of the calls, an install/uninstall caller
// against scripted statuses and failures; ImagePath parsing and the frame
// codec of the manager's socket.

#include "win32/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/fake_scm.h"
#include "support/temp_machine.h"
#include "win32/errors.h"
#include "win32/scm_frame.h"
#include "win32/sync.h"

namespace {

using test_support::FakeScm;
using test_support::ScmCall;

// A service written the way the system writes one: Ex handler, pending
// and running reports, a stop event, stopped.
struct Probe {
    // Written on the ServiceMain and dispatcher threads and read by the test's own thread, hence
    // atomic.
    static inline std::atomic<std::thread::id> main_thread, handler_thread;
    static inline std::atomic<DWORD> last_event_type{0};
    static inline std::atomic<DWORD> argc{0};
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static inline HANDLE stop = nullptr;
    // Counts across the start and both stops, so the pending reports of one run carry 1, 2 and 3.
    static inline DWORD check_point = 1;
    static inline int stops = 0;

    // Each run starts afresh, so the test passes however often it is repeated
    // in one process.
    static void reset() {
        last_event_type = 0;
        argc = 0;
        handle = nullptr;
        check_point = 1;
        stops = 0;
        // Manual reset and unsignalled. reset() has to run before the dispatcher starts, because
        // main waits on this event; the test closes it at the end.
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    static void report(DWORD state, DWORD accepted) {
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
        if (state != SERVICE_RUNNING && state != SERVICE_STOPPED) s.dwCheckPoint = check_point++;
        SetServiceStatus(handle, &s);
    }
    static DWORD handler(DWORD control, DWORD event_type, LPVOID, LPVOID) {
        handler_thread = std::this_thread::get_id();
        switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Stops on the second request, so a test sees a stop arrive while stop-pending.
            report(SERVICE_STOP_PENDING, 0x45);
            // The first stop leaves main waiting, the second releases it. Main, not the handler,
            // then reports STOPPED.
            if (++stops == 2) SetEvent(stop);
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT: last_event_type = event_type; return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }
    static void main(DWORD count, LPWSTR*) {
        main_thread = std::this_thread::get_id();
        argc = count;
        handle = RegisterServiceCtrlHandlerExW(u"ProbeService", handler, nullptr);
        if (!handle) return;
        report(SERVICE_START_PENDING, 0);
        report(SERVICE_RUNNING, 0x45);
        // Holds this thread until the second stop, so each control the test sends has to be
        // handled on another thread.
        WaitForSingleObject(stop, INFINITE);
        report(SERVICE_STOPPED, 0);
    }
};

SERVICE_TABLE_ENTRYW probe_table[] = {{const_cast<LPWSTR>(u"ProbeService"), Probe::main},
                                      {nullptr, nullptr}};

// Runs one service from start to stopped on a real dispatcher, with FakeScm in the manager's
// place, and checks both the codes returned to the manager and the order of the reports.
TEST(ServiceDispatcher, RunsAServiceThroughItsLife) {
    FakeScm scm;
    Probe::reset();
    scm.run_dispatcher(probe_table);
    scm.start(u"ProbeService", {u"-a", u"-b"});
    // Controls sent before the handler is registered would be refused; waiting for RUNNING, which
    // main reports after registering, rules that out.
    ASSERT_TRUE(scm.wait_for_state(u"ProbeService", SERVICE_RUNNING));
    EXPECT_EQ(Probe::argc, 3u);  // the name, then the arguments

    EXPECT_EQ(scm.control(u"ProbeService", SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND), NO_ERROR);
    EXPECT_EQ(Probe::last_event_type, PBT_APMSUSPEND);
    EXPECT_EQ(scm.control(u"ProbeService", 200), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(scm.control(u"ProbeService", SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_EQ(scm.control(u"ProbeService", SERVICE_CONTROL_STOP), NO_ERROR);  // stop-pending again
    const auto result = scm.finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first);
    // Main was blocked in its wait while controls were answered, which works because handlers run
    // on the dispatcher thread.
    EXPECT_NE(Probe::handler_thread.load(), Probe::main_thread.load());

    std::vector<std::pair<DWORD, DWORD>> seen;  // state, check point
    for (const auto& r : scm.reports()) seen.emplace_back(r.status.dwCurrentState, r.status.dwCheckPoint);
    // Start takes check point 1, RUNNING sends 0, the two stops take 2 and 3, and STOPPED sends 0
    // again.
    const std::vector<std::pair<DWORD, DWORD>> expected = {
        {SERVICE_START_PENDING, 1}, {SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 2},
        {SERVICE_STOP_PENDING, 3}, {SERVICE_STOPPED, 0}};
    EXPECT_EQ(seen, expected);
    CloseHandle(Probe::stop);
}

struct PlainHandler {
    static inline std::atomic<int> calls{0};
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static void handler(DWORD control) {
        ++calls;
        // The call is counted before this check, so a power event wrongly passed on would show in
        // calls.
        if (control != SERVICE_CONTROL_STOP) return;
        // Reports STOPPED from the dispatcher thread. Main may have returned long before: the
        // service counts as running until this report, not until its function ends.
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
        SetServiceStatus(handle, &s);
    }
    static void main(DWORD, LPWSTR*) {
        // The table holds one row, Plain, so Elsewhere isn't found, while plain below matches
        // because names ignore case.
        EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Elsewhere", handler), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
        handle = RegisterServiceCtrlHandlerW(u"plain", handler);
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
        EXPECT_TRUE(SetServiceStatus(handle, &s));
        // Each pair has one bad half: states 0 and 8 lie just outside 1 to 7, and types 0x01 and 0
        // are neither own-process nor shared.
        for (const auto& [state, type] : {std::pair<DWORD, DWORD>{0, 0x10}, {8, 0x10}, {4, 0x01}, {4, 0}}) {
            SERVICE_STATUS bad{type, state, 0, 0, 0, 0, 0};
            EXPECT_FALSE(SetServiceStatus(handle, &bad));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
        // The address of a local is no entry of the dispatcher. The status itself is valid, so the
        // handle is what fails.
        EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&s), &s));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
};

TEST(ServiceDispatcher, PlainHandlersGetNoPowerEventsAndBadReportsFail) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"Plain"), PlainHandler::main},
                                    {nullptr, nullptr}};
    PlainHandler::calls = 0;
    FakeScm scm;
    scm.run_dispatcher(table);
    scm.start(u"Plain");
    ASSERT_TRUE(scm.wait_for_state(u"Plain", SERVICE_RUNNING));
    // Dispatcher::control() refuses this itself; the count of 0 shows that the handler wasn't
    // entered.
    EXPECT_EQ(scm.control(u"Plain", SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND),
              ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_EQ(PlainHandler::calls, 0);
    EXPECT_EQ(scm.control(u"Plain", SERVICE_CONTROL_STOP), NO_ERROR);
    ASSERT_TRUE(scm.finish());
    EXPECT_EQ(scm.reports().size(), 2u);  // the refused reports never reached the manager
}

TEST(ServiceDispatcher, APlainProcessHasNoManagerToTalkTo) {
    TempMachine m;
    // The table is valid and no FakeScm is installed, so the call gets as far as looking for the
    // channel and fails there, before probe_table's main could run.
    EXPECT_FALSE(StartServiceCtrlDispatcherW(probe_table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);  // no kernel host serves this machine
}

// What an installer does, written as the system's uninstall is: stop, poll
// while stop-pending, delete.
struct Uninstall {
    std::vector<DWORD> states;
    DWORD delete_error = 0;
};

Uninstall uninstall(const char16_t* name) {
    Uninstall u;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    // If the stop is refused, as for a service already stopped, polling is skipped and the delete
    // is still tried.
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        // At most ten polls, with no pause between them, so a script that never leaves
        // stop-pending can't hang the test. The status that ends the loop is recorded too.
        for (int polls = 0; polls < 10 && QueryServiceStatus(service, &status); ++polls) {
            u.states.push_back(status.dwCurrentState);
            if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
        }
    }
    // Read the error before the closes below, which may change it.
    if (!DeleteService(service)) u.delete_error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return u;
}

TEST(FakeScmManager, AnUninstallerSeesScriptedStatusesAndAFailingDelete) {
    FakeScm scm;
    win32::ServiceConfig config;
    config.name = u"Svc";
    scm.add_service(config, SERVICE_RUNNING);
    SERVICE_STATUS_PROCESS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 1, 3000, 7, 0};
    SERVICE_STATUS_PROCESS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
    // Answers for successive queries: uninstall() polls three times, records all three, and leaves
    // the loop at STOPPED.
    scm.script_status(u"Svc", {pending, pending, stopped});
    // Applies to the next delete alone, so the first uninstall fails there and the second
    // succeeds.
    scm.fail_next(ScmCall::remove, ERROR_ACCESS_DENIED);

    const Uninstall u = uninstall(u"Svc");
    EXPECT_EQ(u.states, (std::vector<DWORD>{SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(u.delete_error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(scm.service(u"Svc"));

    const Uninstall again = uninstall(u"svc");  // names ignore case
    EXPECT_EQ(again.delete_error, 0u);
    EXPECT_FALSE(scm.service(u"Svc"));  // stopped, marked, last handle closed
    // The log carries the stored name, though this caller passed svc.
    EXPECT_EQ(scm.calls().back(), "delete Svc");
}

TEST(FakeScmManager, CallsCheckTheirArgumentsAndAnswerTheManagersErrors) {
    FakeScm scm;
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    const std::u16string long_name(257, u'n');
    // Returns 0 or the error, and closes the handle it got, so the service handles opened further
    // down are the only ones left.
    const auto create = [&](const char16_t* name, DWORD start = SERVICE_DEMAND_START) {
        SC_HANDLE s = CreateServiceW(m, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     start, SERVICE_ERROR_NORMAL, u"\"/opt/vx/svc\" -x", nullptr,
                                     nullptr, u"RPCSS\0", nullptr, nullptr);
        const DWORD error = s ? 0 : GetLastError();
        if (s) CloseServiceHandle(s);
        return error;
    };
    EXPECT_EQ(create(u"Svc"), 0u);
    const auto stored = scm.service(u"Svc");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->config.image_path, u"\"/opt/vx/svc\" -x");
    // The literal's own null follows the written \0, giving the double null that ends a dependency
    // list; the list has one name.
    EXPECT_EQ(stored->config.dependencies, std::vector<std::u16string>{u"RPCSS"});
    EXPECT_EQ(create(u"SVC"), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(create(long_name.c_str()), ERROR_INVALID_NAME);
    EXPECT_EQ(create(u"a\\b"), ERROR_INVALID_NAME);
    EXPECT_EQ(create(u"Off", SERVICE_DISABLED), 0u);

    EXPECT_EQ(OpenServiceW(m, u"Missing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE off = OpenServiceW(m, u"Off", SERVICE_ALL_ACCESS);
    EXPECT_FALSE(StartServiceW(off, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    SC_HANDLE s = OpenServiceW(m, u"Svc", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    LPCWSTR args[] = {u"one"};
    EXPECT_TRUE(StartServiceW(s, 1, args));
    EXPECT_EQ(scm.service(u"Svc")->last_arguments, std::vector<std::u16string>{u"one"});
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // Shutdown and power events come from the system and can't be sent by a caller. 6 and 127 lie
    // below the user-defined range of 128 to 255, and 256 lies just above it.
    for (const DWORD control : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_POWEREVENT, 6u, 127u, 256u}) {
        EXPECT_FALSE(ControlService(s, control, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << control;
    }
    // One byte short, so the call must fail and still tell the size it needs.
    BYTE small[sizeof(SERVICE_STATUS_PROCESS) - 1];
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    SERVICE_STATUS_PROCESS full{};
    EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&full),
                                     sizeof full, &needed));
    EXPECT_EQ(full.dwCurrentState, SERVICE_RUNNING);
    EXPECT_NE(full.dwProcessId, 0u);
    EXPECT_TRUE(DeleteService(s));
    // The open handles keep the marked service in place, so a second delete finds it and reports
    // the mark.
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    for (SC_HANDLE h : {off, s, m}) EXPECT_TRUE(CloseServiceHandle(h));
    EXPECT_FALSE(CloseServiceHandle(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(OpenSCManagerW(u"OTHER-PC", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    scm.fail_next(ScmCall::open_manager, ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ImagePath, QuotedOrWholeNeverAPrefix) {
    // /opt/Program is there as a trap: a search that tried ever longer prefixes would run it for
    // the path with a blank in it.
    const std::set<std::u16string> files = {u"/opt/Program Files/vx/svc.exe", u"/opt/Program",
                                            u"/opt/plain"};
    const auto is_file = [&](std::u16string_view p) { return files.count(std::u16string(p)) > 0; };
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string path;  // empty: refused
        std::vector<std::u16string> arguments;
    };
    // In the first case the two blanks before x add no empty argument; in the third, the quotes
    // keep a b as one argument. The fourth names no file as a whole, so it is cut at its first
    // blank.
    const Case cases[] = {
        {"quoted with arguments", u"\"/opt/Program Files/vx/svc.exe\" -Service  x",
         u"/opt/Program Files/vx/svc.exe", {u"-Service", u"x"}},
        {"unquoted naming a file: whole, though a prefix is a file too", u"/opt/Program Files/vx/svc.exe",
         u"/opt/Program Files/vx/svc.exe", {}},
        {"unquoted, not a file: up to the first blank", u"/opt/plain -Service \"a b\"",
         u"/opt/plain", {u"-Service", u"a b"}},
        {"no such file: the first word, nothing searched", u"/opt/Program Files/vx/other.exe -x",
         u"/opt/Program", {u"Files/vx/other.exe", u"-x"}},
        {"unclosed quote", u"\"/opt/plain -x", u"", {}},
        {"empty quotes", u"\"\" -x", u"", {}},
        {"blank", u"   ", u"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = win32::parse_image_path(c.text, is_file);
        ASSERT_EQ(parsed.has_value(), !c.path.empty());
        if (!parsed) continue;
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->arguments, c.arguments);
    }
}

TEST(ScmFrame, RoundTripsAndRefusesBadFrames) {
    namespace scm = win32::scm;
    win32::ServiceConfig config;
    config.name = u"Svc";
    config.image_path = u"\"/x\"";
    config.dependencies = {u"RPCSS", u"Other"};
    config.start = SERVICE_AUTO_START;
    scm::Writer w;
    scm::write_config(w, config);
    const auto frame = scm::encode_frame(scm::request_magic, scm::Op::create, 7, w.bytes());
    const auto header = scm::decode_header(frame, scm::request_magic);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->op, scm::Op::create);
    EXPECT_EQ(header->handle, 7u);
    ASSERT_EQ(header->payload.size(), w.bytes().size());
    scm::Reader r(std::span<const std::byte>(frame).subspan(scm::header_size));
    win32::ServiceConfig back;
    ASSERT_TRUE(scm::read_config(r, back));
    EXPECT_TRUE(r.done());
    EXPECT_EQ(back.dependencies, config.dependencies);
    EXPECT_EQ(back.start, SERVICE_AUTO_START);

    EXPECT_FALSE(scm::decode_header(frame, scm::reply_magic));  // wrong magic
    auto oversized = frame;
    // Byte 14 is the third of the little-endian length, so a 1 there adds 0x10000.
    oversized[14] = std::byte{0x01};  // length 64 KiB + ...
    EXPECT_FALSE(scm::decode_header(oversized, scm::request_magic));
    auto flagged = frame;
    // A single nonzero byte here is enough for the header to be refused.
    flagged[6] = std::byte{1};
    EXPECT_FALSE(scm::decode_header(flagged, scm::request_magic));
    EXPECT_FALSE(scm::decode_header(std::span<const std::byte>(frame).first(15), scm::request_magic));

    // Counts that would wrap or run past the payload.
    for (const std::uint32_t count : {0xFFFFFFFFu, 0x80000000u, 3u}) {
        scm::Writer bad;
        // Four bytes follow the count. As UTF-16 units, 0x80000000 doubles to 2^32, which is 0 in
        // 32 bits, and 3 units need 6 bytes. As a list, the first text's length would be
        // 0x00410041. As a blob, 3 bytes fit in the 4, so that read alone succeeds.
        bad.u32(count).u32(0x00410041);
        scm::Reader text_reader(bad.bytes()), list_reader(bad.bytes()), blob_reader(bad.bytes());
        std::u16string t;
        std::vector<std::u16string> list;
        std::vector<BYTE> blob;
        EXPECT_FALSE(text_reader.text(t)) << count;
        EXPECT_FALSE(list_reader.texts(list)) << count;
        EXPECT_EQ(blob_reader.blob(blob), count == 3) << count;
        // A failed read must leave done() false, so a caller that checks it at the end isn't
        // misled.
        EXPECT_FALSE(text_reader.done());
    }
}

}  // namespace
