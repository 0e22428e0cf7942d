// The progress estimator over an injected tick: the moving window of 200
// chunks, the percent and seconds-left arithmetic, what it ignores, and the
// guards for an empty list and a window of zero-sector notices.

#include "disk/crypt_progress_estimator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

DWORD now_ms = 0;
DWORD fake_tick() { return now_ms; }

// The packed record unpacked, so that its fields can be compared by reference.
struct Progress {
    DWORD disk, encrypt, percent, seconds_left;
    char drive_letter;
};

struct RecordingNext : VXLX_progress_sink {
    std::vector<Progress> seen;
    DWORD answer = 0;
    DWORD notify(DWORD message, const void* data, DWORD size) override {
        EXPECT_EQ(message, VXLX_MSG_CRYPT_PROGRESS);
        EXPECT_EQ(size, sizeof(VXLX_crypt_progress));
        VXLX_crypt_progress p;
        std::memcpy(&p, data, sizeof p);
        seen.push_back({p.disk, p.encrypt, p.percent, p.seconds_left, char(p.drive_letter)});
        return answer;
    }
};

class Estimator : public ::testing::Test {
protected:
    Estimator() {
        now_ms = 5000;
        state.next = &next;
        state.item = &item;
        state.total = 1000;
        state.last_tick = now_ms;
    }
    // One chunk that took `ms` milliseconds.
    DWORD chunk(DWORD sectors, DWORD ms, DWORD size = sizeof(VXLX_crypt_chunk),
                DWORD message = VXLX_MSG_CRYPT_CHUNK) {
        now_ms += ms;
        VXLX_crypt_chunk c{};
        c.chunk_sectors = sectors;
        return estimator.notify(message, &c, size);
    }
    const Progress& last() const { return next.seen.back(); }

    RecordingNext next;
    VXLX_crypt_work_item item{'D', 3, 1, 63, 1000};
    VXLX_crypt_progress_state state;
    VXLX_crypt_progress_estimator estimator{state, fake_tick};
};

TEST_F(Estimator, ReportsPercentAndSecondsLeftForTheCurrentItem) {
    EXPECT_EQ(chunk(100, 2000), 0u);  // 20 ms per sector, 900 left
    ASSERT_EQ(next.seen.size(), 1u);
    EXPECT_EQ(last().disk, 3u);
    EXPECT_EQ(last().drive_letter, 'D');
    EXPECT_EQ(last().encrypt, 1u);
    EXPECT_EQ(last().percent, 10u);
    EXPECT_EQ(last().seconds_left, 18u);
    chunk(150, 500);  // 2500 ms over 250 sectors: 10 ms per sector, 750 left
    EXPECT_EQ(last().percent, 25u);
    EXPECT_EQ(last().seconds_left, 7u);
    EXPECT_EQ(state.done, 250u);
    EXPECT_EQ(state.last_tick, now_ms);
}

TEST_F(Estimator, OnlyTheLast200ChunksCount) {
    state.total = 1'000'000;
    chunk(1, 100'000);  // one very slow chunk
    for (int i = 0; i < 199; ++i) chunk(1, 0);
    EXPECT_GT(last().seconds_left, 0u);
    chunk(1, 0);  // the slow one drops out of the window
    EXPECT_EQ(last().seconds_left, 0u);
    EXPECT_EQ(state.sector_samples[199], 1u);
    EXPECT_EQ(state.time_samples[199], 0u);
}

TEST_F(Estimator, IgnoresOtherMessagesAndSizes) {
    struct Case { const char* name; DWORD message, size; };
    const Case cases[] = {{"short chunk", VXLX_MSG_CRYPT_CHUNK, 35},
                          {"long chunk", VXLX_MSG_CRYPT_CHUNK, 37},
                          {"progress message", VXLX_MSG_CRYPT_PROGRESS, 36}};
    next.answer = 0xE0000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunk(10, 10, c.size, c.message), 0u);
    }
    EXPECT_TRUE(next.seen.empty());
    EXPECT_EQ(state.done, 0u);
    EXPECT_EQ(estimator.notify(VXLX_MSG_CRYPT_CHUNK, nullptr, 36), 0u);
}

TEST_F(Estimator, PassesTheNextSinksAnswerBack) {
    next.answer = 0xE0000000;
    EXPECT_EQ(chunk(10, 10), 0xE0000000u);
}

TEST_F(Estimator, EmptyListsAndSectorlessWindowsDoNotDivideByZero) {
    chunk(0, 300);  // a busy notice: time passes, no sectors
    EXPECT_EQ(last().percent, 0u);
    EXPECT_EQ(last().seconds_left, 0u);

    state.total = 0;
    chunk(0, 300);
    EXPECT_EQ(last().percent, 100u);
    EXPECT_EQ(last().seconds_left, 0u);
}

TEST_F(Estimator, CountsPastTheTotalAsDone) {
    state.total = 100;
    chunk(150, 1000);
    EXPECT_EQ(last().percent, 100u);
    EXPECT_EQ(last().seconds_left, 0u);
}

TEST_F(Estimator, TickWrapStillGivesTheElapsedTime) {
    now_ms = 0xFFFFFF00u;
    state.last_tick = now_ms;
    chunk(100, 0x200);  // wraps past zero
    EXPECT_EQ(state.time_samples[0], 0x200u);
}

}  // namespace
