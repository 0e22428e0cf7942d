#pragma once
// Whose turn it is at a pipe's door: the instances held for users told of
// one while their told client is coming, the told clients still awaited
// after their hold, and the users resting because a told client of theirs
// came late or not at all. Pure: the caller passes the time, and closes the
// told connections it is handed back. Not thread safe; the pipe name's lock
// guards it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "pipe_waiting_line.h"

namespace win32 {

class DoorTurns {
public:
    using Clock = std::chrono::steady_clock;
    // The lowest is told first: the system's own callers, then users not
    // resting, then by how many connections (held instances counted) a user
    // has on the pipe.
    using Rank = WaitingLine::UserRank;

    // The longest an instance is held for a user while its told client is
    // coming: long enough for a client whose thread a busy machine runs late.
    static constexpr auto hold_for_told = std::chrono::milliseconds(250);
    // After its hold a told client is still awaited this long (its told
    // connection watched). Meanwhile its user rests, unless the user opened
    // an instance within no_show_rest.
    static constexpr auto awaited_after_hold = std::chrono::seconds(2);
    // A told client that has not opened within this is late: the hold goes
    // over to the next waiting client of its user, if it has one (the user's
    // instance is the first of its clients' to come), and a user none of
    // whose clients took it in this time cost the others the time the
    // instance was held for it: it then rests as long, so a user whose
    // programs are slow keeps its turns but takes no more than about half of
    // the door's time however slow its programs are.
    static constexpr auto prompt_open = std::chrono::milliseconds(20);
    // A told client that went on without opening (or was awaited in vain)
    // costs its user the same, when the user opened an instance within this
    // time; a user that has not (one whose clients only wait for the pipe)
    // rests this long.
    static constexpr auto no_show_rest = std::chrono::seconds(2);

    // `is_system`: whether a user is one of the system's own. Those are never
    // ranked behind an ordinary user; resting, they are told without a hold.
    explicit DoorTurns(std::function<bool(std::uint32_t uid)> is_system) : is_system_(std::move(is_system)) {}

    // Tells waiting probes of the `listening` instances no one holds: first
    // the probes of the user rank() puts lowest (`has`: each user's
    // connections on the pipe; held instances are added), oldest first among
    // equals. `tell(probe, held)` tells its client; with `held` an instance
    // is held for its user from then on, unless tell() returns false (the
    // client was gone). A resting user is told without a hold.
    using Tell = std::function<bool(const WaitingLine::Probe& probe, bool held)>;
    void tell_waiting(WaitingLine& line, std::size_t listening, std::map<std::uint32_t, std::size_t> has,
                      Clock::time_point now, const Tell& tell);
    // Hands each hold whose told client is late over to the next waiting
    // client of its user in `line`, told with `tell(probe, true)`; the late
    // one is awaited from then on, and its process is owed the user's next
    // turn.
    void hand_over(WaitingLine& line, Clock::time_point now, const Tell& tell);
    // Whether the next probe of `uid` from process `pid` is owed the user's
    // next turn (it then joins at the front of the user's line and its hold
    // waits for it, not going over); asking takes the debt.
    bool owed(std::uint32_t uid, std::uint32_t pid);
    // Ends the holds whose time is up by `now` (their clients are awaited a
    // while longer), the awaited clients whose time is up, and whatever the
    // told connection `closed` (-1: none) stood for: the told connections to
    // close.
    std::vector<int> end_holds(Clock::time_point now, int closed = -1);
    // A client of `uid` opened an instance at `now`: its oldest hold (or
    // awaited client) ends, and the user's rest, unless that client came
    // late. Its other told clients count as come. The told connections to
    // close.
    std::vector<int> opened(std::uint32_t uid, Clock::time_point now);
    // Every told connection, the holds ended (the door closing).
    std::vector<int> end_all();

    std::size_t held() const;
    std::size_t held_for_others(std::uint32_t uid) const;
    // When the first hold, hand-over or wait for a told client is due;
    // max() when there is none.
    Clock::time_point next_end() const;

    bool resting(std::uint32_t uid, Clock::time_point now) const;
    Rank rank(std::uint32_t uid, std::size_t has, Clock::time_point now) const;

private:
    struct Told {
        std::uint32_t uid;
        int fd;  // the told client's connection, kept open while it is coming
        std::uint32_t pid;
        Clock::time_point made, until;
        Clock::time_point hand_at;  // max() once handed over
        bool held = true;   // false: the hold ended, the client is still awaited
        bool came = false;  // another client of the user opened meanwhile
    };
    // The instance waited for the told client from `made` to `now`, at most
    // its hold: the user rests in proportion, or (see no_show_rest) longer.
    void charge(const Told& told, Clock::time_point now, bool opened);

    std::function<bool(std::uint32_t)> is_system_;
    std::vector<Told> told_;
    std::map<std::uint32_t, Clock::time_point> rests_;      // by user: until
    std::map<std::uint32_t, Clock::time_point> opened_at_;  // by user, kept no_show_rest
    std::map<std::uint32_t, std::uint32_t> owed_;           // by user: the process owed a turn
};

}  // namespace win32
