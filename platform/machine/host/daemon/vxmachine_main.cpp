// The kernel host daemon: fresh run/, boot, serve, and stop on a signal, a
// HALT or a bug check.

#include "vxmachine_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admin_commands.h"
#include "eventlog_command.h"
#include "host_disk_room.h"
#include "kernel_server.h"
#include "preboot_handover.h"
#include "service_manager.h"
#include "machine/admin_client.h"
#include "machine/fat_file_system.h"
#include "machine/rsvlock_driver.h"
#include "machine/folder_steps.h"
#include "machine/machine_files.h"
#include "machine/run_marks.h"
#include "socket_server.h"

namespace machine {
namespace {

// A process's open devices and routed files share its pool of connections
// (at most 32, kernel_connection_pool.h), and a one-shot request holds one
// for its length. An ordinary user may hold 64, with 16 requests in service
// at once; resting connections cost no thread, so ordinary users together
// are bounded only by the descriptors, which always leave some for the
// machine's own processes and the kernel's files (machine_descriptors()).
constexpr ConnectionBounds data_bounds{.per_user = 64, .busy_per_user = 16};
// Commands run one at a time (under the host's lock); a few connections may
// still be open while the last one's answer is read. Only root and the
// daemon's user may connect.
constexpr ConnectionBounds admin_bounds{.max_connections = 8, .per_user = 8};

// Each connection is a descriptor, and every user may hold its bound: the
// process may have as many as the system lets it.
void allow_descriptors_for_every_connection() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string upper_word(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The command-line forms of the reboots: `reboot [--hard]`, `reboot
// --preboot-user U --password-stdin`, `reboot --preboot-recovery FILE` and
// `preboot --user U --password-stdin`; any other words are sent as they
// stand. Empty when the form is wrong.
std::optional<std::string> ctl_command(const std::vector<std::string>& words) {
    const std::string verb = words.empty() ? "" : upper_word(words[0]);
    const bool reboot = verb == "REBOOT", retry = verb == "PREBOOT";
    const bool options = words.size() > 1 && words[1].rfind("--", 0) == 0;
    if (!(reboot || retry) || !options) {
        std::string command;
        for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
        return command;
    }
    std::string user, recovery;
    bool hard = false, password_stdin = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool value = i + 1 < words.size();
        if (reboot && w == "--hard") hard = true;
        else if (w == "--password-stdin") password_stdin = true;
        else if (((reboot && w == "--preboot-user") || (retry && w == "--user")) && value) user = words[++i];
        else if (reboot && w == "--preboot-recovery" && value) recovery = words[++i];
        else return std::nullopt;
    }
    if (retry) {
        if (user.empty() || !password_stdin) return std::nullopt;
        return "PREBOOT " + user;
    }
    if (!recovery.empty()) {
        if (hard || !user.empty() || password_stdin) return std::nullopt;
        std::error_code ec;
        return "REBOOT PREBOOT RECOVERY " + std::filesystem::absolute(recovery, ec).string();
    }
    if (!user.empty()) {
        if (hard || !password_stdin) return std::nullopt;
        return "REBOOT PREBOOT " + user;
    }
    if (password_stdin) return std::nullopt;
    return std::string(hard ? "REBOOT hard" : "REBOOT");
}

// The commands that take a password on the next line.
bool takes_password(const std::string& command) {
    std::istringstream in(command);
    std::string first, second, third;
    in >> first >> second >> third;
    first = upper_word(first), second = upper_word(second), third = upper_word(third);
    return first == "PREBOOT" || (first == "REBOOT" && second == "PREBOOT" && third != "RECOVERY");
}

int ctl_main(const Machine& machine, const std::vector<std::string>& words) {
    const auto command = ctl_command(words);
    if (!command) {
        std::cerr << "usage: vxmachine ctl reboot [--hard | --preboot-user U --password-stdin | "
                     "--preboot-recovery FILE]\n"
                     "       vxmachine ctl preboot --user U --password-stdin\n"
                     "       vxmachine ctl COMMAND...\n";
        return 2;
    }
    std::string error;
    std::optional<std::string> answer;
    if (takes_password(*command)) {
        // One line of standard input, never the command line; wiped after sending.
        std::vector<std::uint8_t> password;
        password.reserve(admin_line_cap);
        char c;
        while (password.size() < admin_line_cap && ::read(0, &c, 1) == 1 && c != '\n')
            password.push_back(static_cast<std::uint8_t>(c));
        if (!password.empty() && password.back() == '\r') password.pop_back();
        answer = admin_request(machine.root(), *command, password, &error);
        if (!password.empty()) ::explicit_bzero(password.data(), password.size());
    } else {
        answer = admin_request(machine.root(), *command, &error);
    }
    if (!answer) {
        std::cerr << "vxmachine ctl: " << error << "\n";
        return 1;
    }
    std::cout << *answer;
    return answer->rfind("OK", 0) == 0 ? 0 : 1;
}

// Stale sockets, pid files and named objects of an earlier boot go: all of
// run/ but the claim this host holds. Users' session folders are among them,
// each user's to fill as it liked: the removal enters folders by descriptor
// and follows no link a user put in place of a name.
bool fresh_run_dir(const Machine& machine, int run) {
    if (!empty_folder(run, {"vxmachine.lock"}) || ::fchmod(run, 0755) != 0) return false;
    make_sessions_dir(machine.run_dir());
    return make_com_dir(machine.run_dir(), machine.config());
}

// The signals that end the host, blocked in every thread: the main loop
// waits for them once the host runs.
sigset_t ending_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Ends the process on SIGTERM or SIGINT while the host starts, before the
// main loop waits for them: a start held up (a file that does not answer,
// a slow disk) is not left running. Nothing of the start is undone: as a
// power cut would, it leaves the disks as they were written last.
class StartWatch {
public:
    StartWatch() : thread_([this] { watch(); }) {}
    ~StartWatch() { done(); }
    // The start is over: a signal from now on is the main loop's.
    void done() {
        started_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void watch() {
        const sigset_t signals = ending_signals();
        const timespec tick{0, 50 * 1000 * 1000};
        while (!started_) {
            const int sig = ::sigtimedwait(&signals, nullptr, &tick);
            if (sig <= 0) continue;
            if (started_) {
                ::kill(::getpid(), sig);  // still blocked: the main loop takes it
                return;
            }
            const std::string line = "vxmachine: stopped during its start by " +
                                     std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n";
            [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
            ::_exit(1);
        }
    }
    std::atomic<bool> started_{false};
    std::thread thread_;
};

class Daemon {
public:
    Daemon(const Machine& machine, HostOptions options)
        : machine_(machine), options_(std::move(options)), out_(nt::FileTraceSink::on_descriptor(2)) {}

    int run();

private:
    void log(const std::string& line) { log_->write(line + "\n"); }
    // Into the log and onto stderr (vxmachine.out when started by the demo
    // or ctl start): on a full disk both keep the line until there is room.
    void say(const std::string& line) {
        log(line);
        out_->write(line + "\n");
    }
    bool start_data_server();
    bool start_admin_server();
    // Logs and prints why a socket could not be made (errno as it failed).
    void listen_failed(const std::filesystem::path& path);
    bool start_services();
    // Tells the machine's processes whether it waits at pre-boot
    // (run/preboot) and whether its disk is full (run/disk-full, said in the
    // log too); under host_mutex_ once the host exists.
    void publish_marks();
    // A mark in run/ as last set, and the state it last failed to take: a
    // mark that cannot be set is tried at every look, but said once.
    struct Mark {
        bool set = false;
        std::optional<bool> failed;
    };
    void set_mark(RunMark mark, bool on, Mark& state);
    // Says on stderr and in the log that the machine waits for a logon at
    // pre-boot, and the commands that log on.
    void say_waiting_at_preboot();
    void serve_admin(const UnixSocket& connection);
    // `orderly`: flush and shut the disks down; `services_orderly`: SHUTDOWN
    // to the services first (else they are killed).
    int stop(bool orderly, bool services_orderly, int code);
    std::optional<int> poll_state();

    const Machine& machine_;
    HostOptions options_;
    std::shared_ptr<nt::FileTraceSink> log_;
    std::unique_ptr<nt::FileTraceSink> out_;  // stderr
    std::mutex host_mutex_;
    std::unique_ptr<MachineHost> host_;
    std::unique_ptr<SocketServer> data_;
    std::unique_ptr<SocketServer> admin_;
    std::unique_ptr<ServiceManager> services_;
    int pid_file_ = -1;  // run/vxmachine.pid, locked while the host runs (run_marks.h)
    int claim_ = -1;     // run/vxmachine.lock, locked for the process's life (run_marks.h)
    Mark preboot_mark_, full_mark_;
    bool said_full_ = false;  // what stderr and the log last said of the disk
    std::atomic<bool> halt_requested_{false};
    std::atomic<bool> fatal_{false};
};

bool Daemon::start_data_server() {
    const std::filesystem::path path = machine_.run_dir() / "kernel.sock";
    ConnectionBounds bounds = data_bounds;
    bounds.kept_descriptors = machine_descriptors();
    data_ = SocketServer::start(path, 0666, bounds, begin_kernel_connection,
                                refuse_kernel_connection);
    if (!data_) listen_failed(path);
    return data_ != nullptr;
}

bool Daemon::start_admin_server() {
    const std::filesystem::path path = machine_.run_dir() / "admin.sock";
    admin_ = SocketServer::start(path, 0600, admin_bounds,
                                 serve_once([this](const UnixSocket& c) { serve_admin(c); }));
    if (!admin_) listen_failed(path);
    return admin_ != nullptr;
}

void Daemon::listen_failed(const std::filesystem::path& path) {
    say("vxmachine: cannot listen: " + describe_socket_failure(path, errno));
}

// Once both sockets listen: services reach the kernel through kernel.sock.
bool Daemon::start_services() {
    ServiceManagerOptions options;
    options.shutdown_wait = std::chrono::milliseconds(machine_.config().services.shutdown_wait_ms);
    std::string error;
    services_ = ServiceManager::start(machine_, options, error);
    if (!services_) say("vxmachine: " + error);
    return services_ != nullptr;
}

void Daemon::set_mark(RunMark mark, bool on, Mark& state) {
    if (on == state.set) {
        state.failed.reset();
        return;
    }
    std::string error;
    if (set_run_mark(machine_, mark, on, error)) {
        state = {on, std::nullopt};
    } else if (state.failed != on) {
        state.failed = on;
        log("vxmachine: " + error);
    }
}

void Daemon::publish_marks() {
    set_mark(RunMark::waits_at_preboot, host_->waiting_at_preboot(), preboot_mark_);
    const bool full = host_->disk_full();
    if (full != said_full_)
        say(full ? "vxmachine: the machine's disk is full: the disks' writes fail until it has room"
                 : "vxmachine: the machine's disk has room again");
    said_full_ = full;
    set_mark(RunMark::disk_full, full, full_mark_);
}

void Daemon::say_waiting_at_preboot() {
    const std::string ctl = "vxmachine --machine " + machine_.root().string() + " ctl ";
    for (const std::string& line :
         {std::string("the machine waits at pre-boot: its boot disk is encrypted, and nothing "
                      "boots before a logon there"),
          "log on with: " + ctl + "reboot --preboot-user USER --password-stdin (the password on "
          "standard input)",
          "or boot with a recovery file: " + ctl + "reboot --preboot-recovery FILE"}) {
        say("vxmachine: " + line);
    }
}

// One line of the admin connection without its newline, whole within the
// connection's bound however it trickles; false when the connection ends or
// the bound passes first, or the line is too long (`too_long` tells which).
template <class Line>
bool read_line(const UnixSocket& connection, Line& line, bool& too_long) {
    line.reserve(admin_line_cap);  // a password line is never copied on growth
    too_long = false;
    const UnixSocket::Deadline deadline = connection.receive_deadline();
    while (line.size() < admin_line_cap) {
        std::byte b[1];
        if (!connection.recv_exact(b, deadline)) return false;
        if (static_cast<char>(b[0]) == '\n') return true;
        line.push_back(static_cast<char>(b[0]));
    }
    too_long = true;
    return false;
}

void Daemon::serve_admin(const UnixSocket& connection) {
    const auto peer = peer_credentials(connection.fd());
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) return;
    std::string line;
    bool too_long = false;
    if (!read_line(connection, line, too_long) && !too_long) return;
    if (too_long) {
        const std::string too_long = "ERROR command too long\n";
        connection.send_all(std::as_bytes(std::span(too_long.data(), too_long.size())));
        return;
    }
    AdminHooks hooks;
    hooks.before_reboot = [this](bool hard) {
        if (services_) services_->stop(hard ? ServiceManager::Stop::kill : ServiceManager::Stop::orderly);
        services_.reset();
        data_->disconnect();
        host_->halt();
        data_.reset();
    };
    hooks.after_reboot = [this] {
        if (!start_data_server() || !start_services()) fatal_ = true;
    };
    hooks.power_event = [this](std::uint32_t event_type) {
        if (services_) services_->power_event(event_type);
    };
    hooks.services = [this] { return services_ ? services_->list() : std::string(); };
    hooks.halt = [this] { halt_requested_ = true; };
    hooks.boot_disk = [this](std::string& why) {
        const BootDiskStart start = look_at_boot_disk(machine_, why);
        if (start == BootDiskStart::asks_for_logon) say_waiting_at_preboot();
        return start;
    };
    hooks.read_secret = [&connection](std::vector<std::uint8_t>& secret) {
        bool too_long = false;
        if (read_line(connection, secret, too_long)) return true;
        if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
        secret.clear();
        return false;
    };
    hooks.preboot_logon = [this](const std::string& user, std::span<const std::uint8_t> password,
                                 const std::filesystem::path& recovery) {
        PrebootLogon logon = run_preboot_logon(machine_, user, password, recovery);
        log("vxmachine: pre-boot: " + logon.message);
        return logon;
    };
    hooks.fatal = [this](const std::string& why) {
        log(why);
        fatal_ = true;
    };
    std::string answer;
    {
        std::lock_guard lock(host_mutex_);
        if (halt_requested_ || fatal_) answer = "ERROR the machine is stopping\n";
        else answer = run_admin_command(*host_, line, hooks);
        publish_marks();
    }
    connection.send_all(std::as_bytes(std::span(answer.data(), answer.size())));
}

std::optional<int> Daemon::poll_state() {
    std::lock_guard lock(host_mutex_);
    if (fatal_) return 1;  // checked first: a failed reboot may have left no kernel
    publish_marks();
    if (host_->has_kernel())
        if (auto report = host_->kernel().bug_check_report()) {
            log("bug check: " + report->text);
            return 3;
        }
    if (halt_requested_) return 0;
    return std::nullopt;
}

int Daemon::stop(bool orderly, bool services_orderly, int code) {
    // Services first, while the kernel and its socket still serve them.
    if (services_)
        services_->stop(services_orderly ? ServiceManager::Stop::orderly : ServiceManager::Stop::kill);
    services_.reset();
    if (admin_) admin_->disconnect();
    if (data_) data_->disconnect();
    {
        std::lock_guard lock(host_mutex_);
        if (orderly) host_->shutdown_disks();
        host_->halt();
    }
    if (data_) data_->join();
    if (admin_) admin_->join();
    host_.reset();
    std::error_code ignored;
    std::filesystem::remove(machine_.run_dir() / "vxmachine.pid", ignored);
    if (pid_file_ >= 0) ::close(pid_file_);  // its lock: this host runs no more
    pid_file_ = -1;
    std::filesystem::remove(machine_.run_dir() / "drives", ignored);  // machine.ini's letters again
    std::string unmarked;
    set_run_mark(machine_, RunMark::waits_at_preboot, false, unmarked);  // a halted machine waits for nothing
    set_run_mark(machine_, RunMark::disk_full, false, unmarked);
    log(orderly ? "vxmachine: shut down" : "vxmachine: powered off");
    return code;
}

int Daemon::run() {
    StartWatch watch;
    {
        // Before anything of run/ or the disks is touched: one host a machine.
        const Descriptor run = make_folder(AT_FDCWD, machine_.run_dir().c_str(), 0755);
        HostClaim claim = run.valid() ? claim_machine(machine_, run.get()) : HostClaim{};
        if (claim.running) {
            out_->write("vxmachine: cannot start: the machine at " + machine_.root().string() +
                        " is running (pid " + std::to_string(*claim.running) +
                        "); `vxmachine ctl HALT` stops it\n");
            return 1;
        }
        claim_ = claim.fd;
        if (claim_ < 0 || !fresh_run_dir(machine_, run.get())) {
            out_->write("vxmachine: cannot make " + machine_.run_dir().string() +
                        (claim.error.empty() ? "" : ": " + claim.error) + "\n");
            return 1;
        }
    }
    log_ = std::make_shared<nt::FileTraceSink>(machine_.eventlog_dir() / "kernel.log");
    const MachineFilesStart files = make_machine_files_private(machine_);
    if (!files.refused.empty()) {
        say("vxmachine: cannot start: " + files.refused);
        return 1;
    }
    for (const std::string& line : files.said) say("vxmachine: " + line);
    install_preboot_handover();
    if (!options_.trace) options_.trace = log_;
    // As at a PC's power-on, an encrypted boot disk's pre-boot code asks for
    // a logon first: booting without it would leave the disk unreadable.
    std::string unreadable;
    const BootDiskStart start = look_at_boot_disk(machine_, unreadable);
    if (start == BootDiskStart::unreadable) {
        say("vxmachine: cannot start: " + unreadable);
        return 1;
    }
    if (start == BootDiskStart::asks_for_logon) {
        host_ = MachineHost::wait_at_preboot(machine_, options_);
    } else {
        std::string error;
        const NTSTATUS booted = MachineHost::boot(machine_, options_, host_, error);
        if (!NT_SUCCESS(booted)) {
            say("vxmachine: boot failed: " + error);
            return 1;
        }
    }
    std::string unpublished;
    pid_file_ = publish_host_pid(machine_, unpublished);
    if (pid_file_ < 0) log("vxmachine: " + unpublished);
    // Sockets only now: a client that connects finds a booted machine (or
    // the mark of one waiting at pre-boot, which serves admin.sock alone).
    // The admin socket comes last, so whoever waits for it finds scm.sock too.
    const bool waiting = host_->waiting_at_preboot();
    if (!waiting && (!start_data_server() || !start_services())) return stop(false, false, 1);
    {
        std::lock_guard lock(host_mutex_);
        publish_marks();
    }
    if (!start_admin_server()) return stop(false, false, 1);
    if (waiting) say_waiting_at_preboot();
    log("vxmachine: ready, pid " + std::to_string(::getpid()));
    watch.done();
    const sigset_t signals = ending_signals();
    const timespec tick{0, 100 * 1000 * 1000};
    for (;;) {
        const int sig = ::sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) return stop(true, true, 0);
        // HALT (0) stops the services in order; a bug check or a failed reboot kills them.
        if (const auto code = poll_state()) return stop(false, *code == 0, *code);
    }
}

// Every boot carries the FAT file system with the file locker beside it
// (before a test build's extra drivers, after the disk encryption driver),
// so drive letters and the vault's files are served to the machine's
// processes, and the host files the disk manager mapped stay where it put them.
HostOptions with_file_system(HostOptions options) {
    // Each boot's file system outlives that boot's running, as the bus does.
    auto boots = std::make_shared<std::vector<std::shared_ptr<FatFileSystem>>>();
    options.extra_drivers = [boots, extra = std::move(options.extra_drivers)](
                                nt::Kernel& kernel) -> NTSTATUS {
        auto fs = FatFileSystem::install(kernel);
        auto locker = RsvlockDriver::install(kernel);
        if (!fs || !locker) return STATUS_UNSUCCESSFUL;
        fs->set_locker_driver(std::move(locker));
        boots->push_back(std::move(fs));
        return extra ? extra(kernel) : STATUS_SUCCESS;
    };
    return options;
}

}  // namespace

int vxmachine_main(int argc, char** argv, HostOptions options) {
    // Signals wait for the main loop (or the start's watch): every thread
    // started later inherits the mask.
    const sigset_t signals = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> rest;  // arguments other than --machine
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) ++i;
        else if (std::strncmp(argv[i], "--machine=", 10) != 0) rest.push_back(argv[i]);
    }
    const Machine& machine = require_machine(argc, argv);
    if (rest.size() >= 2 && std::strcmp(rest[1], "ctl") == 0)
        return ctl_main(machine, std::vector<std::string>(rest.begin() + 2, rest.end()));
    if (rest.size() >= 2 && std::strcmp(rest[1], "eventlog") == 0)
        return eventlog_main(machine, std::vector<std::string>(rest.begin() + 2, rest.end()));
    if (rest.size() > 1) {
        std::cerr << "usage: vxmachine [--machine DIR] [ctl COMMAND...|eventlog [--log NAME] [--source S]]\n";
        return 2;
    }
    // The host's connection threads come and go with the load, and the C
    // library would give each a heap of its own, which keeps what a burst
    // left in it. Two heaps for all: one would make every thread's blocks
    // wait for one lock; the trim after a burst (the socket server's) then
    // gives back nearly all they held.
    mallopt(M_ARENA_MAX, 2);
    // A request's room past this size (a control's copies, an answer, up to
    // 4 MiB each) is mapped for it and unmapped when freed, so it leaves the
    // process with the request. The C library would raise the bound to the
    // largest block freed, and then keep such blocks in its heaps for later
    // ones: megabytes the host would hold at rest.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    allow_descriptors_for_every_connection();
    watch_host_disk_room();
    return Daemon(machine, with_file_system(std::move(options))).run();
}

}  // namespace machine
