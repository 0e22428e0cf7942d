// A plain user of the kernel host beside many other plain users, each holding
// every connection it may (64 on kernel.sock, 16 on scm.sock) that sent one
// small request and then rests, as hostile local users would. Each row boots
// a fresh vxmachine_probe on an empty machine (this build's, or the one the
// environment variable VX_BENCH_VXMACHINE names: an older build, to
// compare), makes the others' connections (`users:N`; 0 is the user alone),
// then the measured user (nobody, in a child) for 3 s, in a row: connects to
// kernel.sock, opens the probe device and asks who it is, and opens the
// service manager over scm.sock, as a program starting would.
//
// Counters: `ok_per_s` (rounds that went through a second), `failed` (rounds
// with any step refused or failed), `p99_ms` (a round's), `held` (the others'
// connections answered), the host's threads before the row and while the
// connections are held (`threads_before`, `threads_held`), and beside the
// others `rate_share` (this row's rate over the last alone row's, in the same
// run). Run as root.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "machine/kernel_connection.h"
#include "machine/unix_socket.h"
#include "nt/status.h"
#include "fresh_host.h"
#include "probe_driver.h"
#include "resting_users.h"
#include "support/child_as_user.h"
#include "support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using machine::UnixSocket;

constexpr std::uint32_t measured = 65534, first_other = 60000;
constexpr auto row_time = 3s;

// One round of the measured user: what failed, or empty.
std::string round_of(const std::filesystem::path& run, const std::filesystem::path& root) {
    std::unique_ptr<machine::KernelConnection> c;
    if (machine::KernelConnection::connect(run / "kernel.sock", root, c)) return "connect";
    nt::OpenRequest request;
    request.path = u"\\??\\VXPROBE";
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    if (c->open(request, handle, information)) return "open";
    if (c->control(handle, machine::ControlMajor::device, IOCTL_VXPROBE_CALLER, {},
                   sizeof(VXPROBE_CALLER)).status)
        return "control";
    return bench_support::answered(false, UnixSocket::connect(run / "scm.sock")) ? "" : "manager";
}

void BM_UserBesideUsersAtTheirBounds(benchmark::State& state) {
    static double alone_rate = 0;
    const auto users = static_cast<std::uint32_t>(state.range(0));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (auto _ : state) {
        const FreshHost host(VXMACHINE_PROBE_PATH);
        if (!host.ready()) return state.SkipWithError("vxmachine did not start");
        const auto before = test_support::counts_of(host.pid());
        const TempMachine& m = host.machine();
        const std::filesystem::path run = m.path("run");
        const std::vector<UnixSocket> held = bench_support::resting_at_bounds(run, first_other, users);
        const std::string outcome = test_support::in_child_as(measured, measured, [&] {
            std::size_t ok = 0, failed = 0;
            std::vector<double> ms;
            const auto until = Clock::now() + row_time;
            while (Clock::now() < until) {
                const auto begun = Clock::now();
                (round_of(run, m.root()).empty() ? ok : failed) += 1;
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            }
            std::sort(ms.begin(), ms.end());
            std::ostringstream out;
            out << ok << ' ' << failed << ' ' << (ms.empty() ? 0 : ms[ms.size() * 99 / 100]);
            return out.str();
        });
        const auto during = test_support::counts_of(host.pid());
        std::istringstream in(outcome);
        double ok = 0, failed = 0, p99 = 0;
        if (!(in >> ok >> failed >> p99)) return state.SkipWithError(("the user: " + outcome).c_str());
        const double rate = ok / std::chrono::duration<double>(row_time).count();
        if (users == 0) alone_rate = rate;
        state.counters["ok_per_s"] = rate;
        state.counters["failed"] = failed;
        state.counters["p99_ms"] = p99;
        state.counters["held"] = static_cast<double>(held.size());
        state.counters["threads_before"] = before.threads;
        state.counters["threads_held"] = during.threads;
        if (users != 0 && alone_rate > 0) state.counters["rate_share"] = rate / alone_rate;
    }
}
BENCHMARK(BM_UserBesideUsersAtTheirBounds)
    ->ArgNames({"users"})
    ->Args({0})
    ->Args({100})
    ->Args({0})
    ->Args({100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
