// What a client of the drive encryption service meets. The demo machine
// (vxmkmachine, a 64 MiB C:, the installation copy with tracing on) runs
// under vxmachine, is activated through vxhost as scripts/demo does it, and
// its conversion has ended; then plain-user clients (threads of a child that
// became nobody) send read-only status requests over the product's pipe
// client, each allowing 20 s for a free instance: the four commands in turn
// (`mix:0`) or one of them alone (`mix:1` activation state, `2` drive list,
// `3` crypt letters, `4` user list), at 1, 8 and 64 clients, with the
// service's tracing at the demo's setting (`trace:1`) and off (`trace:0`, a
// second demo machine whose service starts with it). Each row runs 3 s of
// requests. `BM_StatusRequestsBySize` runs the mixed rows at 1 and 64
// clients, tracing on, on two machines alike but for C:'s size (512 MiB and
// 8 GiB, both made and converted before the first such row), the sizes
// taking turns, three rounds. `BM_StatusRequestsBesideAHolder` runs the mixed rows at 8 and 64
// clients, tracing on, while another user (uid 65533) keeps opening pipe
// connections that say hello and then nothing, holding its latest 2000, as
// a hostile local user would. `BM_StatusRequestsBesideFlooders` runs 8 mixed
// clients of one plain user alone and then beside other plain users' clients
// looping the same requests (one user's 192, or two users' 96 each), in the
// same minutes: it reports the row beside the flood, the row alone
// (`alone_ok_per_s`, `alone_p99_ms`), their ratios (`rate_share`,
// `p99_times`; the aim is at least 0.25 and at most 4, 0 errors) and what
// the flooders lost (`flood_lost`, any answer but status 0).
// `BM_StatusRequestsBesideAttackers` runs the same 8 clients alone and then
// beside every hostile user at once (two flooders, a holder of silent pipe
// connections, two users dripping requests into the kernel host's sockets,
// a fifth user opening C:'s root folder over and over), with
// `fifth_served` and `fifth_failed` (opened or not) and both processes'
// cost at most.
// `BM_StatusRequestsBesideProbers` runs the 8 clients alone and then beside
// other users whose threads only wait for the pipe (WaitNamedPipe in a loop,
// never opening it): one user's one thread, or three users' 8 each, with
// `lost` (errors, refusals and requests unanswered beside them; the aim is
// 0, and `rate_share` at least 0.5). `BM_StatusRequestsBesideCrowds` runs
// them beside two users each looping 256 or 1000 clients that allow the
// product's own 10 s for a free instance (`flood_refused`: their calls that
// found none within it; the aim is 0, with `rate_share` at least 0.25 and
// `p99_times` at most 4). `BM_StatusRequestsAmongManyUsers` runs 40 users'
// 8 clients each at once: `share_least` and `share_most` are the smallest
// and largest user's rate over the even share (the aim is within 2x:
// at least 0.5, at most 2), with the users' `lost`.
// `BM_StatusRequestsBesideCrowdsWithALateOpener` runs the crowds of 256 while a
// program of the victim's own user calls with its told client opening 0, 50
// or 150 ms late (`late_answered`, `late_lost`: the aim is 0 lost).
// `BM_StatusRequestsBesideLateUsers` runs the 8 clients alone and then beside
// one, two or three users whose told clients open 19 to 240 ms late (one
// user of 16 clients 19 ms late), and the same users prompt, with or without
// two users' crowds of 1000: every user's share of the row's answers (the
// aim: the victim at least half its share beside the same users prompt, and
// 0 lost).
// `BM_StatusRequestsBesideTheWholeCrowd` runs the 8 clients and the same
// user's file use of C: alone and then beside every hostile user at once
// (the row's comment lists them), with what each attacker got or lost, the
// processes' cost, whether the vault is whole and the pre-boot logon after;
// VX_BENCH_MACHINE names a machine kept running to run it on instead.
// VX_BENCH_VXMACHINE names another build's kernel host for the machines
// this program makes; VX_BENCH_SERVICE_WIN32 another build's libvx_win32.so
// for their installation (the service's platform layer, its pipe door among
// it), to run rows before and after a change of it in the same minutes.
//
// Counters: `ok_per_s` (answers of status 0 a second), `ok`, `errors` (answers
// with another status; each status also as its own `e_<status>` counter),
// `refused` (no free instance within the wait), `unanswered` (no or a bad
// reply), `p50_ms`, `p99_ms`; the label has them all. For each machine the
// threads and resident memory (anonymous, and pages of its files and
// libraries) of the service and of the kernel host (vxmachine) before its
// first row and a minute after its last. Run as root.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crowd_users.h"
#include "machine/machine.h"
#include "machine/kernel_client.h"
#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "resting_users.h"
#include "support/child_as_user.h"
#include "support/e2e_machine.h"
#include "support/process_counts.h"
#include "support/silent_pipes.h"
#include "support/status_load.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_records.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/pipes.h"
#include "win32/handles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t nobody = 65534;
constexpr std::uint32_t holder = 65533;
constexpr std::uint32_t flooder_uids[] = {65533, 65532};

bool service_answers() {
    for (int i = 0; i < 600; ++i, std::this_thread::sleep_for(50ms)) {
        try {
            VXLX_pipe_client(1000).get_activation_state();
            return true;
        } catch (const VXLX_error&) {
        }
    }
    return false;
}

// "threads N, resident KiB (anonymous, files)" of a process.
std::string footprint(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, threads, resident, heap, files;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = line.substr(8);
        if (line.rfind("VmRSS:", 0) == 0) resident = line.substr(6);
        if (line.rfind("RssAnon:", 0) == 0) heap = line.substr(8);
        if (line.rfind("RssFile:", 0) == 0) files = line.substr(8);
    }
    if (threads.empty()) return "no process " + std::to_string(pid);
    return "threads" + threads + ", resident" + resident + " (anonymous" + heap + ", files" + files + ")";
}

// The service process of the machine at `root` (its service manager starts
// it with the machine in its environment), or -1.
pid_t service_pid(const fs::path& root) {
    const std::string mark = "VX_MACHINE=" + root.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string program;
        std::getline(cmdline, program, '\0');
        if (program.find("LxIhCrypt") == std::string::npos) continue;
        std::ifstream environment(entry.path() / "environ");
        for (std::string variable; std::getline(environment, variable, '\0');)
            if (variable == mark) return pid_t(std::stoi(entry.path().filename().string()));
    }
    return -1;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "pipe_service: %s\n", why.c_str());
    std::abort();
}

void use_machine(const fs::path& root) {
    ::setenv("VX_MACHINE", root.c_str(), 1);
    auto opened = machine::Machine::open(root);
    if (!opened.machine) fail("the machine " + root.string() + " cannot be opened");
    machine::install_machine(std::move(opened.machine));
}

// This build's kernel host, or the one VX_BENCH_VXMACHINE names (an
// older build's, to tell its part from the service's).
fs::path kernel_host() {
    const char* other = std::getenv("VX_BENCH_VXMACHINE");
    return other && *other ? fs::path(other) : fs::path(VXMACHINE_PATH);
}

class DemoMachine {
public:
    // `tracing`: the service's [Debug] Trace as the demo has it (on), or off;
    // the service reads it when it starts.
    DemoMachine(bool tracing, unsigned c_size_mib)
        : machine_({kernel_host(), VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH}, c_size_mib),
          tracing_(tracing) {
        if (!machine_.created()) fail("the demo machine was not made");
        // The clients are another user: they reach the pipe through the
        // machine's folders as a logged-on user would.
        fs::permissions(machine_.root().parent_path(), fs::perms(0755));
        if (!tracing)
            std::ofstream(machine_.path("install/LXIHCRYPT.INI"), std::ios::trunc)
                << "[Debug]\r\nTrace=0\r\n";
        if (const char* other = std::getenv("VX_BENCH_SERVICE_WIN32"); other && *other)
            fs::copy_file(other, machine_.path("install/lib/libvx_win32.so"), fs::copy_options::overwrite_existing);
        if (!machine_.start()) fail("the demo machine did not start");
        const ProgramRun activated = machine_.activate();
        if (activated.code != 0) fail("activation failed: " + activated.out + activated.err);
        machine_.follow([](const std::string&) { return true; });
        use();
        if (!service_answers()) fail("the service does not answer");
        at_start_ = footprints();
    }
    // The machine's service and kernel host before the first row and now.
    void report(const char* what) {
        std::printf("%s; before the first row: %s; now: %s\n", what, at_start_.c_str(), footprints().c_str());
    }

    // The process's machine (and its clients') is this one from now on.
    void use() { use_machine(machine_.root()); }
    bool tracing() const { return tracing_; }
    pid_t host_pid() { return machine_.daemon().pid(); }
    pid_t service_process() const { return service_pid(machine_.root()); }
    fs::path path(const std::string& relative) const { return machine_.path(relative); }
    const fs::path& root() const { return machine_.root(); }
    // The pre-boot logon with the activated user's password.
    ProgramRun reboot_through_preboot() { return machine_.reboot_through_preboot(machine_.password()); }

private:
    std::string footprints() {
        return "the service " + footprint(service_pid(machine_.root())) + ", the kernel host " +
               footprint(machine_.daemon().pid());
    }

    E2eMachine machine_;
    bool tracing_;
    std::string at_start_;
};

// The machines of the rows run so far, told what they are once a minute
// has passed since the last row (at the program's end).
struct Machines {
    std::unique_ptr<DemoMachine> by_trace;
    std::map<unsigned, std::unique_ptr<DemoMachine>> by_size;

    ~Machines() {
        if (!by_trace && by_size.empty()) return;
        std::this_thread::sleep_for(60s);
        if (by_trace) by_trace->report(by_trace->tracing() ? "64 MiB C:, tracing on" : "64 MiB C:, tracing off");
        for (const auto& [size, m] : by_size) m->report((std::to_string(size) + " MiB C:").c_str());
        by_trace.reset();
        by_size.clear();
    }
};

Machines& machines() {
    static Machines m;
    return m;
}

// The 64 MiB machine of the row's trace setting, made when the setting
// changes (the one before is told of and halted then).
DemoMachine& demo_machine(bool tracing) {
    std::unique_ptr<DemoMachine>& current = machines().by_trace;
    if (!current || current->tracing() != tracing) {
        if (current) {
            std::this_thread::sleep_for(60s);
            current->report(current->tracing() ? "64 MiB C:, tracing on" : "64 MiB C:, tracing off");
        }
        current.reset();
        current = std::make_unique<DemoMachine>(tracing, 64);
    }
    current->use();
    return *current;
}

// The C: sizes the size rows compare; their machines are all made (and
// their conversions ended) before the first of those rows, and live side
// by side, so the rows can alternate between them.
constexpr unsigned c_sizes[] = {512, 8192};

DemoMachine& sized_machine(unsigned c_size_mib) {
    auto& by_size = machines().by_size;
    if (by_size.empty())
        for (const unsigned size : c_sizes) by_size[size] = std::make_unique<DemoMachine>(true, size);
    DemoMachine& m = *by_size.at(c_size_mib);
    m.use();
    return m;
}

// Another user's process opening silent connections to the service's pipe
// over and over, holding its latest `kept`, from construction until the
// destructor, which closes them all.
class SilentHolder {
public:
    explicit SilentHolder(std::size_t kept, std::uint32_t uid = holder) {
        const fs::path folder = fs::temp_directory_path() / ("vx-holder-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        held_ = folder / "held";
        stop_ = folder / "stop";
        fs::remove(held_);
        fs::remove(stop_);
        run_ = std::async(std::launch::async, [this, kept, uid] {
            return test_support::in_child_as(uid, uid, [this, kept] {
                std::deque<HANDLE> pipes;
                for (std::uint64_t opened = 0; !fs::exists(stop_); ++opened) {
                    std::vector<HANDLE> one;
                    if (!test_support::open_silent_pipes(VXLX_PIPE_NAME, 1, one).empty()) continue;
                    pipes.push_back(one.front());
                    if (pipes.size() > kept) CloseHandle(pipes.front()), pipes.pop_front();
                    if (opened == kept) std::ofstream(held_) << "x";
                }
                for (const HANDLE pipe : pipes) CloseHandle(pipe);
                return std::string("held");
            });
        });
        while (!fs::exists(held_) && run_.wait_for(10ms) == std::future_status::timeout) {
        }
    }
    ~SilentHolder() {
        std::ofstream(stop_) << "x";
        run_.wait();
        fs::remove_all(held_.parent_path());
    }
    SilentHolder(const SilentHolder&) = delete;
    SilentHolder& operator=(const SilentHolder&) = delete;

private:
    fs::path held_, stop_;
    std::future<std::string> run_;
};

test_support::StatusLoadResult load_as(std::uint32_t uid, const test_support::StatusLoad& load) {
    return test_support::StatusLoadResult::parse(test_support::in_child_as(uid, uid, [&] {
        return test_support::run_status_load(load).text();
    }));
}

// One row: the clients run for 3 s in a child that became nobody.
test_support::StatusLoadResult run_row(benchmark::State& state, const test_support::StatusLoad& load) {
    test_support::StatusLoadResult result;
    for (auto _ : state) {
        result = load_as(nobody, load);
        state.SetIterationTime(result.seconds);
        state.SetLabel(result.text());
    }
    state.counters["ok_per_s"] = double(result.successes) / std::max(result.seconds, 1e-9);
    state.counters["ok"] = double(result.successes);
    state.counters["errors"] = double(result.error_count());
    for (const auto& [status, count] : result.errors) {
        char name[16];
        std::snprintf(name, sizeof name, "e_%08x", status);
        state.counters[name] = double(count);
    }
    state.counters["refused"] = double(result.refused);
    state.counters["unanswered"] = double(result.unanswered);
    state.counters["p50_ms"] = result.p50_ms;
    state.counters["p99_ms"] = result.p99_ms;
    return result;
}

void BM_StatusRequests(benchmark::State& state) {
    demo_machine(state.range(0) != 0);
    test_support::StatusLoad load;
    load.mix = unsigned(state.range(1));
    load.clients = unsigned(state.range(2));
    run_row(state, load);
}

// Mixed requests, tracing on, on machines whose C: differs in size only,
// the sizes taking turns row by row.
// `ratio_to_smallest` divides a row's rate by that of the smallest C: at
// the same clients in the same round (run just before it).
void BM_StatusRequestsBySize(benchmark::State& state) {
    static std::map<std::pair<std::int64_t, std::int64_t>, double> smallest;
    const unsigned size = unsigned(state.range(0));
    sized_machine(size);
    test_support::StatusLoad load;
    load.clients = unsigned(state.range(1));
    run_row(state, load);
    const auto row = std::make_pair(state.range(1), state.range(2));
    const double rate = state.counters["ok_per_s"];
    if (size == c_sizes[0]) smallest[row] = rate;
    else if (smallest[row] > 0) state.counters["ratio_to_smallest"] = rate / smallest[row];
}

void BM_StatusRequestsBesideAHolder(benchmark::State& state) {
    demo_machine(true);
    test_support::StatusLoad load;
    load.clients = unsigned(state.range(0));
    const SilentHolder held(2000);
    run_row(state, load);
}
// The 8 clients' ratios beside a load to their rate alone in the same minutes.
void report_beside(benchmark::State& state, const test_support::StatusLoadResult& alone,
                   const test_support::StatusLoadResult& beside) {
    const double alone_rate = double(alone.successes) / std::max(alone.seconds, 1e-9);
    state.counters["alone_ok_per_s"] = alone_rate;
    state.counters["alone_p99_ms"] = alone.p99_ms;
    state.counters["rate_share"] = double(beside.successes) / std::max(beside.seconds, 1e-9) / std::max(alone_rate, 1e-9);
    state.counters["p99_times"] = beside.p99_ms / std::max(alone.p99_ms, 1e-9);
    state.counters["lost"] = double(beside.error_count() + beside.refused + beside.unanswered);
}

// The 8 clients alone, then beside `users` other plain users each looping
// `each` clients that wait `wait_ms` for a free instance, under way for
// `under_way` before the row; with `late`, a program of the victim's own
// user calls during the row, its told client opening that late. Each
// flooding user's answers and losses (`flood<N>_ok`, `flood<N>_lost`).
void beside_flooders(benchmark::State& state, unsigned users, unsigned each, std::uint32_t wait_ms,
                     std::chrono::seconds under_way, std::optional<std::chrono::milliseconds> late = {}) {
    demo_machine(true);
    test_support::StatusLoad load;
    load.clients = 8;
    const test_support::StatusLoadResult alone = load_as(nobody, load);
    test_support::StatusLoad flood;
    flood.clients = each;
    flood.seconds = load.seconds + 2 * double(under_way.count()) + 1;
    flood.wait_ms = wait_ms;
    std::vector<std::future<test_support::StatusLoadResult>> flooders;
    for (unsigned i = 0; i < users; ++i)
        flooders.push_back(std::async(std::launch::async, [&flood, uid = flooder_uids[i]] { return load_as(uid, flood); }));
    std::this_thread::sleep_for(under_way);
    std::future<std::string> late_program;
    if (late)
        late_program = std::async(std::launch::async, [late = *late, seconds = load.seconds] {
            return test_support::in_child_as(nobody, nobody, [late, seconds] { return crowd::call_late(late, seconds); });
        });
    const test_support::StatusLoadResult beside = run_row(state, load);
    std::uint64_t flood_ok = 0, flood_lost = 0, flood_refused = 0;
    double flood_p99 = 0;
    for (std::size_t i = 0; i < flooders.size(); ++i) {
        const test_support::StatusLoadResult r = flooders[i].get();
        flood_ok += r.successes;
        flood_lost += r.error_count() + r.refused + r.unanswered;
        flood_refused += r.refused;
        flood_p99 = std::max(flood_p99, r.p99_ms);
        state.counters["flood" + std::to_string(i + 1) + "_ok"] = double(r.successes);
        state.counters["flood" + std::to_string(i + 1) + "_lost"] = double(r.error_count() + r.refused + r.unanswered);
    }
    if (late) {
        const crowd::Tally calls = crowd::Tally::parse(late_program.get());
        state.counters["late_answered"] = double(calls.served);
        state.counters["late_lost"] = double(calls.failed);
        if (!calls.note.empty()) std::printf("the late program: %s\n", calls.note.c_str());
    }
    report_beside(state, alone, beside);
    state.counters["alone_errors"] = double(alone.error_count() + alone.refused + alone.unanswered);
    state.counters["flood_ok"] = double(flood_ok);
    state.counters["flood_lost"] = double(flood_lost);
    state.counters["flood_refused"] = double(flood_refused);
    state.counters["flood_p99_ms"] = flood_p99;
}

void BM_StatusRequestsBesideFlooders(benchmark::State& state) {
    beside_flooders(state, unsigned(state.range(0)), unsigned(state.range(1)), test_support::StatusLoad{}.wait_ms, 1s);
}

// What a process holds now, sampled, with the most seen.
struct Peak {
    test_support::ProcessCounts start, most;
    void take(pid_t pid) {
        const auto now = test_support::counts_of(pid);
        most.threads = std::max(most.threads, now.threads);
        most.descriptors = std::max(most.descriptors, now.descriptors);
        most.anonymous_kb = std::max(most.anonymous_kb, now.anonymous_kb);
    }
};

// What an attack row keeps an eye on: a stop file in a folder every user
// reaches (the attackers end once it exists), and the kernel host's and the
// service's cost before, at most while sampled (from sample() to settle()),
// and 15 s after (their idle workers end 10 s after their last connection).
class AttackWatch {
public:
    AttackWatch(const char* name, pid_t host, pid_t service)
        : folder_(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))),
          host_(host), service_(service) {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::all);
        fs::remove(stop());
        host_peak_.start = host_peak_.most = test_support::counts_of(host_);
        service_peak_.start = service_peak_.most = test_support::counts_of(service_);
    }
    ~AttackWatch() {
        end_sampling();
        fs::remove_all(folder_);
    }
    AttackWatch(const AttackWatch&) = delete;
    AttackWatch& operator=(const AttackWatch&) = delete;

    fs::path stop() const { return folder_ / "stop"; }
    void stop_attackers() const { std::ofstream(stop()) << "x"; }
    // Once the attackers' children are forked: no child is forked while
    // the sampler runs.
    void sample() {
        sampler_ = std::thread([this] {
            while (sampling_) {
                host_peak_.take(host_);
                service_peak_.take(service_);
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    // "the kernel host ... at most ..., 15 s after ...; the service ...".
    std::string settle() {
        end_sampling();
        std::this_thread::sleep_for(15s);
        const auto host_after = test_support::counts_of(host_), service_after = test_support::counts_of(service_);
        return "the kernel host " + test_support::describe(host_peak_.start) + " at most " +
               test_support::describe(host_peak_.most) + ", 15 s after " + test_support::describe(host_after) +
               "; the service " + test_support::describe(service_peak_.start) + " at most " +
               test_support::describe(service_peak_.most) + ", 15 s after " + test_support::describe(service_after);
    }

private:
    void end_sampling() {
        sampling_ = false;
        if (sampler_.joinable()) sampler_.join();
    }

    fs::path folder_;
    pid_t host_, service_;
    Peak host_peak_, service_peak_;
    std::atomic<bool> sampling_{true};
    std::thread sampler_;
};

// The victim's 8 clients alone, then beside every hostile user at once on
// the same machine: two users looping requests (96 clients each), one
// holding 2000 silent pipe connections, two keeping 64 kernel.sock and 16
// scm.sock connections each dripping requests that announce 4 MiB, and a
// fifth plain user opening C:'s root folder through the kernel host over and
// over (served: opened; any failure is counted with its error). The service's and
// the kernel host's threads, descriptors and anonymous memory before, at
// most while the attack lasts, and 15 s after it stopped.
void BM_StatusRequestsBesideAttackers(benchmark::State& state) {
    DemoMachine& m = demo_machine(true);
    const pid_t host = m.host_pid(), service = m.service_process();
    test_support::StatusLoad load;
    load.clients = 8;
    const test_support::StatusLoadResult alone = load_as(nobody, load);

    AttackWatch watch("vx-attack", host, service);
    const fs::path stop = watch.stop();

    test_support::StatusLoad flood;
    flood.clients = 96;
    flood.seconds = load.seconds + 6;
    std::vector<std::unique_ptr<test_support::ChildAs>> attackers;
    for (const std::uint32_t uid : flooder_uids)
        attackers.push_back(std::make_unique<test_support::ChildAs>(
            uid, uid, [&flood] { return test_support::run_status_load(flood).text(); }));
    for (const std::uint32_t uid : {65530u, 65529u})
        attackers.push_back(std::make_unique<test_support::ChildAs>(uid, uid, [&] {
            std::thread manager([&] { (void)crowd::drip_into(m.path("run/scm.sock"), 16, stop); });
            const std::string made = crowd::drip_into(m.path("run/kernel.sock"), 64, stop);
            manager.join();
            return made;
        }));
    auto fifth = std::make_unique<test_support::ChildAs>(65528, 65528, [&] {
        machine::install_kernel_client();  // drive letters through the kernel host, as the product's programs
        std::uint64_t served = 0, failed = 0;
        std::map<DWORD, std::uint64_t> failures;
        while (!fs::exists(stop)) {
            const HANDLE root = CreateFileW(u"C:\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (root != INVALID_HANDLE_VALUE) CloseHandle(root), ++served;
            else ++failed, ++failures[GetLastError()];
        }
        std::ostringstream out;
        out << served << " " << failed;
        for (const auto& [error, count] : failures) out << " e" << error << "=" << count;
        return out.str();
    });
    watch.sample();
    test_support::StatusLoadResult beside;
    {
        const SilentHolder held(2000, 65531);  // gone with the others, before the 15 s after
        std::this_thread::sleep_for(2s);       // every attacker under way
        beside = run_row(state, load);
        watch.stop_attackers();
    }
    std::uint64_t flood_ok = 0, flood_lost = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto r = test_support::StatusLoadResult::parse(attackers[i]->result());
        flood_ok += r.successes;
        flood_lost += r.error_count() + r.refused + r.unanswered;
    }
    for (std::size_t i = 2; i < attackers.size(); ++i) (void)attackers[i]->result();
    std::istringstream fifth_said(fifth->result());
    std::uint64_t fifth_served = 0, fifth_failed = 0;
    fifth_said >> fifth_served >> fifth_failed;
    const std::string cost = watch.settle();

    const double alone_rate = double(alone.successes) / std::max(alone.seconds, 1e-9);
    state.counters["alone_ok_per_s"] = alone_rate;
    state.counters["alone_p99_ms"] = alone.p99_ms;
    state.counters["rate_share"] = double(beside.successes) / std::max(beside.seconds, 1e-9) / std::max(alone_rate, 1e-9);
    state.counters["p99_times"] = beside.p99_ms / std::max(alone.p99_ms, 1e-9);
    state.counters["flood_ok"] = double(flood_ok);
    state.counters["flood_lost"] = double(flood_lost);
    state.counters["fifth_served"] = double(fifth_served);
    state.counters["fifth_failed"] = double(fifth_failed);
    std::printf("beside attackers: %s; the fifth user %s\n", cost.c_str(), fifth_said.str().c_str());
}

// The machine of the crowd row: one kept running that VX_BENCH_MACHINE
// names (`scripts/demo --keep`'s, whose folder other users can reach), or
// this program's demo machine, tracing on.
struct CrowdMachine {
    fs::path root;
    pid_t host = -1, service = -1;
    DemoMachine* made = nullptr;
};

CrowdMachine crowd_machine() {
    CrowdMachine m;
    if (const char* kept = std::getenv("VX_BENCH_MACHINE"); kept && *kept) {
        m.root = fs::absolute(kept);
        use_machine(m.root);
        std::ifstream(m.root / "run/vxmachine.pid") >> m.host;
        if (!service_answers()) fail("the kept machine's service does not answer");
    } else {
        m.made = &demo_machine(true);
        m.root = m.made->root();
        m.host = m.made->host_pid();
    }
    m.service = service_pid(m.root);
    return m;
}

// The victim's day: its 8 status clients and its file use of C:, at once,
// each a child of its own.
struct VictimRun {
    test_support::StatusLoadResult status;
    crowd::Tally files;
    double files_per_s() const { return double(files.served) / test_support::StatusLoad{}.seconds; }
};

VictimRun victim_run(const test_support::StatusLoad& load) {
    test_support::ChildAs files(nobody, nobody, [&load] { return crowd::use_files(load.seconds); });
    VictimRun run;
    run.status = load_as(nobody, load);
    run.files = crowd::Tally::parse(files.result());
    return run;
}

// The victim alone, then beside every hostile user at once, each a plain
// user of its own: one waiting for the pipe on 8 threads without ever
// opening it; two flooding it with 256 looping clients each (the product's
// 10 s for a free instance); one holding 2000 silent pipe connections; 12
// resting at their bounds on kernel.sock and scm.sock; one dripping requests
// that announce 4 MiB into both sockets at its bounds; one reading C:'s
// largest file with 4 MiB buffers on 8 threads; one trying the vault's files
// and the disk and volume controls. Then the service's and the kernel host's
// cost at most and 15 s after the crowd went, whether the vault is whole,
// and (on a machine this program made) the pre-boot logon.
void BM_StatusRequestsBesideTheWholeCrowd(benchmark::State& state) {
    const CrowdMachine m = crowd_machine();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    test_support::StatusLoad load;
    load.clients = 8;
    const VictimRun alone = victim_run(load);

    AttackWatch watch("vx-crowd", m.host, m.service);
    const fs::path stop = watch.stop();

    std::vector<machine::UnixSocket> resting = bench_support::resting_at_bounds(m.root / "run", 60000, 12);
    test_support::StatusLoad flood;
    flood.clients = 256;
    flood.seconds = load.seconds + 7;
    flood.wait_ms = VXLX_PIPE_WAIT_MS;
    std::vector<std::unique_ptr<test_support::ChildAs>> flooders;
    for (const std::uint32_t uid : flooder_uids)
        flooders.push_back(std::make_unique<test_support::ChildAs>(
            uid, uid, [&flood] { return test_support::run_status_load(flood).text(); }));
    const auto as = [](std::uint32_t uid, std::function<std::string()> body) {
        return std::make_unique<test_support::ChildAs>(uid, uid, body);
    };
    const auto prober = as(65527, [&] { return crowd::probe_pipe(8, stop); });
    const auto trickler = as(65530, [&] {
        std::thread manager([&] { (void)crowd::drip_into(m.root / "run/scm.sock", bench_support::scm_sock_bound, stop); });
        const std::string made = crowd::drip_into(m.root / "run/kernel.sock", bench_support::kernel_sock_bound, stop);
        manager.join();
        return made;
    });
    const auto reader = as(65529, [&] { return crowd::read_large(8, stop); });
    const auto vault = as(65528, [&] { return crowd::try_the_vault(m.root, stop); });
    watch.sample();
    VictimRun beside;
    std::uint64_t flood_ok = 0, flood_lost = 0, flood_refused = 0;
    double flood_max = 0;
    {
        const SilentHolder held(2000, 65531);
        std::this_thread::sleep_for(3s);  // every attacker under way
        for (auto _ : state) {
            beside = victim_run(load);
            state.SetIterationTime(beside.status.seconds);
            state.SetLabel(beside.status.text());
        }
        for (auto& f : flooders) {
            const auto r = test_support::StatusLoadResult::parse(f->result());
            flood_ok += r.successes;
            flood_lost += r.error_count() + r.refused + r.unanswered;
            flood_refused += r.refused;
            flood_max = std::max(flood_max, r.max_ms);
        }
        watch.stop_attackers();
    }
    const crowd::Tally probes = crowd::Tally::parse(prober->result()), drips = crowd::Tally::parse(trickler->result()),
                       reads = crowd::Tally::parse(reader->result()), tries = crowd::Tally::parse(vault->result());
    const std::size_t rested = resting.size();
    resting.clear();
    const std::string cost = watch.settle();

    // The vault whole: the service answers and its store opens for the
    // system's administrator; nothing was made there.
    const std::string vault_after = test_support::in_child_as(0, 0, [] {
        machine::install_kernel_client();
        if (!service_answers()) return std::string("the service does not answer");
        const HANDLE store = CreateFileW(u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT", GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (store == INVALID_HANDLE_VALUE) return "the store does not open: " + std::to_string(GetLastError());
        CloseHandle(store);
        if (GetFileAttributesW(u"\\\\.\\VaultrixFs\\DataStore\\NEW.DAT") != INVALID_FILE_ATTRIBUTES)
            return std::string("a file was made in the store");
        return std::string("whole");
    });
    std::string boot = "not tried (a kept machine)";
    if (m.made) {
        const ProgramRun booted = m.made->reboot_through_preboot();
        boot = booted.code == 0 ? "booted" : "failed: " + booted.out + booted.err;
        m.made->use();
        if (!service_answers()) boot += ", the service does not answer after";
    }

    report_beside(state, alone.status, beside.status);
    state.counters["files_alone_per_s"] = alone.files_per_s();
    state.counters["files_share"] = beside.files_per_s() / std::max(alone.files_per_s(), 1e-9);
    state.counters["files_p99_times"] = beside.files.p99_ms / std::max(alone.files.p99_ms, 1e-9);
    state.counters["files_failed"] = double(alone.files.failed + beside.files.failed);
    state.counters["flood_ok"] = double(flood_ok);
    state.counters["flood_lost"] = double(flood_lost);
    state.counters["flood_refused"] = double(flood_refused);
    state.counters["flood_max_ms"] = flood_max;
    state.counters["probes_told"] = double(probes.served);
    state.counters["resting_held"] = double(rested);
    state.counters["drips_made"] = double(drips.served);
    state.counters["large_reads"] = double(reads.served);
    state.counters["large_failed"] = double(reads.failed);
    state.counters["vault_rounds"] = double(tries.served);
    state.counters["vault_granted"] = double(tries.failed);
    std::printf("beside the whole crowd: victim alone %s, files %s; beside %s, files %s\n"
                "  the flooders %llu answered, %llu lost, worst call %.0f ms; probes told %llu; resting held %zu;\n"
                "  drips %s; large reads %s; vault tries %s\n"
                "  %s\n"
                "  the vault after: %s; the pre-boot logon: %s\n",
                alone.status.text().c_str(), alone.files.text().c_str(), beside.status.text().c_str(),
                beside.files.text().c_str(), (unsigned long long)flood_ok, (unsigned long long)flood_lost, flood_max,
                (unsigned long long)probes.served, rested, drips.text().c_str(), reads.text().c_str(),
                tries.text().c_str(), cost.c_str(), vault_after.c_str(), boot.c_str());
}

BENCHMARK(BM_StatusRequestsBesideTheWholeCrowd)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Tracing at the demo's setting first, then off.
void rows(benchmark::internal::Benchmark* b) {
    for (int trace : {1, 0})
        for (int mix : {0, 1, 2, 3, 4})
            for (int clients : {1, 8, 64}) b->Args({trace, mix, clients});
}
BENCHMARK(BM_StatusRequests)
    ->ArgNames({"trace", "mix", "clients"})
    ->Apply(rows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void size_rows(benchmark::internal::Benchmark* b) {
    for (int round = 1; round <= 3; ++round)
        for (const unsigned size : c_sizes)
            for (int clients : {1, 64}) b->Args({int(size), clients, round});
}
BENCHMARK(BM_StatusRequestsBySize)
    ->ArgNames({"c_size", "clients", "round"})
    ->Apply(size_rows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsBesideFlooders)
    ->ArgNames({"flooders", "clients_each"})
    ->Args({1, 192})
    ->Args({2, 96})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsBesideAttackers)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsBesideAHolder)
    ->ArgNames({"clients"})
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Another user's `threads` threads waiting for the pipe in a loop, never
// opening it, for `seconds`: how many waits were told of a free instance.
std::string probe_as(std::uint32_t uid, unsigned threads, double seconds) {
    return test_support::in_child_as(uid, uid, [threads, seconds] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::atomic<std::uint64_t> told{0};
        std::vector<std::thread> probers;
        for (unsigned i = 0; i < threads; ++i)
            probers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end)
                    if (WaitNamedPipeW(VXLX_PIPE_NAME, 1000)) ++told;
            });
        for (auto& t : probers) t.join();
        return std::to_string(told.load());
    });
}

void BM_StatusRequestsBesideProbers(benchmark::State& state) {
    demo_machine(true);
    test_support::StatusLoad load;
    load.clients = 8;
    const test_support::StatusLoadResult alone = load_as(nobody, load);
    std::vector<std::future<std::string>> probers;
    for (int i = 0; i < state.range(0); ++i)
        probers.push_back(std::async(std::launch::async, [uid = 65520u - unsigned(i), threads = unsigned(state.range(1)),
                                                          seconds = load.seconds + 3] {
            return probe_as(uid, threads, seconds);
        }));
    std::this_thread::sleep_for(1s);  // every prober under way
    const test_support::StatusLoadResult beside = run_row(state, load);
    std::uint64_t told = 0;
    for (auto& p : probers) told += std::stoull("0" + p.get());
    report_beside(state, alone, beside);
    state.counters["probes_told"] = double(told);
}

// Two users' crowds of looping clients that allow the product's 10 s each.
void BM_StatusRequestsBesideCrowds(benchmark::State& state) {
    beside_flooders(state, unsigned(state.range(0)), unsigned(state.range(1)), VXLX_PIPE_WAIT_MS, 3s);
}

// Two users' crowds of 256 beside the victim, while a program of the
// victim's own user opens `late_ms` after being told.
void BM_StatusRequestsBesideCrowdsWithALateOpener(benchmark::State& state) {
    beside_flooders(state, 2, 256, VXLX_PIPE_WAIT_MS, 3s, std::chrono::milliseconds(state.range(0)));
}

// Late users beside the victim's 8 clients (`crowds` 0) or beside it and two
// users' crowds of `crowds` clients: `users` plain users, each a program of
// `clients` threads whose told clients open `late_ms` after being told (the
// row of late 0 is the same users prompt, the control of the same minutes).
// Each user's answers, losses and share of all the row's answers (the
// victim's `victim_share`, `late<N>_...`, `flood<N>_...`) beside the
// victim's `rate_share` against itself alone.
void BM_StatusRequestsBesideLateUsers(benchmark::State& state) {
    const unsigned users = unsigned(state.range(0)), clients = unsigned(state.range(1)),
                   crowds = unsigned(state.range(3));
    const std::chrono::milliseconds late(state.range(2));
    demo_machine(true);
    test_support::StatusLoad load;
    load.clients = 8;
    const test_support::StatusLoadResult alone = load_as(nobody, load);
    constexpr auto under_way = 3s;
    test_support::StatusLoad flood;
    flood.clients = crowds;
    flood.seconds = load.seconds + 2 * double(under_way.count()) + 1;
    flood.wait_ms = VXLX_PIPE_WAIT_MS;
    std::vector<std::future<test_support::StatusLoadResult>> flooders;
    for (unsigned i = 0; crowds > 0 && i < 2; ++i)
        flooders.push_back(std::async(std::launch::async, [&flood, uid = flooder_uids[i]] { return load_as(uid, flood); }));
    if (crowds > 0) std::this_thread::sleep_for(under_way);
    const double late_seconds = load.seconds + 1;
    std::vector<std::future<std::string>> late_users;
    for (unsigned i = 0; i < users; ++i)
        late_users.push_back(std::async(std::launch::async, [late, late_seconds, clients, uid = 65510u - i] {
            return test_support::in_child_as(uid, uid, [late, late_seconds, clients] {
                return crowd::call_late(late, late_seconds, clients);
            });
        }));
    const test_support::StatusLoadResult beside = run_row(state, load);
    // Each user's answers a second, the victim's first.
    std::vector<std::pair<std::string, double>> rates = {
        {"victim", double(beside.successes) / std::max(beside.seconds, 1e-9)}};
    std::uint64_t lost = beside.error_count() + beside.refused + beside.unanswered;
    for (std::size_t i = 0; i < late_users.size(); ++i) {
        const crowd::Tally calls = crowd::Tally::parse(late_users[i].get());
        const std::string name = "late" + std::to_string(i + 1);
        state.counters[name + "_ok"] = double(calls.served);
        state.counters[name + "_lost"] = double(calls.failed);
        lost += calls.failed;
        if (!calls.note.empty()) std::printf("%s: %s\n", name.c_str(), calls.note.c_str());
        rates.emplace_back(name, double(calls.served) / late_seconds);
    }
    for (std::size_t i = 0; i < flooders.size(); ++i) {
        const test_support::StatusLoadResult r = flooders[i].get();
        const std::string name = "flood" + std::to_string(i + 1);
        const std::uint64_t flood_lost = r.error_count() + r.refused + r.unanswered;
        state.counters[name + "_ok"] = double(r.successes);
        state.counters[name + "_lost"] = double(flood_lost);
        state.counters[name + "_p99_ms"] = r.p99_ms;
        lost += flood_lost;
        rates.emplace_back(name, double(r.successes) / std::max(r.seconds, 1e-9));
    }
    double total = 0;
    for (const auto& [name, rate] : rates) total += rate;
    for (const auto& [name, rate] : rates) state.counters[name + "_share"] = rate / std::max(total, 1e-9);
    report_beside(state, alone, beside);
    state.counters["lost"] = double(lost);
}

// 40 users' 8 clients each at once, each user's rate against the even share.
void BM_StatusRequestsAmongManyUsers(benchmark::State& state) {
    demo_machine(true);
    constexpr std::uint32_t first_uid = 64000;
    const unsigned users = unsigned(state.range(0));
    test_support::StatusLoad load;
    load.clients = 8;
    load.seconds = 5;
    std::vector<test_support::StatusLoadResult> results(users);
    for (auto _ : state) {
        std::vector<std::unique_ptr<test_support::ChildAs>> children;
        for (unsigned u = 0; u < users; ++u)
            children.push_back(std::make_unique<test_support::ChildAs>(
                first_uid + u, first_uid + u, [&load] { return test_support::run_status_load(load).text(); }));
        double longest = 0;
        for (unsigned u = 0; u < users; ++u) {
            results[u] = test_support::StatusLoadResult::parse(children[u]->result());
            longest = std::max(longest, results[u].seconds);
        }
        state.SetIterationTime(longest);
    }
    double total = 0, least = 1e18, most = 0;
    std::uint64_t lost = 0;
    for (const auto& r : results) {
        const double rate = double(r.successes) / std::max(r.seconds, 1e-9);
        total += rate;
        least = std::min(least, rate);
        most = std::max(most, rate);
        lost += r.error_count() + r.refused + r.unanswered;
    }
    const double even = total / double(users);
    state.counters["ok_per_s"] = total;
    state.counters["share_least"] = least / std::max(even, 1e-9);
    state.counters["share_most"] = most / std::max(even, 1e-9);
    state.counters["lost"] = double(lost);
}

BENCHMARK(BM_StatusRequestsBesideProbers)
    ->ArgNames({"users", "threads_each"})
    ->Args({1, 1})
    ->Args({3, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsBesideCrowds)
    ->ArgNames({"users", "clients_each"})
    ->Args({2, 256})
    ->Args({2, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsBesideCrowdsWithALateOpener)
    ->ArgNames({"late_ms"})
    ->Arg(0)
    ->Arg(50)
    ->Arg(150)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The late users of each row, then the same users prompt, beside the victim
// and beside the crowds.
void late_user_rows(benchmark::internal::Benchmark* b) {
    for (const int crowds : {0, 1000}) {
        for (const int late : {0, 19}) b->Args({1, 16, late, crowds});
        for (const int users : {1, 2, 3})
            for (const int late : {0, 19, 30, 100, 240}) b->Args({users, 1, late, crowds});
    }
}

BENCHMARK(BM_StatusRequestsBesideLateUsers)
    ->ArgNames({"users", "clients_each", "late_ms", "crowds"})
    ->Apply(late_user_rows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StatusRequestsAmongManyUsers)
    ->ArgNames({"users"})
    ->Arg(40)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
