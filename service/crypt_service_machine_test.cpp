// LxIhCrypt on a running machine: installed as a service of the kernel
// host's service manager, answering an unprivileged process over the pipe,
// the command line's other words, uninstalled, and run in the console until
// SIGINT.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/call_outcome.h"
#include "support/child_as_user.h"
#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/disk_image_builder.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_protocol.h"
#include "win32/pipes.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/services.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char16_t service_name[] = u"LxIhCryptService";

class ServiceProcessMachine : public DaemonFixture {
protected:
    fs::path program() const override { return VXMACHINE_PATH; }
    std::string machine_ini() const override {
        return "[boot]\nAlg00 = builtin:test\n"
               "[disk.0]\nImage = disks/disk0.img\n"
               "[letter.C]\nDisk = 0\nPartition = 1\n";
    }
    // The program and its platform libraries, root's and written by no one
    // else, as a service image must be.
    void prepare(TempMachine& m) override {
        fs::create_directories(m.path("disks"));
        test_support::DiskImageBuilder(32 * 2048).primary(0x0C, 2048, 16384, true).write_file(
            m.path("disks/disk0.img"));
        const fs::path install = fs::path(LXIHCRYPT_PATH).parent_path();
        fs::create_directories(m.path("programs/lib"));
        for (const fs::path& dir : {m.path("programs"), m.path("programs/lib")}) ::chmod(dir.c_str(), 0755);
        fs::copy_file(LXIHCRYPT_PATH, m.path("programs/LxIhCrypt.exe"));
        for (const auto& library : fs::directory_iterator(install / "lib"))
            fs::copy_file(library.path(), m.path("programs/lib") / library.path().filename());
    }

    // Runs the program with `word` (none when empty); true when it exited 0.
    bool run(const std::string& word) {
        std::vector<std::string> argv{machine().path("programs/LxIhCrypt.exe").string()};
        if (!word.empty()) argv.push_back(word);
        return run_child(argv, {}, machine().path("lxihcrypt.log"), 60s);
    }

    // The service's state, 0 when it cannot be read.
    static DWORD state() {
        const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        const SC_HANDLE service = manager ? OpenServiceW(manager, service_name, SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS status{};
        const bool read = service && QueryServiceStatus(service, &status);
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        return read ? status.dwCurrentState : 0;
    }
    static bool eventually(DWORD wanted) {
        for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms))
            if (state() == wanted) return true;
        return false;
    }
    static DWORD registry_dword(const char16_t* name) {
        HKEY key = nullptr;
        DWORD value = 0, size = sizeof value;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\LxIhCryptService", 0,
                          KEY_READ, &key) == ERROR_SUCCESS) {
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
            RegCloseKey(key);
        }
        return value;
    }
    // What an unprivileged process gets from the service.
    static std::string asked_by_a_user() {
        return test_support::in_child_as(65534, 65534, [] {
            return std::to_string(outcome([] { return VXLX_pipe_client().get_activation_state(); }));
        });
    }
    // The service reports running before its pipe listener is up, so a
    // client that comes at once may find no server yet: ask until it answers.
    static std::string answered_by_a_user() {
        std::string answer = asked_by_a_user();
        for (int i = 0; i < 300 && answer == std::to_string(VXLX_PIPE_ERR_NO_SERVER); ++i) {
            std::this_thread::sleep_for(50ms);
            answer = asked_by_a_user();
        }
        return answer;
    }
};

}  // namespace

TEST_F(ServiceProcessMachine, InstalledAnsweredAndUninstalled) {
    ASSERT_TRUE(run("-install"));
    EXPECT_EQ(registry_dword(u"Start"), DWORD{SERVICE_AUTO_START});
    EXPECT_EQ(registry_dword(u"Type"), DWORD{SERVICE_WIN32_OWN_PROCESS});
    ASSERT_TRUE(eventually(SERVICE_RUNNING));
    EXPECT_EQ(answered_by_a_user(), "0");  // not activated

    const std::string listed = admin("SERVICES");
    EXPECT_TRUE(run("-INSTALL"));  // exists: nothing created, nothing started
    EXPECT_TRUE(run(""));          // running already: returns at once
    EXPECT_TRUE(run("-foo"));
    EXPECT_EQ(admin("SERVICES"), listed);

    EXPECT_TRUE(run("-uninstall"));
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceW(manager, service_name, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), 1060u);
    CloseServiceHandle(manager);
    EXPECT_EQ(admin("SERVICES").find("LxIhCryptService"), std::string::npos);
}

TEST_F(ServiceProcessMachine, AConsoleRunAnswersAndEndsInOrderOnSigint) {
    const pid_t console = spawn_child({machine().path("programs/LxIhCrypt.exe").string(), "-appmode"},
                                      {}, machine().path("appmode.log"));
    ASSERT_GT(console, 0);
    EXPECT_EQ(answered_by_a_user(), "0");
    // It runs as it was started: under its own name, with the environment
    // it was given (no heap settings of its own, which its children would
    // inherit).
    const fs::path proc = "/proc/" + std::to_string(console);
    std::ifstream environ(proc / "environ");
    const std::string variables{std::istreambuf_iterator<char>(environ), {}};
    EXPECT_EQ(variables.find("glibc.malloc"), std::string::npos);
    std::ifstream comm(proc / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "LxIhCrypt.exe");
    ::kill(console, SIGINT);
    const auto status = reap_within(console, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// 64 plain-user clients send 2000 status reads in all, half through the
// product's client and half with CallNamedPipeW, each allowing 20 s for a
// free instance: every one is answered, none refused, none left unanswered.
TEST_F(ServiceProcessMachine, hostile_AFloodOfStatusReadsIsAnsweredInFull) {
    ASSERT_TRUE(run("-install"));
    ASSERT_TRUE(eventually(SERVICE_RUNNING));
    ASSERT_EQ(answered_by_a_user(), "0");
    const std::string counts = test_support::in_child_as(65534, 65534, [] {
        constexpr int clients = 64, each = 2000 / clients + 1;
        std::atomic<int> answered{0}, refused{0}, unanswered{0};
        const auto count = [&](bool ok, DWORD error) {
            if (ok) ++answered;
            else if (error == ERROR_PIPE_BUSY || error == ERROR_SEM_TIMEOUT || error == ERROR_FILE_NOT_FOUND) ++refused;
            else ++unanswered;
        };
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < each; ++i) {
                    if (c % 2 == 0) {
                        const std::uint32_t code =
                            thrown([] { return VXLX_pipe_client(20000).get_activation_state(); });
                        count(code == 0, code == VXLX_PIPE_ERR_NO_SERVER ? ERROR_PIPE_BUSY : code);
                        continue;
                    }
                    std::uint8_t request[VXLX_PIPE_HEADER_SIZE] = {VXLX_PIPE_HEADER_SIZE};
                    request[4] = VXLX_PIPE_GET_ACTIVATION_STATE;
                    std::uint8_t reply[64] = {};
                    DWORD read = 0;
                    const BOOL ok = CallNamedPipeW(VXLX_PIPE_NAME, request, sizeof request, reply,
                                                   sizeof reply, &read, 20000);
                    count(ok && read == VXLX_PIPE_HEADER_SIZE + 20, ok ? 0 : GetLastError());
                }
            });
        }
        for (auto& t : threads) t.join();
        return "answered " + std::to_string(answered) + ", refused " + std::to_string(refused) +
               ", unanswered " + std::to_string(unanswered);
    });
    EXPECT_EQ(counts, "answered " + std::to_string(64 * (2000 / 64 + 1)) + ", refused 0, unanswered 0");
}
