// The private daemon: a per-process folder, a namespace of its own for
// pcscd, readiness through the PC/SC client library itself.

#include "pcscd_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <winscard.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used both for the check that pcscd is installed and for the exec, so the two cannot disagree.
constexpr const char* pcscd_program = "/usr/sbin/pcscd";
// Read only to learn the driver's path. The private daemon gets its own configuration folder
// through -c and an entry written by start().
constexpr const char* installed_vpcd_entry = "/etc/reader.conf.d/vpcd";
// One deadline for the whole start, covering the wait for the socket and the wait for the readers
// together. The error texts spell out 10 s, so they have to change with it.
constexpr auto ready_limit = std::chrono::seconds(10);
constexpr auto stop_grace = std::chrono::seconds(5);

// One folder per process, named once: the client library keeps the first
// socket name it reads, so every daemon of this process uses the same path.
// <base>/run is bound over the daemon's /run; <base>/conf holds its
// reader.conf.d. Both are made for each daemon and removed after it.
class ProcessFolder {
public:
    ProcessFolder() {
        // mkdtemp replaces the six X in place and creates the folder for its owner alone. base_
        // stays empty when that fails, which made() reports and start() turns into an error.
        std::string pattern = (fs::temp_directory_path() / "vx-pcscd.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) base_ = pattern;
        ::setenv("PCSCLITE_CSOCK_NAME", socket().c_str(), 1);
    }
    ~ProcessFolder() {
        std::error_code ignored;
        if (!base_.empty()) fs::remove_all(base_, ignored);
    }

    bool made() const { return !base_.empty(); }
    fs::path run() const { return base_ / "run"; }
    fs::path conf() const { return base_ / "conf"; }
    fs::path log() const { return base_ / "pcscd.log"; }
    fs::path socket() const { return run() / "pcscd" / "pcscd.comm"; }

    // Leaves pcscd.log where it is, so PrivatePcscd::log() can still be read after the daemon has
    // been stopped. The log goes with the whole folder at process exit.
    void clear() const {
        std::error_code ignored;
        fs::remove_all(run(), ignored);
        fs::remove_all(conf(), ignored);
    }

private:
    fs::path base_;
};

// Made on first use and destroyed at normal process exit. The forked child has a copy of this
// object too, and must leave by exec or _exit: a plain exit would run the destructor there and
// delete the folder under the parent.
const ProcessFolder& folder() {
    static const ProcessFolder instance;
    return instance;
}

// A file that cannot be opened gives an empty string, the same as an empty file. vpcd_library()
// then finds no entry and start() reports it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The driver vpcd installs, as its own reader.conf.d entry names it.
std::string vpcd_library() {
    std::istringstream lines(read_file(installed_vpcd_entry));
    for (std::string line; std::getline(lines, line);) {
        // Splits the line at white space and takes the first one whose key is exactly LIBPATH;
        // blank lines and lines of a single word fail the extraction and are passed over.
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "LIBPATH") return value;
    }
    return {};
}

bool bind_any(int socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A port p with p and p + 1 free on all addresses, as vpcd listens; 0 when
// none was found. Another process may take them before vpcd does; the
// readers then do not appear and the start fails with that in the log.
std::uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 32; ++attempt) {
        const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::uint16_t port = 0;
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // The kernel chooses the first port and the second socket then tries the next number while
        // the first is still held. If it gives 40000, then 40001 must bind as well; if not, both
        // sockets are closed and a new pair is tried.
        if (first >= 0 && second >= 0 && bind_any(first, 0) &&
            ::getsockname(first, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            const std::uint16_t candidate = ntohs(address.sin_port);
            // 65535 has no successor: adding 1 would wrap to port 0, which binds to some other
            // port and would look like success.
            if (candidate < 0xFFFF && bind_any(second, static_cast<std::uint16_t>(candidate + 1))) {
                port = candidate;
            }
        }
        if (first >= 0) ::close(first);
        if (second >= 0) ::close(second);
        if (port != 0) return port;
    }
    return 0;
}

// Leaves with status 126 whether or not the write worked. _exit skips the static destructors and
// stdio buffers that the child copied from the test process.
[[noreturn]] void fail_step(int log, const char* step) {
    if (::write(log, step, std::strlen(step)) < 0) ::_exit(126);
    ::_exit(126);
}

// The child: a private mount namespace with our folder over /run, then
// pcscd in the foreground. Only async-signal-safe calls from here on.
[[noreturn]] void run_pcscd(pid_t parent, int log, int null_input, const char* run,
                            const char* conf) {
    auto fail = [log](const char* step) { fail_step(log, step); };
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is sent only for a parent that dies after prctl was called. If it died
    // between fork and prctl, the child already has another parent and would live on unnoticed, so
    // it ends itself here.
    if (::getppid() != parent) ::_exit(125);
    // A signal mask survives both fork and exec. Without the reset, a SIGTERM blocked in the
    // starting thread would stay blocked in pcscd, and a polite stop would not reach it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies at 0, 1 and 2 do not inherit close-on-exec, so they stay open in pcscd and its
    // output goes to the log file.
    if (::dup2(null_input, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) fail("dup2\n");
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS) failed\n");
    // A new namespace still shares mount events with the old one where the mounts are marked
    // shared. Making them private has to come before the bind, or the folder could also appear
    // over the machine's own /run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private\n");
    if (::mount(run, "/run", nullptr, MS_BIND, nullptr) != 0) fail("bind mount over /run\n");
    ::execl(pcscd_program, "pcscd", "-f", "-c", conf, static_cast<char*>(nullptr));
    fail_step(log, "exec pcscd failed\n");
}

// Returns an empty set on any error, including when no reader is present, so the caller simply
// polls again.
std::set<std::string> listed_readers(SCARDCONTEXT context) {
    char names[4096];
    DWORD size = sizeof names;
    std::set<std::string> readers;
    if (SCardListReaders(context, nullptr, names, &size) != SCARD_S_SUCCESS) return readers;
    // The names lie one after another, each ended by a zero, with one more zero behind the last.
    // Each vpcd name takes 17 characters and its zero, so the second starts at 18 and the list of
    // two ends after 37 bytes. SCardListReaders has put the used length into size.
    for (const char* name = names; name < names + size && *name != '\0';
         name += std::strlen(name) + 1) {
        readers.insert(name);
    }
    return readers;
}

// The machine's own /run/pcscd as stat sees it, to compare before and after.
std::string machine_run_state() {
    struct stat st{};
    // lstat looks at the entry itself, not at what a link points to. Adding or removing a file in
    // the folder changes its mtime, and replacing the folder normally shows in the inode.
    if (::lstat("/run/pcscd", &st) != 0) return "absent";
    std::ostringstream text;
    text << "inode " << st.st_ino << " mode " << st.st_mode << " mtime " << st.st_mtim.tv_sec
         << "." << st.st_mtim.tv_nsec << " ctime " << st.st_ctim.tv_sec << "."
         << st.st_ctim.tv_nsec;
    return text.str();
}

}  // namespace

std::string PrivatePcscd::unavailable_reason() {
    if (::geteuid() != 0) {
        return "needs root: the private pcscd runs in a mount namespace of its own";
    }
    return {};
}

PrivatePcscd::PrivatePcscd() {
    start();
    if (error_.empty()) wait_until_ready();
}

PrivatePcscd::~PrivatePcscd() { stop(); }

void PrivatePcscd::start() {
    const ProcessFolder& base = folder();
    const std::string library = vpcd_library();
    port_ = free_port_pair();
    // The first missing requirement is the one reported, and nothing is written or started unless
    // all of them are met.
    if (!base.made()) error_ = "no temporary folder for pcscd";
    else if (::access(pcscd_program, X_OK) != 0) error_ = "pcscd is not installed (scripts/setup-deps)";
    else if (library.empty()) error_ = std::string("no vpcd entry in ") + installed_vpcd_entry;
    else if (port_ == 0) error_ = "no free pair of ports for vpcd";
    if (!error_.empty()) return;

    // A socket file left by an earlier daemon would satisfy the first wait at once, so the folders
    // are emptied before each start.
    base.clear();
    std::error_code made;
    fs::create_directories(base.run() / "pcscd", made);
    fs::create_directories(base.conf(), made);
    char port_text[8];
    // The port as four hex digits, 40000 as 0x9C40. The longest text takes 6 characters and the
    // closing zero, which fits in 8.
    std::snprintf(port_text, sizeof port_text, "0x%04X", port_);
    std::ofstream(base.conf() / "vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                        << "DEVICENAME   /dev/null:" << port_text << "\n"
                                        << "LIBPATH      " << library << "\n"
                                        << "CHANNELID    " << port_text << "\n";

    // The strings are built before the fork because the child may not allocate memory; it only
    // receives pointers into them.
    const std::string run = base.run().string(), conf = base.conf().string();
    const int log = ::open(base.log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork so the child can tell whether its parent is still the process that
    // started it.
    const pid_t parent = ::getpid();
    if (log >= 0 && null_input >= 0) {
        pid_ = ::fork();
        // Never returns, so only the parent goes on below. pid_ is negative there if a file could
        // not be opened (its initial -1) or if fork failed, and both end in the same error.
        if (pid_ == 0) run_pcscd(parent, log, null_input, run.c_str(), conf.c_str());
    }
    if (log >= 0) ::close(log);
    if (null_input >= 0) ::close(null_input);
    if (pid_ < 0) error_ = "could not start pcscd";
}

void PrivatePcscd::wait_until_ready() {
    const auto until = Clock::now() + ready_limit;
    const fs::path socket = folder().socket();
    // Polls without waiting. Once the child is reaped its pid may be given to another process, so
    // pid_ is cleared at once and stop() will not signal it.
    auto gone = [this] {
        if (auto status = reap_within(pid_, std::chrono::milliseconds(0))) {
            pid_ = -1;
            error_ = "pcscd exited while starting, wait status " + std::to_string(*status);
            return true;
        }
        return false;
    };
    // The socket comes first, so the client library is not asked before there is something to
    // connect to. On a timeout pid_ stays set and the destructor still stops the daemon.
    while (!fs::exists(socket)) {
        if (gone()) return;
        if (Clock::now() >= until) {
            error_ = "pcscd made no socket in 10 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SCARDCONTEXT context = 0;
    LONG result = SCARD_E_NO_SERVICE;
    std::set<std::string> readers;
    for (;;) {
        // Establishing the context may fail while the daemon is still starting, so it is retried
        // on each round. Once obtained it is kept, and 0 marks that there is none yet.
        if (context == 0) {
            result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (result != SCARD_S_SUCCESS) context = 0;
        }
        if (context != 0) {
            readers = listed_readers(context);
            // Both names are required, since the vpcd entry serves two slots and tests may use
            // either one.
            if (readers.count(reader_names[0]) && readers.count(reader_names[1])) break;
        }
        if (gone()) break;
        if (Clock::now() >= until) {
            std::ostringstream text;
            text << "pcscd did not list both vpcd readers in 10 s (context result 0x" << std::hex
                 << static_cast<unsigned long>(result) << ", " << std::dec << readers.size()
                 << " readers listed)";
            error_ = text.str();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (context != 0) SCardReleaseContext(context);
}

std::optional<int> PrivatePcscd::stop() {
    std::optional<int> status;
    if (pid_ > 0) {
        status = stop_child(pid_, stop_grace);
        // Without a status the child may still be running, so pid_ is kept, the folders it uses
        // are left alone, and TearDown reports it. A second call after success finds pid_ at -1,
        // returns nullopt and only clears the folders again.
        if (status) pid_ = -1;
    }
    if (pid_ <= 0) folder().clear();
    return status;
}

std::string PrivatePcscd::log() const { return read_file(folder().log()); }

void PcscdFixture::SetUp() {
    if (const std::string reason = PrivatePcscd::unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Has to be taken before the daemon starts, as TearDown compares against it.
    machine_run_before_ = machine_run_state();
    pcscd_ = std::make_unique<PrivatePcscd>();
    ASSERT_TRUE(pcscd_->error().empty()) << pcscd_->error() << "\n" << pcscd_->log();
}

void PcscdFixture::TearDown() {
    // googletest calls TearDown after a skipped SetUp too, and then no daemon was made.
    if (!pcscd_) return;
    // Copied for the message, because stop() sets the pid to -1 when it succeeds.
    const pid_t pid = pcscd_->pid();
    pcscd_->stop();
    EXPECT_EQ(pcscd_->pid(), -1) << "pcscd " << pid << " was left running";
    EXPECT_EQ(machine_run_state(), machine_run_before_) << "the machine's /run/pcscd changed";
    pcscd_.reset();
}
