#pragma once
// Whose turn it is at a pipe's door, in time: the instances held for users
// told of one while their told client is coming, the told clients whose
// hold ran out (each keeps its place: when it opens it waits at the door for
// the next instance), the opens waiting so, what each user has been charged
// for the time instances were held for it, and the users resting because a
// told client of theirs went on without opening. Pure: the caller passes
// the time, and closes the told connections it is handed back. Not thread
// safe; the pipe name's lock guards it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "pipe_waiting_line.h"

namespace win32 {

class DoorTurns {
public:
    using Clock = std::chrono::steady_clock;
    // The lowest is told first: the system's own callers, then by what a
    // user has been charged (start-time fair queuing in time), then by how
    // many connections (held instances counted) it has on the pipe.
    using Rank = WaitingLine::UserRank;

    // The longest an instance is held for a user's told client: past it the
    // next waiting client is told, and the late one keeps its place (see
    // told_keeps_place). Short, as every moment of it is the whole door's:
    // it bounds what one turn may cost the others, whatever the client does.
    static constexpr auto hold_for_told = std::chrono::milliseconds(2);
    // How long after its tell a told client keeps its place: an open of its
    // user meanwhile that finds no instance free waits at the door for the
    // next one (at most parked_wait) instead of being told the pipe is busy.
    // Past it the client's process is owed its user's next turn.
    static constexpr auto told_keeps_place = std::chrono::seconds(2);
    static constexpr auto parked_wait = std::chrono::milliseconds(500);
    // A user none of whose clients opened an instance in this time, whose
    // told client went on without opening (or never came), rests this long:
    // it is told without a hold, so a client that only waits for the pipe
    // costs no one anything, the system's own included.
    static constexpr auto no_show_rest = std::chrono::seconds(2);

    // `is_system`: whether a user is one of the system's own. Those are
    // never ranked behind an ordinary user.
    explicit DoorTurns(std::function<bool(std::uint32_t uid)> is_system) : is_system_(std::move(is_system)) {}

    // Tells waiting probes of the `listening` instances that are neither held
    // nor owed to a waiting open: each the first of the user rank() puts
    // lowest (`has`: each user's connections on the pipe; held instances are
    // added), oldest first among equals. `tell(probe, held)` tells its
    // client; with `held` an instance is held for its user from then on,
    // unless tell() returns false (the client was gone). A resting user is
    // told without a hold.
    using Tell = std::function<bool(const WaitingLine::Probe& probe, bool held)>;
    void tell_waiting(WaitingLine& line, std::size_t listening, std::map<std::uint32_t, std::size_t> has,
                      Clock::time_point now, const Tell& tell);

    // A client of `uid` (process `pid`, connection `fd`) opens at `now`
    // while `listening` instances listen: it takes one (an instance held for
    // its user, or one neither held nor owed), or, having a told client whose
    // place it takes, waits at the door for the next (`fd` kept until
    // take_parked() or take_expired_parked() hands it back), or finds the
    // pipe busy. `ended`: told connections to close.
    enum class Open { attach, park, busy };
    Open open(std::uint32_t uid, std::uint32_t pid, int fd, std::size_t listening, Clock::time_point now,
              std::vector<int>& ended);
    struct Parked {
        int fd;
        std::uint32_t uid, pid;
        Clock::time_point until;
    };
    // The oldest waiting open, when one of the `listening` instances is
    // neither held nor owed to an open before it. It goes before every told
    // client: its user is charged a whole hold for it.
    std::optional<Parked> take_parked(std::size_t listening);
    // A waiting open whose time is up (its client is told the pipe is busy;
    // its process is owed its user's next turn).
    std::optional<Parked> take_expired_parked(Clock::time_point now);
    // The waiting open on `fd` went away; false when none waits on it.
    bool drop_parked(int fd);

    // Whether the next probe of `uid` from process `pid` is owed the user's
    // next turn (it then joins at the front of its user's line); asking
    // takes the debt.
    bool owed(std::uint32_t uid, std::uint32_t pid);
    // Ends the holds whose time is up by `now` (their clients keep their
    // place a while longer), the places whose time is up, and whatever the
    // told connection `closed` (-1: none) stood for: the told connections
    // to close.
    std::vector<int> end_holds(Clock::time_point now, int closed = -1);
    // Every told connection and waiting open's connection (the door closing).
    std::vector<int> end_all();

    // Whether an open of `uid` may take one of the `listening` instances now:
    // one held for its user, or one neither held nor owed to a waiting open.
    bool free_for(std::uint32_t uid, std::size_t listening) const;
    std::size_t held() const;
    std::size_t parked() const { return parked_.size(); }
    // When the first hold, place or waiting open ends; max() when none.
    Clock::time_point next_end() const;

    std::size_t held_for(std::uint32_t uid) const;
    bool resting(std::uint32_t uid, Clock::time_point now) const;
    Rank rank(std::uint32_t uid, std::size_t has, Clock::time_point now) const;

private:
    struct Told {
        std::uint32_t uid;
        int fd;  // the told client's connection, kept open while it is coming
        std::uint32_t pid;
        Clock::time_point made;
        bool held = true;  // false: the hold ran out, the client keeps its place
    };
    // Ends a hold at `now`: its user is charged the time it ran (past
    // hold_for_told when the caller looked late: it was held meanwhile).
    void charge(Told& told, Clock::time_point now);
    // A told client of `uid` went on without opening, or never came.
    void no_show(std::uint32_t uid, Clock::time_point now);
    // The user's oldest told client (a held one first), or end().
    std::vector<Told>::iterator first_told(std::uint32_t uid);

    std::function<bool(std::uint32_t)> is_system_;
    std::vector<Told> told_;
    std::deque<Parked> parked_;
    // Virtual time: each user's finish tag, and the start tag of the last
    // turn given. A user's tag is raised to the latter when it is told, so
    // time it did not ask for is no credit.
    std::map<std::uint32_t, Clock::duration> finish_;
    Clock::duration virtual_{};
    std::map<std::uint32_t, std::uint32_t> owed_;           // by user: the process owed a turn
    std::map<std::uint32_t, Clock::time_point> rests_;      // by user: until
    std::map<std::uint32_t, Clock::time_point> opened_at_;  // by user, kept no_show_rest
};

}  // namespace win32
