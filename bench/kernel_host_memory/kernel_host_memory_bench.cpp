// The kernel host's memory while plain users hold requests on kernel.sock
// that announce the most a request may carry (4 MiB), as hostile local users
// would: 64 connections of one user (`users:1`), or 64 of each of four users
// (`users:4`), each sending its request's head and 3,000 bytes, then one
// byte 3 s later, and measured a second after that (`whole:0`, dripping;
// within the 5 s a request has to arrive whole), or each sending the whole
// 4 MiB at once and then resting, measured 2 s after the last answer
// (`whole:1`). Every row boots a fresh vxmachine on an empty machine: this
// build's, or the one the environment variable VX_BENCH_VXMACHINE names (an
// older build, to compare).
//
// Counters: the host's resident anonymous memory before the row
// (`anon_kb_before`) and while the requests are held (`anon_kb_held`), the
// growth divided by one ordinary user's bound on what its requests may hold,
// 16 MiB (`growth_to_user_bound`: the goal is at most 2 for one user's 64
// connections and 4 for four users'), the host's threads then, and for
// whole requests how many were answered (`answered`, each with
// STATUS_INVALID_HANDLE: they name no handle) and how many were told the
// user's bound was reached (`over_bound`, STATUS_QUOTA_EXCEEDED). Run as
// root (the connections are made by children that became plain users).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "nt/status.h"
#include "fresh_host.h"
#include "support/child_as_user.h"
#include "support/process_counts.h"

namespace {

using namespace std::chrono_literals;
using machine::UnixSocket;

constexpr long user_bound_kb = 16 * 1024;

std::array<std::byte, machine::request_header_size> announcing_four_mib() {
    machine::RequestHeader h;
    h.op = static_cast<std::uint16_t>(machine::KernelOp::device_io_control);
    h.in_length = machine::kernel_frame_cap;
    return machine::encode(h);
}

void BM_AnnouncedRequests(benchmark::State& state) {
    const auto users = static_cast<std::uint32_t>(state.range(0));
    const bool whole = state.range(1) != 0;
    for (auto _ : state) {
        const FreshHost host(VXMACHINE_PATH);
        if (!host.ready()) return state.SkipWithError("vxmachine did not start");
        const auto before = test_support::counts_of(host.pid());
        std::vector<UnixSocket> held;
        for (std::uint32_t u = 0; u < users; ++u)
            for (const int fd : test_support::connections_as(65534 - u, 65534 - u,
                                                             host.machine().path("run/kernel.sock"), 64))
                held.emplace_back(fd);
        if (held.size() != 64 * users) return state.SkipWithError("connections refused");
        const auto head = announcing_four_mib();
        std::size_t answered = 0, over_bound = 0;
        if (!whole) {
            const std::vector<std::byte> first(3000, std::byte{0x5A});
            for (const auto& c : held) (void)c.send_all(head, first);
            std::this_thread::sleep_for(3s);
            const std::byte one{0x5A};
            for (const auto& c : held) (void)c.send_all(std::span(&one, 1));
            std::this_thread::sleep_for(1s);
        } else {
            const std::vector<std::byte> payload(machine::kernel_frame_cap, std::byte{0x5A});
            std::vector<NTSTATUS> statuses(held.size(), 0);
            std::vector<std::thread> senders;
            for (std::size_t i = 0; i < held.size(); ++i)
                senders.emplace_back([&, i] {
                    std::array<std::byte, machine::reply_header_size> reply;
                    if (held[i].send_all(head, payload) &&
                        held[i].recv_exact(reply, std::chrono::steady_clock::now() + 30s))
                        statuses[i] = static_cast<NTSTATUS>(machine::decode_reply(reply).status);
                });
            for (auto& s : senders) s.join();
            for (const NTSTATUS s : statuses) {
                answered += s == STATUS_INVALID_HANDLE;
                over_bound += s == STATUS_QUOTA_EXCEEDED;
            }
            std::this_thread::sleep_for(2s);
        }
        const auto during = test_support::counts_of(host.pid());
        held.clear();
        state.counters["anon_kb_before"] = static_cast<double>(before.anonymous_kb);
        state.counters["anon_kb_held"] = static_cast<double>(during.anonymous_kb);
        state.counters["growth_to_user_bound"] =
            static_cast<double>(during.anonymous_kb - before.anonymous_kb) / user_bound_kb;
        state.counters["threads"] = during.threads;
        if (whole) {
            state.counters["answered"] = static_cast<double>(answered);
            state.counters["over_bound"] = static_cast<double>(over_bound);
        }
    }
}
BENCHMARK(BM_AnnouncedRequests)
    ->ArgNames({"users", "whole"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
