/*
 * Queues pipe probes by user and hands them back one at a time. join() records a probe in three
 * containers: lines_ holds it, places_ finds it by connection and deadlines_ orders it by time.
 * The methods that take by deadline or rank only choose a probe; leave() and take() then remove it
 * from all three, which must stay in step.
 */
#include "pipe_waiting_line.h"

namespace win32 {

bool WaitingLine::join(const Probe& probe) {
    auto& line = lines_[probe.uid];
    if (line.size() >= per_user_) {
        // When per_user_ is 0, lines_[] has just made this entry; left empty, it would break
        // take_first, which reads begin() of each line.
        if (line.empty()) lines_.erase(probe.uid);
        return false;
    }
    // With firsts at n+2 for user 1 and n+4 for user 2, an owed probe of user 2 gets n+3, still
    // behind user 1.
    const std::uint64_t arrival = probe.owed && !line.empty() ? line.begin()->first - 1 : (arrivals_ += 2);
    line.emplace(arrival, probe);
    places_[probe.fd] = {probe.uid, arrival};
    deadlines_.emplace(probe.deadline, probe.fd);
    return true;
}

WaitingLine::Probe WaitingLine::take(int fd, const Place& place) {
    const auto line = lines_.find(place.uid);
    const auto at = line->second.find(place.arrival);
    const Probe probe = at->second;
    line->second.erase(at);
    if (line->second.empty()) lines_.erase(line);
    deadlines_.erase({probe.deadline, fd});
    places_.erase(fd);
    return probe;
}

std::optional<WaitingLine::Probe> WaitingLine::leave(int fd) {
    const auto place = places_.find(fd);
    if (place == places_.end()) return std::nullopt;
    return take(fd, place->second);
}

WaitingLine::Clock::time_point WaitingLine::next_deadline() const {
    return deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
}

std::optional<WaitingLine::Probe> WaitingLine::take_expired(Clock::time_point now) {
    if (deadlines_.empty() || deadlines_.begin()->first > now) return std::nullopt;
    return leave(deadlines_.begin()->second);
}

std::optional<WaitingLine::Probe> WaitingLine::take_first(const Rank& rank) {
    const std::map<std::uint64_t, Probe>* first = nullptr;
    UserRank best{};
    for (const auto& [uid, line] : lines_) {
        const auto r = rank(uid);
        if (!first || r < best || (r == best && line.begin()->first < first->begin()->first)) {
            first = &line;
            best = r;
        }
    }
    if (!first) return std::nullopt;
    return leave(first->begin()->second.fd);
}

std::optional<WaitingLine::Probe> WaitingLine::take_first_of(std::uint32_t uid) {
    const auto line = lines_.find(uid);
    if (line == lines_.end()) return std::nullopt;
    return leave(line->second.begin()->second.fd);
}

}  // namespace win32
