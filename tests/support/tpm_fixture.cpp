// swtpm and tcsd for TPM tests, started and stopped by pid.

#include "tpm_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;

// A socket bound to 127.0.0.1:port, or -1; port 0 picks a free one.
int bound_socket(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int port_of(int s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// A free port whose successor is free too (swtpm's control channel).
int free_port_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int first = bound_socket(0);
        const int port = first < 0 ? 0 : port_of(first);
        const int second = port > 0 && port < 65535 ? bound_socket(port + 1) : -1;
        if (first >= 0) ::close(first);
        if (second >= 0) {
            ::close(second);
            return port;
        }
    }
    return 0;
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

TpmStack::TpmStack(TpmOwnership ownership) {
    if (start(ownership)) ::setenv("TSS_TCSD_PORT", std::to_string(tcsd_port_).c_str(), 1);
}

TpmStack::~TpmStack() {
    ::unsetenv("TSS_TCSD_PORT");
    stop_tcsd();
    if (swtpm_ > 0) stop_child(swtpm_, 5s);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

bool TpmStack::stop_tcsd() {
    if (tcsd_ <= 0) return true;
    // tcsd acts on SIGTERM only once accept() returns (a connection wakes
    // it) and then waits for the threads serving open contexts, which a
    // test may still hold: the grace is short before SIGKILL.
    ::kill(tcsd_, SIGTERM);
    accepts(tcsd_port_);
    const bool reaped = stop_child(tcsd_, 1s).has_value();
    if (reaped) tcsd_ = -1;
    return reaped;
}

bool TpmStack::fail(const std::string& what) {
    error_ = what + "\n--- log ---\n" + text_of(folder_ / "log");
    return false;
}

bool TpmStack::wait_for_port(int port, pid_t daemon) {
    // A bound for a loaded machine, where a daemon can take many seconds to
    // come up; an exited daemon ends the wait at once.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (accepts(port)) return true;
        if (reap_within(daemon, 0ms)) return false;  // it exited
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool TpmStack::start(TpmOwnership ownership) {
    const passwd* tss = ::getpwnam("tss");
    const group* tss_group = ::getgrnam("tss");
    if (!tss || !tss_group) return fail("no tss user or group (scripts/setup-deps installs trousers)");
    char name[] = "/tmp/vx-tpm.XXXXXX";
    if (!::mkdtemp(name)) return fail("mkdtemp failed");
    folder_ = name;
    const std::string dir = folder_.string();
    const std::filesystem::path log = folder_ / "log";
    if (::chown(name, tss->pw_uid, tss->pw_gid) != 0) return fail("cannot give the state folder to tss (not root?)");

    if (!run_child({"swtpm_setup", "--tpm-state", dir, "--createek", "--runas", "tss"}, {}, log))
        return fail("swtpm_setup failed");

    tpm_port_ = free_port_pair();
    const int tcsd_probe = bound_socket(0);
    tcsd_port_ = tcsd_probe < 0 ? 0 : port_of(tcsd_probe);
    if (tcsd_probe >= 0) ::close(tcsd_probe);
    if (!tpm_port_ || !tcsd_port_) return fail("no free local ports");
    const std::string server = "type=tcp,port=" + std::to_string(tpm_port_) + ",bindaddr=127.0.0.1";
    const std::string ctrl = "type=tcp,port=" + std::to_string(tpm_port_ + 1) + ",bindaddr=127.0.0.1";
    swtpm_ = spawn_child({"swtpm", "socket", "--tpmstate", "dir=" + dir, "--server", server, "--ctrl", ctrl,
                          "--flags", "startup-clear", "--runas", "tss"},
                         {}, log);
    if (swtpm_ < 0 || !wait_for_port(tpm_port_, swtpm_)) return fail("swtpm did not come up");

    // tcsd refuses a config that is not root:tss and 0640.
    const std::filesystem::path conf = folder_ / "tcsd.conf";
    std::ofstream(conf) << "port = " << tcsd_port_ << "\nsystem_ps_file = " << (folder_ / "system.data").string()
                        << "\n";
    if (::chown(conf.c_str(), 0, tss_group->gr_gid) != 0 || ::chmod(conf.c_str(), 0640) != 0)
        return fail("cannot set the owner of tcsd.conf");
    // -e: the TPM is at TCSD_TCP_DEVICE_*; without it tcsd only looks for /dev/tpm0.
    tcsd_ = spawn_child({"tcsd", "-f", "-e", "-c", conf.string()},
                        {"TCSD_TCP_DEVICE_HOSTNAME=127.0.0.1", "TCSD_TCP_DEVICE_PORT=" + std::to_string(tpm_port_)},
                        log);
    if (tcsd_ < 0 || !wait_for_port(tcsd_port_, tcsd_)) return fail("tcsd did not come up");

    // Ownership goes through tcsd so the storage root key lands in its
    // system store; swtpm_setup's own ownership would leave it out.
    const std::vector<std::string> tools_env{"TSS_TCSD_PORT=" + std::to_string(tcsd_port_)};
    if (ownership == TpmOwnership::owned && !run_child({"tpm_takeownership", "-y", "-z"}, tools_env, log))
        return fail("tpm_takeownership failed");
    if (!run_child({"tpm_version"}, tools_env, log)) return fail("tpm_version failed");
    return true;
}

void TpmFixture::SetUp() {
    stack_ = std::make_unique<TpmStack>(ownership());
    ASSERT_EQ(stack_->error(), "");
}

void TpmFixture::TearDown() { stack_.reset(); }
