// Starting and stopping vxmachine processes by pid.

#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "child_process.h"
#include "machine/admin_client.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Forks a daemon, polls its admin interface until it answers, and later ends and reaps it. pid_
// ties the steps together: it is positive while a child is still owed a wait, and goes back to -1
// as soon as the constructor, stop or wait_exit has reaped it, so a later call returns nullopt
// instead of signalling a stale pid. The fixture creates the machine directory first, starts the
// daemon on it, and takes both down in the reverse order.
DaemonProcess::DaemonProcess(const std::filesystem::path& program,
                             const std::filesystem::path& root, const std::filesystem::path& output)
    : root_(root) {
    const std::string program_text = program.string();
    const std::string root_text = root.string();
    const int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program_text.c_str(), program_text.c_str(), "--machine", root_text.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (pid_ < 0) return;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        // rfind with position 0 is a prefix test, so "OK 3" counts as ready and "NOT OK" does not.
        if (auto answer = machine::admin_request(root_, "STATUS"); answer && answer->rfind("OK", 0) == 0) {
            ready_ = true;
            return;
        }
        // A failed exec exits with 127 and is picked up here, so the wait ends early instead of
        // running its full 30 seconds.
        if (reap_within(pid_, std::chrono::milliseconds(0))) {  // died while booting
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DaemonProcess::~DaemonProcess() { stop(); }

std::string DaemonProcess::admin(const std::string& command) const {
    std::string error;
    auto answer = machine::admin_request(root_, command, &error);
    return answer ? *answer : "NO ANSWER: " + error;
}

std::optional<int> DaemonProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    const std::optional<int> status = stop_child(pid_, grace);
    // Without a status the pid is kept, so reaped() stays false and a later call can try again.
    if (status) pid_ = -1;
    return status;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto status = reap_within(pid_, limit);
    if (status) pid_ = -1;
    return status;
}

void DaemonFixture::SetUp() {
    machine_ = std::make_unique<TempMachine>(machine_ini());
    prepare(*machine_);
    std::filesystem::path output;
    if (!output_in_machine().empty()) {
        output = machine_->path(output_in_machine());
        std::filesystem::create_directories(output.parent_path());
    }
    daemon_ = std::make_unique<DaemonProcess>(program(), machine_->root(), output);
    ASSERT_TRUE(daemon_->ready()) << "vxmachine did not become ready";
}

void DaemonFixture::stop_daemon() {
    const auto status = daemon_->stop();
    ASSERT_TRUE(status.has_value()) << "vxmachine was not reaped";
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a daemon
    // ended by SIGKILL fails here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

void DaemonFixture::TearDown() {
    // A test may already have stopped the daemon itself. A failed assertion in stop_daemon returns
    // only from that method, so the checks and resets below still run.
    if (daemon_ && !daemon_->reaped()) stop_daemon();
    if (daemon_) {
        const pid_t pid = daemon_->pid();
        EXPECT_TRUE(daemon_->reaped()) << "vxmachine " << pid << " left running";
    }
    daemon_.reset();
    machine_.reset();
}
