// Status requests from many client threads, each outcome and latency kept.

#include "status_load.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include "child_as_user.h"
#include "vxlx/error.h"
#include "vxlx/pipe_client.h"
#include "vxlx/user_list.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Client threads send requests one after another, and each keeps outcomes and latencies in a tally
// no other thread touches. run_status_load joins the threads before it adds the tallies up, so no
// lock is needed. A request is a success when its call returns, and is sorted by error code when
// it throws VXLX_error. Percentiles are taken over the latencies of all clients together. text()
// and parse() carry a result as one line whose field order both must keep.
void send(const VXLX_pipe_client& client, unsigned command) {
    switch (command) {
    case 1: client.get_activation_state(); return;
    case 2: {
        VXLX_drive_list list{};
        client.get_drive_list(list);
        return;
    }
    case 3: {
        VXLX_crypt_letter table[VXLX_CRYPT_LETTER_COUNT] = {};
        client.get_crypt_letters(table, DWORD(VXLX_CRYPT_LETTER_COUNT));
        return;
    }
    // Command 4, but a mix above 4 ends here too and is sent as user list requests.
    default: {
        VXLX_user_list users;
        client.get_user_list(users);
        return;
    }
    }
}

struct ClientTally {
    StatusLoadResult counts;
    std::vector<double> latencies_ms;
};

void run_client(const StatusLoad& load, unsigned index, Clock::time_point end, ClientTally& tally) {
    const VXLX_pipe_client client(load.wait_ms);
    // With per_client set the deadline is ignored; otherwise it is checked only before a request,
    // so the last one may finish after `end`.
    for (unsigned i = 0; load.per_client ? i < load.per_client : Clock::now() < end; ++i) {
        // Client 2 sends 3, 4, 1, 2 and round again: (2 + 0) % 4 + 1 = 3, (2 + 1) % 4 + 1 = 4, (2
        // + 2) % 4 + 1 = 1.
        const unsigned command = load.mix != status_mix_all ? load.mix : (index + i) % 4 + 1;
        const auto start = Clock::now();
        try {
            send(client, command);
            ++tally.counts.successes;
        } catch (const VXLX_error& error) {
            const std::uint32_t code = error.code();
            if (code == VXLX_PIPE_ERR_NO_SERVER) ++tally.counts.refused;
            else if (code == VXLX_PIPE_ERR_READ || code == VXLX_PIPE_ERR_WRITE ||
                     code == VXLX_PIPE_ERR_BAD_MESSAGE)
                ++tally.counts.unanswered;
            else ++tally.counts.errors[code];
        }
        // Failed requests are timed as well, so time spent before a refusal weighs on the
        // percentiles.
        tally.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        report_progress();
    }
}

// Takes the rank rounded down: of 10 values, 0.99 gives index 8 (0.99 * 9 = 8.91), the second
// largest. It reorders `values`.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const auto at = values.begin() + std::ptrdiff_t(fraction * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

}  // namespace

std::uint64_t StatusLoadResult::error_count() const {
    std::uint64_t total = 0;
    for (const auto& [status, count] : errors) total += count;
    return total;
}

std::string StatusLoadResult::text() const {
    std::ostringstream out;
    out << "ok " << successes << " refused " << refused << " unanswered " << unanswered
        << " seconds " << seconds << " p50 " << p50_ms << " p99 " << p99_ms << " max " << max_ms
        << " errors";
    // Status 5 seen 3 times becomes " 00000005:3". std::dec is needed since std::hex would
    // otherwise stay on for the count.
    for (const auto& [status, count] : errors)
        out << ' ' << std::hex << std::setw(8) << std::setfill('0') << status << std::dec << ':' << count;
    return out.str();
}

// Labels are read into `word` and dropped unchecked, so numbers are matched by position alone. The
// last label, "errors", must be consumed before the loop reads the entries.
StatusLoadResult StatusLoadResult::parse(const std::string& text) {
    StatusLoadResult r;
    std::istringstream in(text);
    std::string word;
    in >> word >> r.successes >> word >> r.refused >> word >> r.unanswered >> word >> r.seconds >>
        word >> r.p50_ms >> word >> r.p99_ms >> word >> r.max_ms >> word;
    for (std::string entry; in >> entry;) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        r.errors[std::uint32_t(std::stoul(entry.substr(0, colon), nullptr, 16))] =
            std::stoull(entry.substr(colon + 1));
    }
    return r;
}

StatusLoadResult run_status_load(const StatusLoad& load) {
    // Sized once before the threads start: each holds a reference into it, which a later growth
    // would leave dangling.
    std::vector<ClientTally> tallies(load.clients);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(load.seconds));
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < load.clients; ++c)
        threads.emplace_back(run_client, std::cref(load), c, end, std::ref(tallies[c]));
    for (auto& t : threads) t.join();
    StatusLoadResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> latencies;
    for (const ClientTally& t : tallies) {
        result.successes += t.counts.successes;
        result.refused += t.counts.refused;
        result.unanswered += t.counts.unanswered;
        for (const auto& [status, count] : t.counts.errors) result.errors[status] += count;
        latencies.insert(latencies.end(), t.latencies_ms.begin(), t.latencies_ms.end());
    }
    result.p50_ms = percentile(latencies, 0.50);
    result.p99_ms = percentile(latencies, 0.99);
    result.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    return result;
}

}  // namespace test_support
