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
//
// Then what resting connections hold, on the test build with the probe
// device (VX_BENCH_VXMACHINE names an older vxmachine_probe to compare): 64
// connections of one plain user that each opened the probe, echoed 4 MiB in
// and 4 MiB out and rest (`BM_RestingAfterControls`), measured 2 s after
// the last answer (`growth_kb_per_connection`); and 200,000 opens on one
// connection of a plain user without a close, on kernel.sock (the probe)
// and on scm.sock (the driver's service) (`BM_OpensOnOneConnection`):
// how many were opened and how many refused with the quota code, the host's
// memory while they are held (`held_kb`, its growth) and 12 s after the
// connection closed (`after_close_kb`, the growth still there).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "machine/kernel_connection.h"
#include "machine/kernel_frame.h"
#include "machine/unix_socket.h"
#include "nt/status.h"
#include "fresh_host.h"
#include "probe_driver.h"
#include "support/child_as_user.h"
#include "support/process_counts.h"
#include "win32/errors.h"
#include "win32/scm_frame.h"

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

// The host's resident anonymous memory, read by a plain user's child (a
// process's status is for everyone to read).
long anonymous_kb(pid_t host) { return test_support::counts_of(host).anonymous_kb; }

// A row's work done by a plain user's child beside `host`: what the child
// told, after the host's memory before it began.
template <class Body>
std::string as_plain_user(const FreshHost& host, Body body) {
    constexpr std::uint32_t plain_user = 65534;
    return test_support::in_child_as(plain_user, plain_user, [&] {
        const long before = anonymous_kb(host.pid());
        return std::to_string(before) + ' ' + body();
    });
}

// Opens the probe over `c`: the open's status, the handle in `handle`.
NTSTATUS open_probe(machine::KernelConnection& c, std::uint32_t& handle) {
    nt::OpenRequest probe;
    probe.path = u"\\??\\VXPROBE";
    std::uint64_t information = 0;
    return c.open(probe, handle, information);
}

void BM_RestingAfterControls(benchmark::State& state) {
    constexpr std::size_t connections = 64;
    for (auto _ : state) {
        const FreshHost host(VXMACHINE_PROBE_PATH);
        if (!host.ready()) return state.SkipWithError("vxmachine did not start");
        const TempMachine& m = host.machine();
        const std::string outcome = as_plain_user(host, [&] {
            std::vector<std::unique_ptr<machine::KernelConnection>> held(connections);
            const std::vector<std::byte> four_mib(machine::kernel_frame_cap, std::byte{0x5A});
            std::size_t answered = 0;
            for (auto& c : held) {
                std::uint32_t handle = 0;
                if (machine::KernelConnection::connect(m.path("run/kernel.sock"), m.root(), c) ||
                    open_probe(*c, handle))
                    return std::string("no probe");
                const auto r = c->control(handle, machine::ControlMajor::device, IOCTL_VXPROBE_ECHO,
                                          four_mib, machine::kernel_frame_cap);
                answered += r.status == STATUS_SUCCESS && r.output.size() == four_mib.size();
                test_support::report_progress();
            }
            std::this_thread::sleep_for(2s);
            return std::to_string(anonymous_kb(host.pid())) + ' ' + std::to_string(answered);
        });
        std::istringstream in(outcome);
        double before = 0, held = 0, answered = 0;
        if (!(in >> before >> held >> answered)) return state.SkipWithError(outcome.c_str());
        state.counters["anon_kb_before"] = before;
        state.counters["anon_kb_held"] = held;
        state.counters["growth_kb_per_connection"] = (held - before) / connections;
        state.counters["answered"] = answered;
    }
}
BENCHMARK(BM_RestingAfterControls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

namespace scm = win32::scm;

// A service manager request's answer: its error, ~0 when none came.
std::uint32_t scm_answer(const machine::UnixSocket& c, scm::Op op, const scm::Writer& payload) {
    if (!scm::write_frame(c, scm::request_magic, op, 0, payload)) return ~0u;
    const auto reply = scm::read_frame(c, scm::reply_magic);
    std::uint32_t error = ~0u;
    if (!reply || !scm::Reader(reply->payload).u32(error)) return ~0u;
    return error;
}

void BM_OpensOnOneConnection(benchmark::State& state) {
    constexpr std::size_t opens = 200000;
    const bool kernel = state.range(0) == 0;
    state.SetLabel(kernel ? "kernel.sock" : "scm.sock");
    for (auto _ : state) {
        const FreshHost host(VXMACHINE_PROBE_PATH);
        if (!host.ready()) return state.SkipWithError("vxmachine did not start");
        const TempMachine& m = host.machine();
        const std::string outcome = as_plain_user(host, [&] {
            std::size_t opened = 0, refused = 0;
            long held = 0;
            {
                std::unique_ptr<machine::KernelConnection> kc;
                machine::UnixSocket sc;
                if (kernel) {
                    if (machine::KernelConnection::connect(m.path("run/kernel.sock"), m.root(), kc))
                        return std::string("no kernel.sock");
                } else {
                    sc = machine::UnixSocket::connect(m.path("run/scm.sock"));
                    if (scm_answer(sc, scm::Op::open_manager, {}) != 0) return std::string("no manager");
                }
                scm::Writer service;
                service.text(u"vaultrix");
                for (std::size_t i = 0; i < opens; ++i) {
                    std::uint32_t handle = 0;
                    const std::uint32_t answer = kernel ? static_cast<std::uint32_t>(open_probe(*kc, handle))
                                                        : scm_answer(sc, scm::Op::open, service);
                    if (i % 1000 == 0) test_support::report_progress();
                    opened += answer == 0;
                    refused += answer == static_cast<std::uint32_t>(STATUS_QUOTA_EXCEEDED) ||
                               answer == ERROR_NOT_ENOUGH_QUOTA;
                }
                held = anonymous_kb(host.pid());
            }  // the connection closes, and its handles with it
            std::this_thread::sleep_for(12s);
            std::ostringstream out;
            out << held << ' ' << anonymous_kb(host.pid()) << ' ' << opened << ' ' << refused;
            return out.str();
        });
        std::istringstream in(outcome);
        double before = 0, held = 0, after = 0, opened = 0, refused = 0;
        if (!(in >> before >> held >> after >> opened >> refused)) return state.SkipWithError(outcome.c_str());
        state.counters["anon_kb_before"] = before;
        state.counters["held_kb"] = held - before;
        state.counters["after_close_kb"] = after - before;
        state.counters["opened"] = opened;
        state.counters["refused"] = refused;
    }
}
BENCHMARK(BM_OpensOnOneConnection)
    ->ArgNames({"scm"})
    ->Args({0})
    ->Args({1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
