// The door's waiting line: users told in the order their rank and their
// first's arrival give, each user's own clients in the order they came, a
// user over its bound refused alone, and probes leaving by their connection
// or their deadline from anywhere in a line.

#include "../src/pipe_waiting_line.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using win32::WaitingLine;
using namespace std::chrono_literals;

const auto t0 = WaitingLine::Clock::time_point{} + 1h;

std::vector<int> told_in_order(WaitingLine& line, std::map<std::uint32_t, std::size_t> has) {
    std::vector<int> order;
    const WaitingLine::Rank rank = [&has](std::uint32_t uid) { return WaitingLine::UserRank{false, false, has[uid]}; };
    while (const auto probe = line.take_first(rank)) {
        order.push_back(probe->fd);
        ++has[probe->uid];
    }
    return order;
}

TEST(PipeWaitingLine, fairness_TheUserWithFewestIsToldFirstAndEachLineKeepsItsOrder) {
    WaitingLine line(3);
    // fd: uid — a crowd of user 1 came first, user 2 and 3 after it.
    const std::vector<std::pair<int, std::uint32_t>> came = {{10, 1}, {11, 1}, {12, 1}, {20, 2}, {21, 2}, {30, 3}};
    for (const auto& [fd, uid] : came) ASSERT_TRUE(line.join({fd, t0 + 1s, uid}));
    EXPECT_FALSE(line.join({13, t0 + 1s, 1}));  // user 1 at its bound
    EXPECT_TRUE(line.join({31, t0 + 1s, 3}));   // no other user is refused
    EXPECT_EQ(line.size(), 7u);
    // User 1 already has two connections, 2 and 3 none: ties go to the
    // earlier first, each user's own in the order they came.
    EXPECT_EQ(told_in_order(line, {{1, 2}}), (std::vector<int>{20, 30, 21, 31, 10, 11, 12}));
    EXPECT_TRUE(line.empty());
}

TEST(PipeWaitingLine, fairness_AUserToldLastStaysLastWhateverItHas) {
    WaitingLine line(4);
    ASSERT_TRUE(line.join({10, t0 + 1s, 1}));
    ASSERT_TRUE(line.join({20, t0 + 1s, 2}));
    const WaitingLine::Rank rank = [](std::uint32_t uid) {
        return WaitingLine::UserRank{false, uid == 1, std::size_t(uid == 2 ? 9 : 0)};
    };
    EXPECT_EQ(line.take_first(rank)->fd, 20);
    EXPECT_EQ(line.take_first(rank)->fd, 10);
    EXPECT_FALSE(line.take_first(rank));
}

TEST(PipeWaitingLine, ProbesLeaveByConnectionOrDeadlineFromAnywhereInTheLine) {
    WaitingLine line(4);
    ASSERT_TRUE(line.join({10, t0 + 3s, 1}));
    ASSERT_TRUE(line.join({11, t0 + 1s, 1}));  // waits less than the one before it
    ASSERT_TRUE(line.join({12, t0 + 2s, 1}));
    EXPECT_EQ(line.next_deadline(), t0 + 1s);
    EXPECT_FALSE(line.take_expired(t0));
    const auto expired = line.take_expired(t0 + 1s);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->fd, 11);
    EXPECT_FALSE(line.take_expired(t0 + 1s));
    // The middle one's client went away; an unknown connection is nothing.
    ASSERT_TRUE(line.join({13, t0 + 5s, 1}));
    EXPECT_EQ(line.leave(12)->uid, 1u);
    EXPECT_FALSE(line.leave(12));
    EXPECT_EQ(line.next_deadline(), t0 + 3s);
    // The user's room comes back as its probes leave.
    ASSERT_TRUE(line.join({14, t0 + 5s, 1}));
    ASSERT_TRUE(line.join({15, t0 + 5s, 1}));
    EXPECT_FALSE(line.join({16, t0 + 5s, 1}));
    EXPECT_EQ(told_in_order(line, {}), (std::vector<int>{10, 13, 14, 15}));
    EXPECT_EQ(line.next_deadline(), WaitingLine::Clock::time_point::max());
}

// An owed probe comes first in its own user's line; users ranked alike stay
// in the order their first came, whoever is owed.
TEST(PipeWaitingLine, door_AnOwedProbeGoesFirstInItsOwnUsersLineOnly) {
    WaitingLine line(4);
    ASSERT_TRUE(line.join({10, t0 + 1s, 1}));
    ASSERT_TRUE(line.join({20, t0 + 1s, 2}));
    ASSERT_TRUE(line.join({21, t0 + 1s, 2, 0, true}));
    ASSERT_TRUE(line.join({11, t0 + 1s, 1}));
    ASSERT_TRUE(line.join({30, t0 + 1s, 3, 0, true}));  // alone in its line: after those before it
    const WaitingLine::Rank alike = [](std::uint32_t) { return WaitingLine::UserRank{false, 0, 0}; };
    std::vector<int> order;
    while (const auto probe = line.take_first(alike)) order.push_back(probe->fd);
    EXPECT_EQ(order, (std::vector<int>{10, 21, 20, 11, 30}));
}

}  // namespace
