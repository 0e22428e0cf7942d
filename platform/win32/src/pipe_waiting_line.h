#pragma once
// The clients waiting at a pipe's door for a free instance (probes of
// WaitNamedPipe), kept by user: each user's line in the order its probes
// came, at most `per_user` of them, and every probe's deadline in order. The
// greeter's round costs what it takes out of the line, not how many wait in
// it: a probe leaves by its connection, by its deadline, or from the front
// of the line of the user ranked first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <unordered_map>

namespace win32 {

class WaitingLine {
public:
    using Clock = std::chrono::steady_clock;
    struct Probe {
        int fd;
        Clock::time_point deadline;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        bool owed = false;  // joins at the front of its user's line
    };
    // Orders users: the lowest is told first.
    using UserRank = std::tuple<bool, std::int64_t, std::size_t>;
    using Rank = std::function<UserRank(std::uint32_t uid)>;

    explicit WaitingLine(std::size_t per_user) : per_user_(per_user) {}

    std::size_t size() const { return places_.size(); }
    bool empty() const { return places_.empty(); }
    // At the back of its user's line (at the front of it when owed: no
    // other user's place changes); false, and not kept, when the user has
    // per_user probes waiting already.
    bool join(const Probe& probe);
    // The probe waiting on `fd`, taken out of its line; none when no probe
    // waits on it.
    std::optional<Probe> leave(int fd);
    // The earliest deadline of a waiting probe; max() when none waits.
    Clock::time_point next_deadline() const;
    // A probe whose deadline is `now` or before, taken out, earliest first.
    std::optional<Probe> take_expired(Clock::time_point now);
    // The first of the line of the user `rank` puts lowest, taken out;
    // among users ranked alike, the one whose first came earliest.
    std::optional<Probe> take_first(const Rank& rank);
    // The first of `uid`'s line, taken out; none when it has none waiting.
    std::optional<Probe> take_first_of(std::uint32_t uid);

    // Every waiting probe, taken out (the greeter stopping).
    template <class F>
    void drain(F&& each) {
        for (auto& [uid, line] : lines_)
            for (auto& [arrival, probe] : line) each(probe);
        lines_.clear();
        places_.clear();
        deadlines_.clear();
    }

private:
    struct Place {
        std::uint32_t uid;
        std::uint64_t arrival;
    };
    Probe take(int fd, const Place& place);

    std::size_t per_user_;
    // Arrivals count up by two from the middle; an owed one takes the number
    // just before its user's first, so users keep their order.
    std::uint64_t arrivals_ = std::uint64_t(1) << 62;
    std::map<std::uint32_t, std::map<std::uint64_t, Probe>> lines_;  // by user, then arrival
    std::unordered_map<int, Place> places_;                          // by connection
    std::set<std::pair<Clock::time_point, int>> deadlines_;
};

}  // namespace win32
