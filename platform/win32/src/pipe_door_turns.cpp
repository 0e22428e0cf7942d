/*
 * Shares the listening instances of a pipe among users by charging each for the time instances
 * were held for it. A probe picked by tell_waiting() becomes an entry in told_; an open of the
 * same user uses that entry up and attaches, or moves to parked_ when no instance is free. Entries
 * nobody uses are retired by end_holds(), parked opens by the two take functions. Charges gather
 * in finish_, which rank() reads to choose the next user. Callers run end_holds() before
 * tell_waiting(), so that instances whose hold is over can be given out again.
 */
#include "pipe_door_turns.h"

#include <algorithm>

namespace win32 {

void DoorTurns::tell_waiting(WaitingLine& line, std::size_t listening, std::map<std::uint32_t, std::size_t> has,
                             Clock::time_point now, const Tell& tell) {
    // Held instances and parked opens both use up listening ones: with 3 listening, 1 held and 1
    // parked, one is left to tell of. The counts are unsigned, so the subtraction is made only
    // when it cannot wrap.
    const std::size_t taken = held() + parked_.size();
    std::size_t free = listening > taken ? listening - taken : 0;
    for (const Told& t : told_)
        if (t.held) ++has[t.uid];
    // Reads the local copy of the counts, so a turn given in this loop already weighs on the
    // user's rank for the next one.
    const WaitingLine::Rank by_rank = [&](std::uint32_t uid) { return rank(uid, has[uid], now); };
    while (free > 0) {
        const auto next = line.take_first(by_rank);
        if (!next) break;
        if (resting(next->uid, now)) {
            tell(*next, false);
            continue;
        }
        // A client that was gone costs its user nothing: neither its count nor its tag moves, and
        // the instance is offered to the next probe.
        if (!tell(*next, true)) continue;
        ++has[next->uid];
        // The turn starts at the later of the user's tag and the last turn's:
        // a user that asked for nothing a while is told first, once.
        Clock::duration& finish = finish_[next->uid];
        // With the last turn at 10 ms, a user at 4 ms is raised to 10, while one at 15 ms stays
        // there and moves virtual_ to 15. Virtual time therefore never runs backwards.
        finish = std::max(finish, virtual_);
        virtual_ = finish;
        told_.push_back({next->uid, next->fd, next->pid, now});
        --free;
    }
}

DoorTurns::Open DoorTurns::open(std::uint32_t uid, std::uint32_t pid, int fd, std::size_t listening,
                                Clock::time_point now, std::vector<int>& ended) {
    // Asked before the told entry is erased, because a hold counts in its user's favour. With one
    // instance listening, held for this user, and another open parked, the answer is yes now and
    // would be no afterwards.
    const bool free = free_for(uid, listening);
    // Noted whatever the outcome, so an open that ends busy also ends the user's rest.
    opened_at_[uid] = now;
    rests_.erase(uid);
    const auto told = first_told(uid);
    if (!free && told == told_.end()) return Open::busy;
    if (told != told_.end()) {
        // An entry no longer held was charged when its hold ran out; charging it again would bill
        // the user twice.
        if (told->held) charge(*told, now);
        ended.push_back(told->fd);
        told_.erase(told);
    }
    if (free) return Open::attach;
    // The same wait for each open keeps parked_ sorted by its end, which take_expired_parked() and
    // next_end() rely on when they look at the front alone.
    parked_.push_back({fd, uid, pid, now + parked_wait});
    return Open::park;
}

std::optional<DoorTurns::Parked> DoorTurns::take_parked(std::size_t listening) {
    if (parked_.empty() || listening <= held()) return std::nullopt;
    const Parked first = parked_.front();
    parked_.pop_front();
    // It goes before every told client: a turn, charged as one held in vain.
    finish_[first.uid] += hold_for_told;
    return first;
}

std::optional<DoorTurns::Parked> DoorTurns::take_expired_parked(Clock::time_point now) {
    // All wait alike: the oldest ends first.
    if (parked_.empty() || parked_.front().until > now) return std::nullopt;
    const Parked first = parked_.front();
    parked_.pop_front();
    // One debt is kept per user: a later one replaces the process noted before.
    owed_[first.uid] = first.pid;
    return first;
}

void DoorTurns::no_show(std::uint32_t uid, Clock::time_point now) {
    const auto last = opened_at_.find(uid);
    // A user that opened 1 s ago is spared; one that opened 2 s ago or more, or has no open on
    // record, rests for 2 s from now.
    if (last == opened_at_.end() || now - last->second >= no_show_rest) rests_[uid] = now + no_show_rest;
}

bool DoorTurns::drop_parked(int fd) {
    return std::erase_if(parked_, [fd](const Parked& p) { return p.fd == fd; }) > 0;
}

bool DoorTurns::owed(std::uint32_t uid, std::uint32_t pid) {
    const auto debt = owed_.find(uid);
    // Another process of the same user leaves the debt standing for the one it belongs to.
    if (debt == owed_.end() || debt->second != pid) return false;
    owed_.erase(debt);
    return true;
}

void DoorTurns::charge(Told& told, Clock::time_point now) {
    finish_[told.uid] += std::max<Clock::duration>(now - told.made, Clock::duration::zero());
    told.held = false;
}

std::vector<int> DoorTurns::end_holds(Clock::time_point now, int closed) {
    std::vector<int> ended;
    std::erase_if(told_, [&](Told& t) {
        // A connection known to be closed loses its entry at once and, unlike a place that times
        // out below, leaves no debt.
        if (t.fd == closed) {
            if (t.held) charge(t, now);
            no_show(t.uid, now);
            ended.push_back(t.fd);
            return true;
        }
        // Told at t, a client is charged at t + 2 ms and stays listed without its instance; at t +
        // 2 s it is removed. A late call can do both steps in one pass.
        if (t.held && now >= t.made + hold_for_told) charge(t, now);
        if (t.held || now < t.made + told_keeps_place) return false;
        owed_[t.uid] = t.pid;
        no_show(t.uid, now);
        ended.push_back(t.fd);
        return true;
    });
    std::erase_if(rests_, [now](const auto& rest) { return rest.second <= now; });
    std::erase_if(opened_at_, [now](const auto& at) { return now - at.second >= no_show_rest; });
    // A tag at or below the last turn's is raised to it when its user is
    // next told: the same as none.
    std::erase_if(finish_, [this](const auto& tag) {
        // A user with a told client keeps its tag, as a charge may still be added to it. With
        // virtual_ and the tag at 10 ms, a 2 ms hold gives 12; had the tag been dropped it would
        // give 2, later raised to 10, and the charge would be lost.
        return tag.second <= virtual_ &&
               std::none_of(told_.begin(), told_.end(), [&](const Told& t) { return t.uid == tag.first; });
    });
    return ended;
}

std::vector<int> DoorTurns::end_all() {
    std::vector<int> ended;
    for (const Told& t : told_) ended.push_back(t.fd);
    for (const Parked& p : parked_) ended.push_back(p.fd);
    told_.clear();
    parked_.clear();
    return ended;
}

bool DoorTurns::free_for(std::uint32_t uid, std::size_t listening) const {
    const std::size_t mine = held_for(uid), all = held();
    // Holds of other users always come first. A user with a hold of its own passes the parked
    // opens; one without must find an instance beyond all holds and parked opens.
    return (mine > 0 && listening > all - mine) || listening > all + parked_.size();
}

std::size_t DoorTurns::held() const {
    return static_cast<std::size_t>(std::count_if(told_.begin(), told_.end(), [](const Told& t) { return t.held; }));
}

std::size_t DoorTurns::held_for(std::uint32_t uid) const {
    return static_cast<std::size_t>(
        std::count_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.held && t.uid == uid; }));
}

std::vector<DoorTurns::Told>::iterator DoorTurns::first_told(std::uint32_t uid) {
    // The held entry is used first, or its hold would go on blocking an instance and charging the
    // user after the open.
    const auto held = std::find_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.uid == uid && t.held; });
    if (held != told_.end()) return held;
    return std::find_if(told_.begin(), told_.end(), [uid](const Told& t) { return t.uid == uid; });
}

DoorTurns::Clock::time_point DoorTurns::next_end() const {
    auto next = parked_.empty() ? Clock::time_point::max() : parked_.front().until;
    for (const Told& t : told_) next = std::min(next, t.made + (t.held ? hold_for_told : told_keeps_place));
    return next;
}

bool DoorTurns::resting(std::uint32_t uid, Clock::time_point now) const {
    const auto rest = rests_.find(uid);
    // At the exact end the rest is over, matching end_holds(), which drops it at that same moment.
    return rest != rests_.end() && rest->second > now;
}

// A hold running now is charged already, from its first moment.
DoorTurns::Rank DoorTurns::rank(std::uint32_t uid, std::size_t has, Clock::time_point now) const {
    // A local copy of the tag: the running time added below is not stored, so charge() can later
    // bill the whole hold without counting it twice.
    Clock::duration tag{};
    if (const auto finish = finish_.find(uid); finish != finish_.end()) tag = finish->second;
    for (const Told& t : told_)
        if (t.uid == uid && t.held) tag += now - t.made;
    // Compared from left to right, and false sorts before true, so system users lead. Between
    // ordinary users 4 ms goes before 6 ms whatever their connections, which decide only equal
    // tags.
    return {!is_system_(uid), tag.count(), has};
}

}  // namespace win32
