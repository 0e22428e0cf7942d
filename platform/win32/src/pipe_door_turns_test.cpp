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
};

class DoorModel {
public:
    explicit DoorModel(std::vector<User> users)
        : users_(std::move(users)), outcomes_(users_.size()), answered_at_(users_.size(), t0), told_count_(users_.size()) {
        for (std::size_t u = 0; u < users_.size(); ++u)
            for (unsigned i = 0; i < users_[u].clients; ++i) {
                clients_.push_back({u});
                start_call(clients_.size() - 1, t0);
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
        }
        for (std::size_t u = 0; u < users_.size(); ++u)
            outcomes_[u].longest_gap = std::max(outcomes_[u].longest_gap, now_ - answered_at_[u]);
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
        if (line_.empty() && listening_ && turns_.held() == 0) return told(c, -1);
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
        const std::uint32_t uid = users_[client.user].uid;
        if (listening_ && turns_.held_for_others(uid) == 0) {
            listening_ = false;
            remade_at_ = now_ + remade_in;
            (void)turns_.opened(uid, now_);
            drop_told(client);
            ++has_[uid];
            return serve(c);
        }
        drop_told(client);
        if (now_ >= client.call_deadline) return lose(c);
        wait(c);
    }
    void serve(std::size_t c) {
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
        const DoorTurns::Tell tell = [this](const WaitingLine::Probe& p, bool held) {
            told(waiting_.extract(p.fd).mapped(), held ? p.fd : -1);
            return true;
        };
        turns_.hand_over(line_, now_, tell);
        if (listening_ && turns_.held() == 0) turns_.tell_waiting(line_, 1, has_, now_, tell);
    }

    std::vector<User> users_;
    std::vector<Outcome> outcomes_;
    std::vector<Client> clients_;
    std::priority_queue<Step> due_;
    std::vector<std::pair<Clock::time_point, std::size_t>> serving_;
    std::unordered_map<int, std::size_t> waiting_;  // probe connection: client
    std::map<std::uint32_t, std::size_t> has_;
    std::vector<Clock::time_point> answered_at_;  // by user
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

// A told client that comes late or not at all rests its user for a while,
// then the user holds again: a prompt one costs nothing, a late one the time
// the instance waited for it, and one that never came two seconds for a
// user that does not use the pipe (in proportion for one that opened a
// moment ago). The system's own callers rest in place.
TEST(PipeDoor, door_AToldClientThatComesLateOrNotAtAllRestsItsUserForAWhile) {
    enum class Then { opens, goes_on, nothing };
    struct Case {
        const char* name;
        std::uint32_t uid;
        bool opened_before;  // the user opened an instance a moment before it was told
        Then then;
        ms at;          // when the told client opens or goes on
        ms rests_till;  // the user rests from then until
    };
    const ms hold = DoorTurns::hold_for_told, awaited = DoorTurns::awaited_after_hold;
    const Case cases[] = {
        {"opens at once", 1001, false, Then::opens, 5ms, 5ms},
        {"opens 150 ms late", 1001, false, Then::opens, 150ms, 300ms},
        {"opens past its hold", 1001, false, Then::opens, 400ms, 400ms + hold},
        {"goes on without opening", 1001, false, Then::goes_on, 5ms, 2005ms},
        {"goes on without opening, having opened before", 1001, true, Then::goes_on, 50ms, 100ms},
        {"never heard of again", 1001, false, Then::nothing, hold + awaited, hold + awaited + 2s},
        {"root goes on without opening", root, false, Then::goes_on, 5ms, 2005ms},
        {"root opens 150 ms late", root, false, Then::opens, 150ms, 300ms},
    };
    const auto t = Clock::time_point{} + 1h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorTurns turns([](std::uint32_t uid) { return uid == root; });
        if (c.opened_before) (void)turns.opened(c.uid, t - 1ms);
        WaitingLine line(8);
        ASSERT_TRUE(line.join({10, t + 10s, c.uid}));
        turns.tell_waiting(line, 1, {}, t, [](const WaitingLine::Probe&, bool held) { return held; });
        ASSERT_EQ(turns.held(), 1u);
        // Past its hold the client is awaited, its user resting meanwhile.
        for (auto now = t + 1ms; now < t + c.at; now += 50ms) {
            EXPECT_EQ(turns.end_holds(now), std::vector<int>{});
            EXPECT_EQ(turns.held(), now < t + hold ? 1u : 0u);
            EXPECT_EQ(turns.resting(c.uid, now), now >= t + hold && !c.opened_before);
        }
        const auto at = t + c.at;
        if (c.then == Then::opens) EXPECT_EQ(turns.opened(c.uid, at), std::vector<int>{10});
        else EXPECT_EQ(turns.end_holds(at, c.then == Then::goes_on ? 10 : -1), std::vector<int>{10});
        EXPECT_EQ(turns.held(), 0u);
        const auto till = t + c.rests_till;
        if (till > at) {
            EXPECT_TRUE(turns.resting(c.uid, till - 1ms));
            EXPECT_EQ(std::get<1>(turns.rank(c.uid, 0, till - 1ms)), c.uid != root);
        }
        (void)turns.end_holds(till);
        EXPECT_FALSE(turns.resting(c.uid, till));
    }
}

}  // namespace
