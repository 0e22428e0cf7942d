// The door's order at any number of clients, in a model on a simulated
// clock: the waiting line and the turns as the greeter uses them, one
// instance listening at a time as the service makes them, and users whose
// clients loop calls as the product's client does (wait for the pipe, open,
// be served; busy: wait again; a call not served within 10 s is lost), some
// opening late when told, some never opening.

#include "../src/pipe_door_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using win32::DoorTurns;
using win32::WaitingLine;
using Clock = WaitingLine::Clock;
using ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint32_t root = 0;
constexpr auto call_wait = 10s;   // the product's client
constexpr auto probe_wait = 1s;   // a client that only waits, in a loop
constexpr auto served_in = 10ms;  // a connection's time in the service
constexpr auto remade_in = 0ms;   // the service's next instance after a connect

struct User {
    std::uint32_t uid;
    unsigned clients;
    bool opens = true;  // false: its clients only wait for the pipe
    ms late{0};         // how long a told client takes to open
    unsigned late_every = 1;  // only every Nth told client is late
};

struct Outcome {
    std::uint64_t answered = 0, lost = 0;
    Clock::duration longest_gap{};  // without an answer
    Clock::duration door{};         // the moments an instance was held for it, or was free until it came
};

class DoorModel {
public:
    explicit DoorModel(std::vector<User> users)
        : users_(std::move(users)), outcomes_(users_.size()), answered_at_(users_.size(), t0), told_count_(users_.size()) {
        for (std::size_t u = 0; u < users_.size(); ++u) {
            door_[users_[u].uid];
            for (unsigned i = 0; i < users_[u].clients; ++i) {
                clients_.push_back({u});
                start_call(clients_.size() - 1, t0);
            }
        }
    }

    std::vector<Outcome> run(Clock::duration length) {
        for (now_ = t0; now_ < t0 + length; now_ += 1ms) {
            while (!due_.empty() && due_.top().at <= now_) {
                const Step step = due_.top();
                due_.pop();
                if (step.open) open(step.client);
                else wait(step.client);
            }
            if (!listening_ && now_ >= remade_at_) listening_ = true;
            greet_round();
            // The moment goes to the user an instance is held for, else to
            // the next that connects.
            const auto held = turns_.held() == 0 ? door_.end() : std::find_if(door_.begin(), door_.end(), [this](const auto& user) {
                return turns_.held_for(user.first) > 0;
            });
            if (held != door_.end()) held->second += 1ms;
            else unused_ += 1ms;
        }
        for (std::size_t u = 0; u < users_.size(); ++u) {
            outcomes_[u].longest_gap = std::max(outcomes_[u].longest_gap, now_ - answered_at_[u]);
            outcomes_[u].door = door_[users_[u].uid];
        }
        return outcomes_;
    }

private:
    static constexpr Clock::time_point t0 = Clock::time_point{} + 1h;
    struct Client {
        std::size_t user;
        Clock::time_point call_deadline{};
        int told = -1;
    };
    struct Step {
        Clock::time_point at;
        std::size_t client;
        bool open;
        bool operator<(const Step& other) const { return at > other.at; }
    };

    void start_call(std::size_t c, Clock::time_point at) {
        clients_[c].call_deadline = at + call_wait;
        due_.push({at, c, false});
    }
    // The told client's connection closes as its thread goes on.
    void drop_told(Client& client) {
        if (client.told >= 0) (void)turns_.end_holds(now_, client.told);
        client.told = -1;
    }
    void wait(std::size_t c) {
        Client& client = clients_[c];
        drop_told(client);
        const User& user = users_[client.user];
        const auto deadline = user.opens ? client.call_deadline : now_ + probe_wait;
        if (deadline <= now_) return lose(c);
        if (line_.empty() && listening_ && turns_.held() + turns_.parked() == 0) return told(c, -1);
        const auto pid = std::uint32_t(c);
        if (!line_.join({next_fd_, deadline, user.uid, pid, turns_.owed(user.uid, pid)}))
            return due_.push({now_ + 5ms, c, false});
        waiting_[next_fd_++] = c;
    }
    void told(std::size_t c, int fd) {
        Client& client = clients_[c];
        const User& user = users_[client.user];
        client.told = fd;
        if (!user.opens) return due_.push({now_ + 1ms, c, false});
        const bool late = ++told_count_[client.user] % user.late_every == 0;
        due_.push({now_ + 1ms + (late ? user.late : 0ms), c, true});
    }
    void open(std::size_t c) {
        Client& client = clients_[c];
        std::vector<int> ended;
        const int fd = next_fd_++;
        switch (turns_.open(users_[client.user].uid, std::uint32_t(c), fd, listening_ ? 1 : 0, now_, ended)) {
            case DoorTurns::Open::attach: return connect(c);
            case DoorTurns::Open::park: parked_[fd] = c; return;
            case DoorTurns::Open::busy: break;
        }
        busy(c);
    }
    void busy(std::size_t c) {
        drop_told(clients_[c]);
        if (now_ >= clients_[c].call_deadline) return lose(c);
        wait(c);
    }
    void connect(std::size_t c) {
        listening_ = false;
        remade_at_ = now_ + remade_in;
        drop_told(clients_[c]);
        ++has_[users_[clients_[c].user].uid];
        door_[users_[clients_[c].user].uid] += unused_;
        unused_ = {};
        const std::size_t u = clients_[c].user;
        serving_.push_back({now_ + served_in, c});
        outcomes_[u].longest_gap = std::max(outcomes_[u].longest_gap, now_ + served_in - answered_at_[u]);
        answered_at_[u] = now_ + served_in;
        ++outcomes_[u].answered;
    }
    void lose(std::size_t c) {
        ++outcomes_[clients_[c].user].lost;
        start_call(c, now_);
    }
    void greet_round() {
        for (auto s = serving_.begin(); s != serving_.end();) {
            if (s->first > now_) {
                ++s;
                continue;
            }
            --has_[users_[clients_[s->second].user].uid];
            start_call(s->second, now_);
            s = serving_.erase(s);
        }
        while (const auto expired = line_.take_expired(now_)) {
            const std::size_t c = waiting_.extract(expired->fd).mapped();
            if (listening_) told(c, -1);
            else if (users_[clients_[c].user].opens) lose(c);
            else due_.push({now_, c, false});
        }
        (void)turns_.end_holds(now_);
        while (const auto expired = turns_.take_expired_parked(now_)) busy(parked_.extract(expired->fd).mapped());
        for (;;) {
            if (!listening_ && now_ >= remade_at_) listening_ = true;
            if (!listening_) return;
            const auto open = turns_.take_parked(1);
            if (!open) break;
            connect(parked_.extract(open->fd).mapped());
        }
        const DoorTurns::Tell tell = [this](const WaitingLine::Probe& p, bool held) {
            told(waiting_.extract(p.fd).mapped(), held ? p.fd : -1);
            return true;
        };
        turns_.tell_waiting(line_, 1, has_, now_, tell);
    }

    std::vector<User> users_;
    std::vector<Outcome> outcomes_;
    std::vector<Client> clients_;
    std::priority_queue<Step> due_;
    std::vector<std::pair<Clock::time_point, std::size_t>> serving_;
    std::unordered_map<int, std::size_t> waiting_;  // probe connection: client
    std::unordered_map<int, std::size_t> parked_;   // open waiting at the door: client
    std::map<std::uint32_t, std::size_t> has_;
    std::map<std::uint32_t, Clock::duration> door_;  // the door's time each user had
    Clock::duration unused_{};                       // since the last connect, held for no one
    std::vector<Clock::time_point> answered_at_;     // by user
    std::vector<unsigned> told_count_;

    WaitingLine line_{1024};
    DoorTurns turns_{[](std::uint32_t uid) { return uid == root; }};
    Clock::time_point now_{}, remade_at_{};
    bool listening_ = true;
    int next_fd_ = 3;
};

std::vector<User> crowds_of(unsigned clients) { return {{1002, clients}, {1003, clients}}; }

// Each row's users (late openers, users that never open) beside others that
// loop calls and ask for more than the door gives: every caller that opens
// is answered and none starves; the others share evenly within 2x and keep
// at least half of what they get without the row's users.
TEST(PipeDoor, door_EveryCallerIsAnsweredAndEachUserGetsItsShareWithin2x) {
    struct Case {
        const char* name;
        std::vector<User> row, others;
    };
    std::vector<User> forty;
    for (std::uint32_t u = 0; u < 40; ++u) forty.push_back({2000 + u, 8});
    const auto late_crowds = [](ms late, unsigned every) {
        return std::vector<User>{{1001, 8}, {1002, 1000, true, late, every}, {1003, 1000, true, late, every}};
    };
    std::vector<User> beside_a_user = crowds_of(32);
    beside_a_user.insert(beside_a_user.begin(), User{1001, 8});
    const std::vector<Case> cases = {
        {"two crowds of 1000 beside a user of 8", {}, {{1001, 8}, {1002, 1000}, {1003, 1000}}},
        {"40 users of 8", {}, forty},
        {"two crowds of 1000 whose every 200th told client comes 150 ms late", {}, late_crowds(150ms, 200)},
        {"two crowds of 1000 whose every 1000th told client comes past the hold", {}, late_crowds(400ms, 1000)},
        {"a user opening 50 ms late", {{1001, 1, true, 50ms}}, crowds_of(32)},
        {"a user opening 150 ms late", {{1001, 1, true, 150ms}}, crowds_of(32)},
        {"root opening 150 ms late", {{root, 1, true, 150ms}}, crowds_of(32)},
        {"a user every other of whose opens comes past the hold", {{1001, 1, true, 400ms, 2}}, crowds_of(32)},
        {"a program opening 150 ms late beside its own user's prompt clients", {{1001, 1, true, 150ms}, {1001, 8}},
         crowds_of(32)},
        {"a user that never opens", {{1001, 8, false}}, crowds_of(32)},
        {"root never opening", {{root, 8, false}}, crowds_of(32)},
        {"three users of 8 that never open", {{1010, 8, false}, {1011, 8, false}, {1012, 8, false}}, beside_a_user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<User> users = c.row;
        users.insert(users.end(), c.others.begin(), c.others.end());
        const std::vector<Outcome> out = DoorModel(users).run(20s);
        const std::vector<Outcome> without = c.row.empty() ? out : DoorModel(c.others).run(20s);
        const std::size_t first_other = c.row.size();
        double total = 0;
        for (std::size_t u = first_other; u < out.size(); ++u) total += double(out[u].answered);
        const double even = total / double(c.others.size());
        for (std::size_t u = 0; u < out.size(); ++u) {
            SCOPED_TRACE("user " + std::to_string(users[u].uid));
            if (!users[u].opens) continue;
            EXPECT_EQ(out[u].lost, 0u);
            EXPECT_LT(out[u].longest_gap, 5s) << "starved";
            if (u < first_other) continue;
            EXPECT_GE(double(out[u].answered), even / 2);
            EXPECT_LE(double(out[u].answered), even * 2);
            EXPECT_GE(double(out[u].answered), double(without[u - first_other].answered) / 2);
        }
    }
}

// Late users (each told client of theirs opening late, every time) beside
// prompt ones: a victim of 8 clients, root's 8, two crowds of 1000. Every
// call is answered, and each prompt user keeps its even share among the
// row's users: of the door's time it holds alone, and of its answers alone.
TEST(PipeDoor, door_LateUsersLeaveEachPromptUserItsEvenShare) {
    struct Row {
        std::string name;
        std::vector<User> late;
    };
    std::vector<Row> rows = {{"one user of 16 clients 19 ms late", {{2001, 16, true, 19ms}}}};
    for (const ms late : {19ms, 30ms, 100ms, 240ms})
        for (std::uint32_t count = 1; count <= 3; ++count) {
            Row row{std::to_string(count) + " users of 1 client " + std::to_string(late.count()) + " ms late", {}};
            for (std::uint32_t u = 0; u < count; ++u) row.late.push_back({2001 + u, 1, true, late});
            rows.push_back(row);
        }
    struct Beside {
        const char* name;
        std::vector<User> prompt;
    };
    const Beside besides[] = {
        {"beside a victim of 8", {{1001, 8}}},
        {"beside root's 8", {{root, 8}}},
        {"beside two crowds of 1000", crowds_of(1000)},
    };
    constexpr auto length = 10s;
    for (const Beside& b : besides) {
        SCOPED_TRACE(b.name);
        std::vector<Outcome> alone;
        for (const User& user : b.prompt) alone.push_back(DoorModel({user}).run(length)[0]);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::vector<User> users = b.prompt;
            users.insert(users.end(), row.late.begin(), row.late.end());
            const std::vector<Outcome> out = DoorModel(users).run(length);
            const double even = 1.0 / double(users.size());
            for (std::size_t u = 0; u < users.size(); ++u) {
                SCOPED_TRACE("user " + std::to_string(users[u].uid));
                EXPECT_EQ(out[u].lost, 0u);
                EXPECT_GT(out[u].answered, 0u);
                if (u >= b.prompt.size()) continue;
                const double door = double(out[u].door / 1ms) / double(length / 1ms);
                const double answers = double(out[u].answered) / double(alone[u].answered);
                EXPECT_GE(door, even);
                EXPECT_GE(answers, even);
            }
        }
    }
}

// Every moment an instance is held for a told client is charged to its
// user, from the first, whether it opens or not, and no more than the hold:
// past it the client keeps its place (its open takes a free instance, or
// waits at the door for the next). A told client that goes on without
// opening, or never comes, rests a user that opened nothing lately: it is
// told without a hold for a while, the system's own too; one never heard of
// again leaves its process owed its user's next turn.
TEST(PipeDoor, door_AToldClientIsChargedEveryMomentItsInstanceIsHeld) {
    enum class Then { opens, opens_none_free, goes_on, nothing };
    struct Case {
        const char* name;
        std::uint32_t uid;
        bool opened_before;  // the user opened an instance a moment before it was told
        Then then;
        ms at;  // when the told client opens or goes on
        ms charged;
        bool rests, owed;
    };
    const ms hold = DoorTurns::hold_for_told, place = DoorTurns::told_keeps_place;
    const Case cases[] = {
        {"opens at once", 1001, false, Then::opens, 1ms, 1ms, false, false},
        {"opens 150 ms late", 1001, false, Then::opens, 150ms, hold, false, false},
        {"opens 150 ms late, no instance free", 1001, false, Then::opens_none_free, 150ms, hold, false, false},
        {"goes on without opening", 1001, false, Then::goes_on, 1ms, 1ms, true, false},
        {"goes on without opening, having opened before", 1001, true, Then::goes_on, 50ms, hold, false, false},
        {"never heard of again", 1001, false, Then::nothing, place, hold, true, true},
        {"root goes on without opening", root, false, Then::goes_on, 1ms, 1ms, true, false},
        {"root opens 150 ms late", root, false, Then::opens, 150ms, hold, false, false},
    };
    const auto t = Clock::time_point{} + 1h;
    const auto held = [](const WaitingLine::Probe&, bool held) { return held; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorTurns turns([](std::uint32_t uid) { return uid == root; });
        std::vector<int> ended;
        if (c.opened_before) {
            ASSERT_EQ(turns.open(c.uid, 5, 9, 1, t - 1ms, ended), DoorTurns::Open::attach);
        }
        WaitingLine line(8);
        ASSERT_TRUE(line.join({10, t + 10s, c.uid, 7}));
        turns.tell_waiting(line, 1, {}, t, held);
        ASSERT_EQ(turns.held(), 1u);
        for (auto now = t + 1ms; now < t + c.at; now += 1ms) {
            EXPECT_EQ(turns.end_holds(now), std::vector<int>{});
            EXPECT_EQ(turns.held(), now < t + hold ? 1u : 0u);
        }
        const auto at = t + c.at;
        if (c.then == Then::opens || c.then == Then::opens_none_free) {
            const bool none_free = c.then == Then::opens_none_free;
            EXPECT_EQ(turns.open(c.uid, 7, 11, none_free ? 0 : 1, at, ended),
                      none_free ? DoorTurns::Open::park : DoorTurns::Open::attach);
            EXPECT_EQ(ended, std::vector<int>{10});
        } else {
            EXPECT_EQ(turns.end_holds(at, c.then == Then::goes_on ? 10 : -1), std::vector<int>{10});
        }
        EXPECT_EQ(turns.held(), 0u);
        EXPECT_EQ(std::get<1>(turns.rank(c.uid, 0, at)), Clock::duration(c.charged).count());
        EXPECT_EQ(std::get<0>(turns.rank(c.uid, 0, at)), c.uid != root);
        EXPECT_EQ(turns.owed(c.uid, 7), c.owed);
        // The next instance is a waiting open's.
        if (c.then == Then::opens_none_free) {
            EXPECT_EQ(turns.take_parked(1)->fd, 11);
        }
        // Resting, the user is told without a hold; the rest ends by itself.
        ASSERT_TRUE(line.join({12, at + 10s, c.uid, 7}));
        bool told_held = false;
        turns.tell_waiting(line, 1, {}, at, [&](const WaitingLine::Probe&, bool h) { return told_held = h; });
        EXPECT_EQ(told_held, !c.rests);
        (void)turns.end_holds(at, 12);
        (void)turns.end_holds(at + DoorTurns::no_show_rest);
        EXPECT_FALSE(turns.resting(c.uid, at + DoorTurns::no_show_rest));
    }
}

// A told client past its hold keeps its place: its open, finding no
// instance free, waits at the door, and the next instance neither held nor
// another's is its, before any other open; one that waits past parked_wait
// is told the pipe is busy, its process owed its user's next turn.
TEST(PipeDoor, door_AToldClientPastItsHoldWaitsAtTheDoorForTheNextInstance) {
    const auto t = Clock::time_point{} + 1h;
    const ms hold = DoorTurns::hold_for_told;
    const auto held = [](const WaitingLine::Probe&, bool held) { return held; };
    DoorTurns turns([](std::uint32_t) { return false; });
    WaitingLine line(8);
    ASSERT_TRUE(line.join({10, t + 10s, 1001, 7}));
    ASSERT_TRUE(line.join({20, t + 10s, 1002, 8}));
    turns.tell_waiting(line, 1, {}, t, held);
    EXPECT_EQ(line.size(), 1u);
    (void)turns.end_holds(t + hold);
    turns.tell_waiting(line, 1, {}, t + hold, held);
    EXPECT_TRUE(line.empty());
    std::vector<int> ended;
    // 1001's told client comes while the instance is held for 1002's.
    EXPECT_EQ(turns.open(1001, 7, 11, 1, t + hold + 1ms, ended), DoorTurns::Open::park);
    EXPECT_EQ(ended, std::vector<int>{10});
    EXPECT_FALSE(turns.take_parked(1));
    // 1002's hold runs out: the instance is the waiting open's, not a newcomer's.
    (void)turns.end_holds(t + 2 * hold);
    EXPECT_EQ(turns.open(1003, 9, 30, 1, t + 2 * hold, ended), DoorTurns::Open::busy);
    const auto first = turns.take_parked(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fd, 11);
    // 1002's told client comes while no instance listens, and none comes.
    ended.clear();
    EXPECT_EQ(turns.open(1002, 8, 21, 0, t + 5ms, ended), DoorTurns::Open::park);
    EXPECT_EQ(ended, std::vector<int>{20});
    EXPECT_FALSE(turns.take_parked(0));
    EXPECT_FALSE(turns.take_expired_parked(t + 5ms + DoorTurns::parked_wait - 1ms));
    EXPECT_EQ(turns.next_end(), t + 5ms + DoorTurns::parked_wait);
    const auto expired = turns.take_expired_parked(t + 5ms + DoorTurns::parked_wait);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->fd, 21);
    EXPECT_TRUE(turns.owed(1002, 8));
    EXPECT_EQ(turns.parked(), 0u);
}

}  // namespace
