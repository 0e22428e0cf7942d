// The kernel host's service manager from outside: a test service installed,
// started, stopped and deleted through the service API; who may do what;
// a crashed service; the ImagePath rule with a planted prefix; reboots,
// power events and the daemon's stop leaving no service behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/child_as_user.h"
#include "machine/unix_socket.h"
#include "support/daemon_fixture.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/heap_policy.h"
#include "win32/scm_frame.h"
#include "win32/services.h"
#include "win32/text.h"

namespace {

using namespace std::chrono_literals;

class Services : public DaemonFixture {
protected:
    std::filesystem::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n[services]\nShutdownWait = 2000\n";
    }
    void prepare(TempMachine& m) override {
        // Service images must be root's and writable by nobody else, folder included.
        std::filesystem::create_directories(m.path("programs"));
        ::chmod(m.path("programs").c_str(), 0755);
        std::filesystem::copy_file(TEST_SERVICE_PATH, m.path("programs/svc.exe"));
        ::chmod(m.path("programs/svc.exe").c_str(), 0755);
    }
    void SetUp() override {
        DaemonFixture::SetUp();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (manager_) CloseServiceHandle(manager_);
        DaemonFixture::TearDown();
    }

    std::u16string image(const std::string& args = {}) {
        return win32::utf8_to_utf16("\"" + machine().path("programs/svc.exe").string() + "\"" +
                                    (args.empty() ? "" : " " + args));
    }
    SC_HANDLE create(const char16_t* name, const std::u16string& image_path,
                     DWORD start = SERVICE_DEMAND_START, const char16_t* dependencies = nullptr) {
        SC_HANDLE s = CreateServiceW(manager_, name, name, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                     image_path.c_str(), nullptr, nullptr, dependencies, nullptr,
                                     nullptr);
        EXPECT_NE(s, nullptr) << GetLastError();
        return s;
    }
    // Polls (bounded) until the service reports `state`.
    static bool wait_for(SC_HANDLE s, DWORD state, SERVICE_STATUS_PROCESS* out = nullptr) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                      sizeof status, &needed))
                return false;
            if (out) *out = status;
            if (status.dwCurrentState == state) return true;
        }
        return false;
    }
    // Starts the service and waits until it runs; its status then in `out`.
    static void run(SC_HANDLE s, SERVICE_STATUS_PROCESS* out = nullptr) {
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(wait_for(s, SERVICE_RUNNING, out));
    }
    // Stops the service and waits until it is stopped.
    static void stop(SC_HANDLE s) {
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        ASSERT_TRUE(wait_for(s, SERVICE_STOPPED));
    }
    static void start_and_stop(SC_HANDLE s) {
        ASSERT_NO_FATAL_FAILURE(run(s));
        ASSERT_NO_FATAL_FAILURE(stop(s));
    }
    bool marked(const std::string& name, const std::string& what) {
        return std::filesystem::exists(machine().path("markers/" + name + "." + what));
    }

    // Polls (bounded) the SERVICES listing for a line part.
    bool listed(const std::string& part) {
        for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for(10ms))
            if (admin("SERVICES").find(part) != std::string::npos) return true;
        ADD_FAILURE() << admin("SERVICES");
        return false;
    }

    SC_HANDLE manager_ = nullptr;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Services, LifeOfAServiceThroughTheApi) {
    SC_HANDLE s = create(u"LifeSvc", image("-Service"));
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    LPCWSTR args[] = {u"extra"};
    ASSERT_TRUE(StartServiceW(s, 1, args)) << GetLastError();
    SERVICE_STATUS_PROCESS running{};
    ASSERT_TRUE(wait_for(s, SERVICE_RUNNING, &running));
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_NE(admin("SERVICES").find("LifeSvc state=running pid=" +
                                     std::to_string(running.dwProcessId) + " start=demand"),
              std::string::npos);
    EXPECT_NE(admin("SERVICES").find("vaultrix state=running"), std::string::npos);

    EXPECT_TRUE(DeleteService(s));  // marked: it still runs
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    ASSERT_NO_FATAL_FAILURE(stop(s));
    EXPECT_TRUE(CloseServiceHandle(s));
    EXPECT_EQ(OpenServiceW(manager_, u"LifeSvc", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    std::ifstream log(machine().path("eventlog/services/LifeSvc.log"));
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first, "service LifeSvc started with extra");  // ImagePath arguments go to main()

    SC_HANDLE driver = OpenServiceW(manager_, u"vaultrix", SERVICE_ALL_ACCESS);
    EXPECT_FALSE(StartServiceW(driver, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    CloseServiceHandle(driver);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A service's process starts with the platform's heap policy, but neither
// its own code nor a child it starts sees it: they get the manager's own
// setting back.
TEST_F(Services, AServiceStartsWithTheHeapPolicyAndPassesItToNoChild) {
    SC_HANDLE s = create(u"HeapSvc", image("--heap-settings"));
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS_PROCESS running{};
    ASSERT_NO_FATAL_FAILURE(run(s, &running));
    const char* const managers = std::getenv(win32::heap_settings_variable);
    const std::string started_with = std::string(win32::heap_settings_variable) + "=" +
                                     win32::with_service_heap_policy(managers);
    // The C library reads the value where it lies, ending each setting with
    // a NUL as it goes.
    std::string environment = read_file("/proc/" + std::to_string(running.dwProcessId) + "/environ");
    const auto at = environment.find(std::string(1, '\0') + win32::heap_settings_variable + "=");
    ASSERT_NE(at, std::string::npos) << environment;
    std::string passed = environment.substr(at + 1, started_with.size() + 1);
    std::replace(passed.begin(), passed.end() - 1, '\0', ':');
    EXPECT_EQ(passed, started_with + '\0');
    for (int i = 0; i < 2000 && !marked("HeapSvc", "running"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(marked("HeapSvc", "running"));
    EXPECT_EQ(read_file(machine().path("markers/HeapSvc.own-heap")), managers ? managers : "none");
    EXPECT_EQ(read_file(machine().path("markers/HeapSvc.child-heap")), managers ? managers : "none");
    ASSERT_NO_FATAL_FAILURE(stop(s));
    CloseServiceHandle(s);
}

// A service reported STOPPED starts again at once: STOPPED is told only
// once its process no longer counts as running.
TEST_F(Services, fairness_AServiceStartsRightAfterItIsReportedStopped) {
    SC_HANDLE s = create(u"AgainSvc", image("-Service"));
    ASSERT_NE(s, nullptr);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(start_and_stop(s));
    }
    CloseServiceHandle(s);
}

// A service that reported STOPPED while its process lives on is stopping to
// a query and to a control alike (which it takes none of) until the process
// is reaped; then both tell it stopped.
TEST_F(Services, AStoppedServiceWhoseProcessLivesOnIsStoppingToEveryCaller) {
    SC_HANDLE s = create(u"LingerSvc", image("--linger"));
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS_PROCESS running{};
    ASSERT_NO_FATAL_FAILURE(run(s, &running));
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    for (int i = 0; i < 2000 && !marked("LingerSvc", "lingering"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(marked("LingerSvc", "lingering"));

    // Its own STOP_PENDING carries a check point, the one its STOPPED is told as none.
    SERVICE_STATUS_PROCESS queried{};
    for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for(10ms))
        if (wait_for(s, SERVICE_STOP_PENDING, &queried) && queried.dwCheckPoint == 0) break;
    ASSERT_EQ(queried.dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    ASSERT_EQ(queried.dwCheckPoint, 0u);
    for (const DWORD control : {DWORD{SERVICE_CONTROL_INTERROGATE}, DWORD{SERVICE_CONTROL_STOP}}) {
        SCOPED_TRACE(control);
        status = {};
        EXPECT_FALSE(ControlService(s, control, &status));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    }
    EXPECT_TRUE(listed("LingerSvc state=stop-pending"));

    ASSERT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), SIGKILL), 0);
    SERVICE_STATUS_PROCESS stopped{};
    ASSERT_TRUE(wait_for(s, SERVICE_STOPPED, &stopped));
    EXPECT_EQ(stopped.dwWin32ExitCode, DWORD{NO_ERROR}) << "it had stopped: no crash";
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, DWORD{SERVICE_STOPPED});
    CloseServiceHandle(s);
}

// 300 connections of one ordinary user that send nothing leave the manager
// to everyone else: root connects, queries, starts and stops a service.
// A user holding all it may gets 1816 on its own next connection.
TEST_F(Services, fairness_OneUsersConnectionsLeaveTheManagerToOthers) {
    SC_HANDLE s = create(u"FairSvc", image("-Service"));
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    std::vector<machine::UnixSocket> silent;
    for (const int fd : test_support::connections_as(65534, 65534, machine().path("run/scm.sock"), 300))
        silent.emplace_back(fd);
    ASSERT_EQ(silent.size(), 300u);
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    s = OpenServiceW(manager, u"FairSvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(start_and_stop(s));
    CloseServiceHandle(s);
    CloseServiceHandle(manager);
    silent.clear();

    // Connections that asked something count the same.
    const std::string told = test_support::in_child_as(65534, 65534, [] {
        std::vector<SC_HANDLE> mine;
        std::string out;
        for (int i = 0; i < 17; ++i) {
            const SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (!m) out += std::to_string(i) + ": " + std::to_string(GetLastError()) + "\n";
            else mine.push_back(m);
        }
        for (const SC_HANDLE m : mine) CloseServiceHandle(m);
        return out;
    });
    EXPECT_EQ(told, "16: " + std::to_string(ERROR_NOT_ENOUGH_QUOTA) + "\n");
}

TEST_F(Services, OnlyAdministratorsChangeServicesEveryoneQueries) {
    SC_HANDLE s = create(u"GuardedSvc", image());
    ASSERT_NO_FATAL_FAILURE(run(s));
    const std::string child = test_support::in_child_as(65534, 65534, [&] {
        std::string out;
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!m) return "open manager " + std::to_string(GetLastError());
        SC_HANDLE created = CreateServiceW(m, u"Evil", u"Evil", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, u"/bin/sh", nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
        out += "create " + std::to_string(created ? 0 : GetLastError());
        SC_HANDLE mine = OpenServiceW(m, u"GuardedSvc", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        out += " query " + std::to_string(QueryServiceStatus(mine, &status) ? status.dwCurrentState : 0);
        out += " start " + std::to_string(StartServiceW(mine, 0, nullptr) ? 0 : GetLastError());
        out += " stop " + std::to_string(ControlService(mine, SERVICE_CONTROL_STOP, &status) ? 0 : GetLastError());
        out += " delete " + std::to_string(DeleteService(mine) ? 0 : GetLastError());
        CloseServiceHandle(mine);
        CloseServiceHandle(m);
        return out;
    });
    EXPECT_EQ(child, "create 5 query 4 start 5 stop 5 delete 5");
    EXPECT_NO_FATAL_FAILURE(stop(s));
    CloseServiceHandle(s);
}

// A service that reports STOPPED and ends its process at once is stopped,
// not crashed: what it wrote before it went is read before it is reaped.
TEST_F(Services, AServiceThatStopsAndExitsAtOnceIsStoppedNotCrashed) {
    SC_HANDLE s = create(u"QuickSvc", image("--stop-and-exit"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(run(s));
        SERVICE_STATUS status{};
        ControlService(s, SERVICE_CONTROL_STOP, &status);  // the process may go before it answers
        SERVICE_STATUS_PROCESS stopped{};
        ASSERT_TRUE(wait_for(s, SERVICE_STOPPED, &stopped));
        EXPECT_EQ(stopped.dwWin32ExitCode, DWORD{NO_ERROR});
    }
    for (const auto& r : win32::read_event_log(machine().path("eventlog"), "System"))
        EXPECT_FALSE(r.event_id == 7034 && !r.strings.empty() && r.strings[0] == u"QuickSvc")
            << "logged as terminated unexpectedly";
    CloseServiceHandle(s);
}

// Several killed together, so that some end while the manager is between
// looking at their channels and reaping them: each is still seen as crashed.
TEST_F(Services, KilledServicesAreStoppedWith1067AndLogged) {
    std::vector<std::u16string> names;
    std::vector<SC_HANDLE> services;
    for (int i = 0; i < 8; ++i) {
        names.push_back(u"CrashSvc" + win32::utf8_to_utf16(std::to_string(i)));
        services.push_back(create(names.back().c_str(), image()));
    }
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<pid_t> pids;
        for (SC_HANDLE s : services) {
            SERVICE_STATUS_PROCESS running{};
            ASSERT_NO_FATAL_FAILURE(run(s, &running));
            pids.push_back(static_cast<pid_t>(running.dwProcessId));
        }
        // Spread over a few hundred microseconds, as the manager's own pass is.
        for (std::size_t i = 0; i < pids.size(); ++i) {
            ASSERT_EQ(::kill(pids[i], SIGKILL), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
        }
        for (std::size_t i = 0; i < services.size(); ++i) {
            SERVICE_STATUS_PROCESS stopped{};
            ASSERT_TRUE(wait_for(services[i], SERVICE_STOPPED, &stopped)) << i;
            EXPECT_EQ(stopped.dwWin32ExitCode, ERROR_PROCESS_ABORTED) << i;
        }
    }
    const auto records = win32::read_event_log(machine().path("eventlog"), "System");
    for (const auto& name : names)
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const auto& r) {
                                    return r.event_id == 7034 && !r.strings.empty() &&
                                           r.strings[0] == name;
                                }),
                  rounds)
            << win32::utf16_to_utf8(name);
    for (SC_HANDLE s : services) CloseServiceHandle(s);
}

TEST_F(Services, AnUnquotedPathWithABlankNeverRunsAPlantedPrefix) {
    const auto dir = machine().path("programs/my svc");
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::filesystem::copy_file(machine().path("programs/svc.exe"), dir / "svc.exe");
    // The planted prefix would leave a marker if it ever ran.
    const auto planted = machine().path("programs/my");
    std::ofstream(planted) << "#!/bin/sh\ntouch " << machine().path("hijacked").string() << "\n";
    ::chmod(planted.c_str(), 0755);
    SC_HANDLE s = create(u"SpaceSvc", win32::utf8_to_utf16((dir / "svc.exe").string()));
    EXPECT_NO_FATAL_FAILURE(start_and_stop(s));
    EXPECT_FALSE(std::filesystem::exists(machine().path("hijacked")));
    CloseServiceHandle(s);

    // A missing image and one others may write are refused.
    SC_HANDLE missing = create(u"MissingSvc", u"\"/nonexistent/svc.exe\"");
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseServiceHandle(missing);
    ::chmod(machine().path("programs/svc.exe").c_str(), 0777);
    SC_HANDLE writable = create(u"WritableSvc", image());
    EXPECT_FALSE(StartServiceW(writable, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(writable);
}

TEST_F(Services, RebootsStopServicesInOrderOrHardAndStartAutomaticOnes) {
    for (SC_HANDLE s : {create(u"AutoSvc", image(), SERVICE_AUTO_START, u"RPCSS\0"),
                        create(u"Stubborn", image("--ignore-shutdown"), SERVICE_AUTO_START),
                        create(u"DemandSvc", image())}) {
        ASSERT_NO_FATAL_FAILURE(run(s));
        CloseServiceHandle(s);
    }
    CloseServiceHandle(manager_);
    manager_ = nullptr;

    // Orderly: SHUTDOWN seen; the one that ignores it is killed after the wait.
    ASSERT_EQ(admin("REBOOT").rfind("OK", 0), 0u);
    EXPECT_TRUE(marked("DemandSvc", "shutdown"));
    EXPECT_TRUE(marked("Stubborn", "shutdown"));
    EXPECT_FALSE(marked("Stubborn", "stop"));
    EXPECT_TRUE(listed("AutoSvc state=running"));
    EXPECT_TRUE(listed("Stubborn state=running"));
    EXPECT_TRUE(listed("DemandSvc state=stopped"));

    // Hard: killed without a control, and the automatic ones run again.
    std::filesystem::remove(machine().path("markers/AutoSvc.shutdown"));
    ASSERT_EQ(admin("REBOOT hard").rfind("OK", 0), 0u);
    EXPECT_FALSE(marked("AutoSvc", "shutdown"));
    EXPECT_TRUE(listed("AutoSvc state=running"));
}

TEST_F(Services, MalformedFramesGetAnErrorOrACloseAndServingGoesOn) {
    namespace scm = win32::scm;
    const auto connect = [&] { return machine::UnixSocket::connect(machine().path("run/scm.sock")); };
    const auto closed = [](const machine::UnixSocket& c) { return !scm::read_frame(c, scm::reply_magic); };
    const auto raw = [](const machine::UnixSocket& c, std::vector<std::byte> bytes) {
        return c.send_all(bytes);
    };
    const auto frame = [](scm::Op op, std::uint32_t handle, const scm::Writer& w = {}) {
        return scm::encode_frame(scm::request_magic, op, handle, w.bytes());
    };
    {   // a short header, then the end of the stream
        auto c = connect();
        ASSERT_TRUE(raw(c, std::vector<std::byte>(7, std::byte{0x56})));
        ::shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(closed(c));
    }
    {   // wrong magic, oversized length
        for (std::uint32_t length : {16u, scm::max_payload + 1}) {
            auto c = connect();
            auto bytes = frame(scm::Op::open_manager, 0);
            bytes[12] = std::byte(length & 0xFF);
            bytes[13] = std::byte((length >> 8) & 0xFF);
            bytes[14] = std::byte((length >> 16) & 0xFF);
            if (length == 16) bytes[0] = std::byte{0};
            ASSERT_TRUE(raw(c, bytes));
            EXPECT_TRUE(closed(c));
        }
    }
    {   // a foreign handle answers 6; a text count past the payload or an unknown op closes
        auto c = connect();
        ASSERT_TRUE(raw(c, frame(scm::Op::open_manager, 0)));
        ASSERT_TRUE(scm::read_frame(c, scm::reply_magic));
        ASSERT_TRUE(raw(c, frame(scm::Op::query, 99)));
        const auto reply = scm::read_frame(c, scm::reply_magic);
        ASSERT_TRUE(reply);
        std::uint32_t error = 0;
        scm::Reader r(reply->payload);
        EXPECT_TRUE(r.u32(error));
        EXPECT_EQ(error, ERROR_INVALID_HANDLE);
        scm::Writer lie;
        lie.u32(0x7FFFFFFF);
        ASSERT_TRUE(raw(c, frame(scm::Op::open, 0, lie)));
        EXPECT_TRUE(closed(c));
        auto d = connect();
        ASSERT_TRUE(raw(d, frame(scm::Op::open_manager, 0)));
        ASSERT_TRUE(scm::read_frame(d, scm::reply_magic));
        ASSERT_TRUE(raw(d, frame(static_cast<scm::Op>(0x77), 0)));
        EXPECT_TRUE(closed(d));
    }
    // The manager still serves.
    SC_HANDLE s = create(u"AfterJunk", image());
    EXPECT_NE(s, nullptr);
    CloseServiceHandle(s);
}

TEST_F(Services, SuspendReachesExtendedHandlersOnlyAndStopLeavesNoProcess) {
    SC_HANDLE ex = create(u"ExSvc", image());
    SC_HANDLE plain = create(u"PlainSvc", image("--plain"));
    SERVICE_STATUS_PROCESS a{}, b{};
    ASSERT_NO_FATAL_FAILURE(run(ex, &a));
    ASSERT_NO_FATAL_FAILURE(run(plain, &b));
    EXPECT_EQ(admin("SUSPEND"), "OK\n");
    EXPECT_EQ(admin("RESUME"), "OK\n");
    EXPECT_TRUE(marked("ExSvc", "power4"));
    EXPECT_TRUE(marked("ExSvc", "power18"));
    EXPECT_FALSE(marked("PlainSvc", "power4"));
    CloseServiceHandle(ex);
    CloseServiceHandle(plain);
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    stop_daemon();
    EXPECT_TRUE(process_gone(static_cast<pid_t>(a.dwProcessId)));
    EXPECT_TRUE(process_gone(static_cast<pid_t>(b.dwProcessId)));
    EXPECT_TRUE(marked("ExSvc", "shutdown"));
}

}  // namespace
