// What the service's conversion costs as C: grows: the demo machine
// (vxmkmachine, tracing on) made, booted and activated as scripts/demo does
// it, and the service's encryption of the whole C: timed from the
// activation's answer to the conversion's end as vxcryptstatus tells it, at
// a 512 MiB and an 8 GiB C:, the sizes taking turns. `MB_per_s` counts C:'s
// bytes; `ratio_to_smallest` divides a row's rate by that of the 512 MiB row
// of the same round (run just before it). A fresh machine each row, removed
// after it (an 8 GiB C: puts 8 GiB on the host's disk while it lives).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/e2e_machine.h"

namespace {

constexpr unsigned c_sizes[] = {512, 8192};

void BM_ServiceConversion(benchmark::State& state) {
    static std::map<std::int64_t, double> smallest;  // round: rate
    const unsigned size = unsigned(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        E2eMachine m({VXMACHINE_PATH, VXHOST_PATH, VXMKMACHINE_PATH, VXCRYPTSTATUS_PATH}, size);
        if (!m.created() || !m.start()) {
            state.SkipWithError("the demo machine was not made or did not start");
            return;
        }
        const ProgramRun activated = m.activate();
        const auto began = std::chrono::steady_clock::now();
        if (activated.code != 0) {
            state.SkipWithError("the activation failed");
            return;
        }
        const std::vector<std::string> lines = m.follow([](const std::string&) { return true; },
                                                        std::chrono::seconds(1800));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const bool done = !lines.empty() && (lines.back().find("done") != std::string::npos ||
                                             lines.back().rfind("drive states:", 0) == 0);
        if (!done) {
            state.SkipWithError("the conversion did not end");
            return;
        }
        state.SetIterationTime(seconds);
        if (!m.halt()) state.SkipWithError("the machine did not halt cleanly");
    }
    const double rate = double(size) * (1 << 20) / seconds / 1e6;
    state.counters["MB_per_s"] = rate;
    state.counters["seconds"] = seconds;
    if (size == c_sizes[0]) smallest[state.range(1)] = rate;
    else if (smallest[state.range(1)] > 0) state.counters["ratio_to_smallest"] = rate / smallest[state.range(1)];
}

void size_rows(benchmark::internal::Benchmark* b) {
    for (int round = 1; round <= 2; ++round)
        for (const unsigned size : c_sizes) b->Args({int(size), round});
}
BENCHMARK(BM_ServiceConversion)
    ->ArgNames({"c_size", "round"})
    ->Apply(size_rows)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
