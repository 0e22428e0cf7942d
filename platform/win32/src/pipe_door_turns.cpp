#include "pipe_door_turns.h"

#include <algorithm>

namespace win32 {

void DoorTurns::tell_waiting(WaitingLine& line, std::size_t listening, std::map<std::uint32_t, std::size_t> has,
                             Clock::time_point now, const Tell& tell) {
    const std::size_t holds = held();
    std::size_t unheld = listening > holds ? listening - holds : 0;
    for (const Told& t : told_)
        if (t.held) ++has[t.uid];
    const WaitingLine::Rank by_rank = [&](std::uint32_t uid) { return rank(uid, has[uid], now); };
    while (unheld > 0) {
        const auto next = line.take_first(by_rank);
        if (!next) break;
        ++has[next->uid];
        if (resting(next->uid, now)) {
            tell(*next, false);
        } else if (tell(*next, true)) {
            const auto hand_at = next->owed ? Clock::time_point::max() : now + prompt_open;
            told_.push_back({next->uid, next->fd, next->pid, now, now + hold_for_told, hand_at});
            --unheld;
        }
    }
}

void DoorTurns::hand_over(WaitingLine& line, Clock::time_point now, const Tell& tell) {
    for (std::size_t i = 0; i < told_.size(); ++i) {
        if (!told_[i].held || told_[i].hand_at > now) continue;
        told_[i].hand_at = Clock::time_point::max();
        const auto next = line.take_first_of(told_[i].uid);
        if (!next || !tell(*next, true)) continue;
        // The hold keeps its end; the late client is awaited as if it had run out.
        Told& late = told_[i];
        const Told handed{late.uid, next->fd, next->pid, now, late.until, now + prompt_open};
        owed_[late.uid] = late.pid;
        late.held = false;
        late.until = late.made + hold_for_told + awaited_after_hold;
        told_.push_back(handed);
    }
}

bool DoorTurns::owed(std::uint32_t uid, std::uint32_t pid) {
    const auto debt = owed_.find(uid);
    if (debt == owed_.end() || debt->second != pid) return false;
    owed_.erase(debt);
    return true;
}

void DoorTurns::charge(const Told& told, Clock::time_point now, bool opened) {
    const auto waited = std::min<Clock::duration>(now - told.made, hold_for_told);
    if (!opened) {
        const auto last = opened_at_.find(told.uid);
        if (told.came) return;
        if (last == opened_at_.end() || now - last->second >= no_show_rest) {
            rests_[told.uid] = now + no_show_rest;
            return;
        }
    } else if (waited <= prompt_open) {
        return;
    }
    rests_[told.uid] = std::max(rests_[told.uid], now + waited);
}

std::vector<int> DoorTurns::end_holds(Clock::time_point now, int closed) {
    std::vector<int> ended;
    std::erase_if(told_, [&](Told& t) {
        if (t.fd != closed && t.until > now) return false;
        if (t.fd != closed && t.held) {
            t.held = false;
            t.until = t.made + hold_for_told + awaited_after_hold;
            return false;
        }
        charge(t, now, false);
        ended.push_back(t.fd);
        return true;
    });
    std::erase_if(rests_, [now](const auto& rest) { return rest.second <= now; });
    std::erase_if(opened_at_, [now](const auto& at) { return now - at.second >= no_show_rest; });
    return ended;
}

std::vector<int> DoorTurns::opened(std::uint32_t uid, Clock::time_point now) {
    rests_.erase(uid);
    opened_at_[uid] = now;
    // The told client that came is the oldest one held, else the oldest awaited.
    auto first = std::find_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.uid == uid && t.held; });
    if (first == told_.end())
        first = std::find_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.uid == uid; });
    std::vector<int> ended;
    if (first != told_.end()) {
        charge(*first, now, true);
        ended.push_back(first->fd);
        told_.erase(first);
    }
    for (Told& t : told_)
        if (t.uid == uid) t.came = true;
    return ended;
}

std::vector<int> DoorTurns::end_all() {
    std::vector<int> ended;
    for (const Told& t : told_) ended.push_back(t.fd);
    told_.clear();
    return ended;
}

std::size_t DoorTurns::held() const {
    return static_cast<std::size_t>(std::count_if(told_.begin(), told_.end(), [](const Told& t) { return t.held; }));
}

std::size_t DoorTurns::held_for_others(std::uint32_t uid) const {
    return static_cast<std::size_t>(
        std::count_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.held && t.uid != uid; }));
}

DoorTurns::Clock::time_point DoorTurns::next_end() const {
    auto next = Clock::time_point::max();
    for (const Told& t : told_) next = std::min({next, t.until, t.held ? t.hand_at : t.until});
    return next;
}

bool DoorTurns::resting(std::uint32_t uid, Clock::time_point now) const {
    if (const auto rest = rests_.find(uid); rest != rests_.end() && rest->second > now) return true;
    // A user that keeps opening waits for none of its told clients.
    if (const auto last = opened_at_.find(uid); last != opened_at_.end() && now - last->second < no_show_rest)
        return false;
    return std::any_of(told_.begin(), told_.end(),
                       [uid](const Told& t) { return t.uid == uid && !t.held && !t.came; });
}

DoorTurns::Rank DoorTurns::rank(std::uint32_t uid, std::size_t has, Clock::time_point now) const {
    const bool system = is_system_(uid);
    return {!system, !system && resting(uid, now), has};
}

}  // namespace win32
