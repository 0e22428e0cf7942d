#include "e2e_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "vxlx/base64.h"

namespace fs = std::filesystem;

namespace {

std::string random_hex(std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned char>(random.get());
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string text_between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

// Whatever a machine started carries its root in its environment.
std::vector<pid_t> processes_of(const fs::path& root) {
    const std::string mark = "VX_MACHINE=" + root.string();
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::ifstream env_file(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(env_file, variable, '\0')) {
            if (variable == mark) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// A path of `length` characters below `base`, in folders of a usual name's
// length, the last one the machine's.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
    std::string path = base.string();
    while (path.size() + 41 + 8 < length) path += "/" + std::string(40, 'f');
    path += "/machine";
    path += std::string(length > path.size() ? length - path.size() : 0, 'm');
    return path;
}

::testing::AssertionResult ran(const ProgramRun& run, const std::string& what) {
    if (run.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " exited " << run.code << ":\n" << run.out << run.err;
}

}  // namespace

E2eMachine::E2eMachine(E2ePrograms programs, unsigned c_size_mib, std::size_t root_length)
    : E2eMachine(std::move(programs), c_size_mib, root_length, fs::temp_directory_path()) {}

E2eMachine::E2eMachine(E2ePrograms programs, unsigned c_size_mib, const fs::path& under)
    : E2eMachine(std::move(programs), c_size_mib, 0, under) {}

E2eMachine::E2eMachine(E2ePrograms programs, unsigned c_size_mib, std::size_t root_length,
                       const fs::path& under)
    : programs_(std::move(programs)), c_size_mib_(c_size_mib) {
    std::string pattern = (under / "vx-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data())) base_ = pattern;
    root_ = base_ / "machine";
    if (!base_.empty() && root_length > root_.string().size()) {
        root_ = folder_of_length(base_, root_length);
        fs::create_directories(root_.parent_path());
    }
    create_ = run_program({programs_.vxmkmachine, "create", root_.string(), "--c-size", std::to_string(c_size_mib)});
}

E2eMachine::~E2eMachine() {
    if (daemon_ && !daemon_->reaped()) {
        ctl({"HALT"});
        if (!daemon_->wait_exit(std::chrono::seconds(60))) daemon_->stop();
    }
    daemon_.reset();
    std::error_code ignored;
    if (!base_.empty()) fs::remove_all(base_, ignored);
}

::testing::AssertionResult E2eMachine::created() const {
    if (base_.empty()) return ::testing::AssertionFailure() << "no temporary folder";
    return ran(create_, "vxmkmachine create");
}

ProgramRun E2eMachine::ctl(std::vector<std::string> words, const std::string& input) {
    words.insert(words.begin(), {programs_.vxmachine.string(), "--machine", root_.string(), "ctl"});
    return run_program(words, input);
}

::testing::AssertionResult E2eMachine::start() {
    daemon_ = std::make_unique<DaemonProcess>(programs_.vxmachine, root_);
    if (!daemon_->ready()) return ::testing::AssertionFailure() << "vxmachine did not come up";
    const std::vector<std::string> env = {"VX_MACHINE=" + root_.string()};
    const std::string install = path("install").string();
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"LxIhCrypt -install", {install + "/LxIhCrypt.exe", "-install"}},
        {"the domain service's -RegServer", {install + "/VxLxAuthenticatorService.exe", "-RegServer"}},
        {"regsvr of the in-process shell",
         {programs_.vxhost.string(), "regsvr", "--inproc", install + "/VxLxAuthenticator.dll"}},
        {"regsvr of the proxies", {programs_.vxhost.string(), "regsvr", "--proxy", install + "/VxLxProxy64.dll"}},
    };
    for (const auto& [what, argv] : steps) {
        if (auto result = ran(run_program(argv, {}, env), what); !result) return result;
    }
    for (int i = 0; i < 300; ++i) {
        const std::string services = ctl({"SERVICES"}).out;
        if (services.find("LxIhCryptService state=running") != std::string::npos)
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << "the service is not running:\n" << ctl({"SERVICES"}).out;
}

::testing::AssertionResult E2eMachine::power_on() {
    daemon_ = std::make_unique<DaemonProcess>(programs_.vxmachine, root_);
    if (!daemon_->ready()) return ::testing::AssertionFailure() << "vxmachine did not come up";
    return ::testing::AssertionSuccess();
}

ProgramRun E2eMachine::activate() {
    password_ = random_hex(8);
    const fs::path document = base_ / "activate.xml";
    ProgramRun made = run_program({programs_.vxmkmachine.string(), "make-activate", "--user", user, "--sid",
                                   "S-1-5-21-1004336348-1177238915-682003330-1000", "--password-stdin", "--out",
                                   document.string()},
                                  password_ + "\n", {"VX_MACHINE=" + root_.string()});
    if (made.code != 0) return made;
    std::ifstream in(document, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = text_between(text, "<SymmetricKey>", "</SymmetricKey>");
    user_key_.assign(key.size(), 0);
    user_key_.resize(Base64::decode_base_64(std::u16string(key.begin(), key.end()), user_key_.data(),
                                            user_key_.size()));
    ProgramRun answer = vxhost("set", "activator", "eDA_ACTIVATE_DOMAIN", document);
    fs::remove(document);
    return answer;
}

ProgramRun E2eMachine::vxhost(const std::string& method, const std::string& object, const std::string& command,
                              const fs::path& in) {
    std::vector<std::string> argv = {programs_.vxhost.string(), method, object, command, "--proxy"};
    if (!in.empty()) argv.insert(argv.end(), {"--in", in.string()});
    return run_program(argv, {}, {"VX_MACHINE=" + root_.string()});
}

ProgramRun E2eMachine::verify() {
    return run_program({programs_.vxmkmachine.string(), "verify", root_.string(), "--encrypted"});
}

ProgramRun E2eMachine::reboot_through_preboot(const std::string& password) {
    return ctl({"reboot", "--preboot-user", logon_name, "--password-stdin"}, password + "\n");
}

ProgramRun E2eMachine::preboot_again(const std::string& password) {
    return ctl({"preboot", "--user", logon_name, "--password-stdin"}, password + "\n");
}

int E2eMachine::percent_of(const std::string& line) {
    std::istringstream words(line);
    std::string drive, direction;
    int percent = -1;
    if (!(words >> drive >> direction >> percent) || drive != "C:") return -1;
    return percent;
}

std::vector<std::string> E2eMachine::follow(const std::function<bool(const std::string&)>& seen,
                                            std::chrono::seconds limit) {
    std::vector<std::string> lines;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return lines;
    const pid_t pid = spawn_child({programs_.vxcryptstatus.string(), "--follow"}, {"VX_MACHINE=" + root_.string()},
                                  base_ / "vxcryptstatus.log", out[1]);
    ::close(out[1]);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string pending;
    bool going = pid > 0;
    while (going && std::chrono::steady_clock::now() < until) {
        pollfd fd{out[0], POLLIN, 0};
        if (::poll(&fd, 1, 500) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, std::size_t(n));
        for (std::size_t end; going && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // C: shown fully encrypted: a conversion that ended before the
            // follower could see it running ends the follow too.
            if (line.rfind("drive states:", 0) == 0 && (line.substr(13) + ",").find(" C: 6,") != std::string::npos) {
                lines.push_back(line);
                going = false;
            }
            if (line.rfind("C:", 0) != 0) continue;
            lines.push_back(line);
            going = seen(line) && line.find("done") == std::string::npos;
        }
    }
    ::close(out[0]);
    if (pid > 0) stop_child(pid, std::chrono::seconds(5));
    return lines;
}

::testing::AssertionResult E2eMachine::cut_power(std::uint64_t sectors, std::uint64_t seed,
                                                 const std::function<::testing::AssertionResult()>& then) {
    const ProgramRun armed = ctl({"POWER_CUT", "0", std::to_string(sectors), std::to_string(seed)});
    if (armed.code != 0) return ran(armed, "POWER_CUT");
    if (then) {
        if (auto started = then(); !started) return started;
    }
    for (int i = 0; i < 1200; ++i) {
        if (daemon_->admin("STATUS").find("power=lost\n") != std::string::npos) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << "the power cut after " << sectors << " sectors did not happen";
}

::testing::AssertionResult E2eMachine::halt() {
    const ProgramRun halted = ctl({"HALT"});
    const auto status = daemon_->wait_exit(std::chrono::seconds(60));
    if (!status) {
        daemon_->stop();
        return ::testing::AssertionFailure() << "vxmachine did not end after HALT";
    }
    if (halted.code != 0 || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return ::testing::AssertionFailure() << "HALT: " << halted.out << " wait status " << *status;
    for (int i = 0; i < 100; ++i) {
        if (processes_of(root_).empty()) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string pids;
    for (const pid_t pid : processes_of(root_)) {
        pids += " " + std::to_string(pid);
        ::kill(pid, SIGKILL);
    }
    return ::testing::AssertionFailure() << "processes of the machine left after HALT:" << pids;
}
