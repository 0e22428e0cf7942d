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
// requests. `BM_StatusRequestsBesideAHolder` runs the mixed rows at 8 and 64
// clients, tracing on, while another user (uid 65533) keeps opening pipe
// connections that say hello and then nothing, holding its latest 2000, as
// a hostile local user would.
//
// Counters: `ok_per_s` (answers of status 0 a second), `ok`, `errors` (answers
// with another status; each status also as its own `e_<status>` counter),
// `refused` (no free instance within the wait), `unanswered` (no or a bad
// reply), `p50_ms`, `p99_ms`; the label has them all. For each machine the
// service's threads and resident memory (anonymous, and pages of its files
// and libraries) before its first row and a minute after its last. Run as
// root.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "support/child_as_user.h"
#include "support/e2e_machine.h"
#include "support/silent_pipes.h"
#include "support/status_load.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/pipe_records.h"
#include "win32/handles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t nobody = 65534;
constexpr std::uint32_t holder = 65533;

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

// "threads N, resident KiB" of the service's process.
std::string service_footprint(const fs::path& root) {
    const std::string mark = "VX_MACHINE=" + root.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string program;
        std::getline(cmdline, program, '\0');
        if (program.find("LxIhCrypt") == std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, threads, resident, heap, files;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) threads = line.substr(8);
            if (line.rfind("VmRSS:", 0) == 0) resident = line.substr(6);
            if (line.rfind("RssAnon:", 0) == 0) heap = line.substr(8);
            if (line.rfind("RssFile:", 0) == 0) files = line.substr(8);
        }
        return "threads" + threads + ", resident" + resident + " (anonymous" + heap + ", files" + files + ")";
    }
    return "no service process";
}

class DemoMachine {
public:
    // `tracing`: the service's [Debug] Trace as the demo has it (on), or off;
    // the service reads it when it starts.
    explicit DemoMachine(bool tracing)
        : machine_({VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH}, 64),
          tracing_(tracing) {
        if (!machine_.created()) fail("the demo machine was not made");
        // The clients are another user: they reach the pipe through the
        // machine's folders as a logged-on user would.
        fs::permissions(machine_.root().parent_path(), fs::perms(0755));
        if (!tracing)
            std::ofstream(machine_.path("install/LXIHCRYPT.INI"), std::ios::trunc)
                << "[Debug]\r\nTrace=0\r\n";
        if (!machine_.start()) fail("the demo machine did not start");
        const ProgramRun activated = machine_.activate();
        if (activated.code != 0) fail("activation failed: " + activated.out + activated.err);
        machine_.follow([](const std::string&) { return true; });
        // The process's machine is this one from now on (the one before it
        // was halted).
        ::setenv("VX_MACHINE", machine_.root().c_str(), 1);
        auto opened = machine::Machine::open(machine_.root());
        if (!opened.machine) fail("the demo machine cannot be opened");
        machine::install_machine(std::move(opened.machine));
        if (!service_answers()) fail("the service does not answer");
        footprint_at_start_ = service_footprint(machine_.root());
    }
    ~DemoMachine() {
        std::this_thread::sleep_for(60s);
        std::printf("trace %d: the service before the first row: %s; a minute after the last: %s\n",
                    int(tracing_), footprint_at_start_.c_str(), service_footprint(machine_.root()).c_str());
    }

    bool tracing() const { return tracing_; }

private:
    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "pipe_service: %s\n", why.c_str());
        std::abort();
    }

    E2eMachine machine_;
    bool tracing_;
    std::string footprint_at_start_;
};

std::unique_ptr<DemoMachine> current_machine;

// The machine of the row's trace setting, made when the setting changes.
DemoMachine& demo_machine(bool tracing) {
    static const bool cleanup = [] { return std::atexit([] { current_machine.reset(); }) == 0; }();
    (void)cleanup;
    if (!current_machine || current_machine->tracing() != tracing) {
        current_machine.reset();
        current_machine = std::make_unique<DemoMachine>(tracing);
    }
    return *current_machine;
}

// Another user's process opening silent connections to the service's pipe
// over and over, holding its latest `kept`, from construction until the
// destructor, which closes them all.
class SilentHolder {
public:
    explicit SilentHolder(std::size_t kept) {
        const fs::path folder = fs::temp_directory_path() / ("vx-holder-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        held_ = folder / "held";
        stop_ = folder / "stop";
        fs::remove(held_);
        fs::remove(stop_);
        run_ = std::async(std::launch::async, [this, kept] {
            return test_support::in_child_as(holder, holder, [this, kept] {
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

// One row: the clients run for 3 s in a child that became nobody.
void run_row(benchmark::State& state, const test_support::StatusLoad& load) {
    test_support::StatusLoadResult result;
    for (auto _ : state) {
        const std::string text = test_support::in_child_as(nobody, nobody, [&] {
            return test_support::run_status_load(load).text();
        });
        result = test_support::StatusLoadResult::parse(text);
        state.SetIterationTime(result.seconds);
        state.SetLabel(text);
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
}

void BM_StatusRequests(benchmark::State& state) {
    demo_machine(state.range(0) != 0);
    test_support::StatusLoad load;
    load.mix = unsigned(state.range(1));
    load.clients = unsigned(state.range(2));
    run_row(state, load);
}

void BM_StatusRequestsBesideAHolder(benchmark::State& state) {
    demo_machine(true);
    test_support::StatusLoad load;
    load.clients = unsigned(state.range(0));
    const SilentHolder held(2000);
    run_row(state, load);
}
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

BENCHMARK(BM_StatusRequestsBesideAHolder)
    ->ArgNames({"clients"})
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
