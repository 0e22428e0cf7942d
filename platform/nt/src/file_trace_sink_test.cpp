// The kernel host's log file on a full disk: what it refused is written
// once there is room, and what did not fit the wait is counted in its place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "nt/debug.h"
#include "win32/file_syscalls_test_hooks.h"

namespace {

std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileTraceSink, faults_LinesAFullDiskRefusedAreWrittenWhenThereIsRoomOrCounted) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vx-trace-sink-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    const auto full = [] {
        return std::make_unique<win32::FailNthCall>(win32::FileFault::write, 1, ENOSPC,
                                                    win32::FaultPersistence::from_then_on);
    };
    {
        nt::FileTraceSink sink(file);
        sink.write("one\n");
        auto no_room = full();
        sink.write("two\n");
        sink.write("thr");  // a line written in parts
        sink.write("ee\n");
        EXPECT_EQ(text_of(file), "one\n");
        no_room.reset();
        sink.write("four\n");
        EXPECT_EQ(text_of(file), "one\ntwo\nthree\nfour\n");

        // Past the wait's room: the lines are counted, and so is every line
        // after them until the count is written, where they were.
        const std::string long_line = std::string(nt::FileTraceSink::held_cap - 8, 'x') + "\n";
        no_room = full();
        sink.write(long_line);
        sink.write("lost one\nlost two\n");
        sink.write("lost three\n");
        no_room.reset();
        sink.write("five\n");
    }
    EXPECT_EQ(text_of(file), "one\ntwo\nthree\nfour\n" + std::string(nt::FileTraceSink::held_cap - 8, 'x') +
                                 "\n[3 lines lost: the disk was full]\nfive\n");
    std::filesystem::remove(file);
}

}  // namespace
