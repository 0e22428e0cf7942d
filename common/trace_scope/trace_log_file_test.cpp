// The held trace log: every line is in the file when append returns, a log
// deleted or rotated while held gets the next line a name look later in a
// new file (made with the log's descriptor), lines of several threads stay
// whole, and a log with a size limit is rotated to one earlier file at it.

#include "util/trace_log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_machine.h"
#include "win32/file_syscalls_test_hooks.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void append(VXLX_trace_log_file& log, const std::string& line) {
    log.append(line.data(), line.size());
}

TEST(TraceLogFile, TheNextLineFollowsTheLogsPath) {
    struct Case {
        const char* name;
        void (*between)(const fs::path& log);
        const char* at_path;     // after the second line
        const char* moved_away;  // in log.1, or null when there is none
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, "one\ntwo\n", nullptr},
        {"deleted", [](const fs::path& log) { fs::remove(log); }, "two\n", nullptr},
        {"rotated", [](const fs::path& log) { fs::rename(log, fs::path(log) += ".1"); },
         "two\n", "one\n"},
        {"rotated, a new log made in its place",
         [](const fs::path& log) {
             fs::rename(log, fs::path(log) += ".1");
             std::ofstream(log) << "new\n";
         },
         "new\ntwo\n", "one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempMachine m;
        const fs::path path = m.path("trace.log");
        VXLX_trace_log_file log(m.wide("trace.log"));
        append(log, "one\n");
        EXPECT_EQ(contents(path), "one\n") << "on the file when append returned";
        c.between(path);
        std::this_thread::sleep_for(VXLX_trace_log_file::name_look);
        append(log, "two\n");
        EXPECT_EQ(contents(path), c.at_path);
        if (c.moved_away) {
            EXPECT_EQ(contents(fs::path(path) += ".1"), c.moved_away);
        }
    }
}

// Lines a full disk refused are written, in order, at the first line that
// finds room, even when the log itself could not be made; past the wait's
// room they are counted, and the count stands where they were.
TEST(TraceLogFile, faults_LinesAFullDiskRefusedAreWrittenWhenThereIsRoomOrCounted) {
    TempMachine m;
    const fs::path path = m.path("trace.log");
    const auto full = [](win32::FileFault kind) {
        return std::make_unique<win32::FailNthCall>(kind, 1, ENOSPC, win32::FaultPersistence::from_then_on);
    };
    const std::string long_line = std::string(VXLX_trace_log_file::held_cap - 8, 'x') + "\n";
    {
        VXLX_trace_log_file log(m.wide("trace.log"));
        append(log, "one\n");
        auto no_room = full(win32::FileFault::write);
        append(log, "two\n");
        append(log, "thr");  // a line written in parts
        append(log, "ee\n");
        EXPECT_EQ(contents(path), "one\n");
        no_room.reset();
        append(log, "four\n");
        EXPECT_EQ(contents(path), "one\ntwo\nthree\nfour\n");

        fs::remove(path);
        std::this_thread::sleep_for(VXLX_trace_log_file::name_look);
        no_room = full(win32::FileFault::create);
        append(log, "five\n");
        EXPECT_FALSE(fs::exists(path));
        no_room.reset();
        append(log, "six\n");
        EXPECT_EQ(contents(path), "five\nsix\n");

        no_room = full(win32::FileFault::write);
        append(log, long_line);
        append(log, "lost one\nlost two\n");
        append(log, "lost three\n");
        no_room.reset();
        append(log, "seven\n");
    }
    const std::string text = contents(path), before = "five\nsix\n" + long_line;
    EXPECT_TRUE(text.starts_with(before));
    EXPECT_EQ(text.substr(std::min(text.size(), before.size())), "[3 lines lost: the disk was full]\nseven\n");
}

// A log made with a descriptor is made with it again after a deletion.
TEST(TraceLogFile, ALogMadeAgainKeepsItsDescriptor) {
    TempMachine m;
    const fs::path path = m.path("trace.log");
    VXLX_trace_log_file log(m.wide("trace.log"), u"D:(A;;GA;;;SY)(A;;GA;;;BA)");
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    append(log, "one\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_only);
    fs::remove(path);
    std::this_thread::sleep_for(VXLX_trace_log_file::name_look);
    append(log, "two\n");
    EXPECT_EQ(contents(path), "two\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_only);
}

// However many lines come, the log and its one earlier file stay within
// twice the limit, every line whole in one of them, the newest kept; a log
// already past the limit when opened is rotated at the first line.
TEST(TraceLogFile, fairness_ALimitedLogIsRotatedToOneEarlierFile) {
    TempMachine m;
    const fs::path path = m.path("trace.log"), earlier = m.path("trace.log.1");
    std::ofstream(path) << std::string(150, 'x') << "\n";  // an earlier run's, past the limit
    std::ofstream(earlier) << "the run before\n";
    {
        VXLX_trace_log_file log(m.wide("trace.log"), nullptr, 100);
        append(log, "first\n");
        EXPECT_EQ(contents(path), "first\n");
        EXPECT_EQ(contents(earlier).size(), 151u) << "the full log replaced the earlier one";
        for (int i = 0; i < 1000; ++i) append(log, "line " + std::to_string(i) + "\n");
    }
    const std::string now = contents(path), before = contents(earlier);
    EXPECT_LE(now.size(), 100u);
    EXPECT_LE(before.size(), 100u);
    // The newest lines, whole and in order, ending with the last.
    std::istringstream lines(before + now);
    int expected = -1;
    for (std::string line; std::getline(lines, line);) {
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &n), 1) << line;
        if (expected >= 0) {
            EXPECT_EQ(n, expected) << before << now;
        }
        expected = n + 1;
    }
    EXPECT_EQ(expected, 1000);
}

TEST(TraceLogFile, LinesOfManyThreadsStayWhole) {
    TempMachine m;
    constexpr int threads = 8, lines = 200;
    {
        VXLX_trace_log_file log(m.wide("trace.log"));
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&log, t] {
                const std::string line = "thread " + std::to_string(t) + " line\n";
                for (int i = 0; i < lines; ++i) append(log, line);
            });
        for (auto& w : writers) w.join();
    }
    std::istringstream text(contents(m.path("trace.log")));
    std::vector<int> seen(threads);
    int count = 0;
    for (std::string line; std::getline(text, line); ++count) {
        int t = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line", &t), 1) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ++seen[t];
    }
    EXPECT_EQ(count, threads * lines);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t], lines) << "thread " << t;
}

}  // namespace
