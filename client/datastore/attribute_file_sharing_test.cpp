// Sharing of ATTRIBS.DAT: a writable opener keeps out every other opener, in
// this process and in another; readers share; a blocked opener looks again
// after pauses growing from 1 to 8 ms for ten seconds of the platform clock
// before giving up.

#include "datastore/attribute_file.h"
#include "datastore/datastore_test_store.h"

#include "vxlx/datastore_errors.h"
#include "win32/clock_test_hooks.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

using namespace datastore_test;

// A fake clock that remembers every sleep and can act on the nth one.
class RecordingClock : public win32::FakeClock {
public:
    void sleep(DWORD ms) override {
        sleeps.push_back(ms);
        if (on_sleep) on_sleep(sleeps.size());
        FakeClock::sleep(ms);
    }

    std::vector<DWORD> sleeps;
    std::function<void(std::size_t)> on_sleep;
};

// The pauses of an opener kept out for the whole wait: 1, 2, 4, then 8 ms
// until ten seconds have passed.
std::vector<DWORD> pauses_of_the_whole_wait() {
    std::vector<DWORD> pauses;
    DWORD waited = 0;
    for (DWORD pause = 1; waited < 10000; pause = std::min<DWORD>(pause * 2, 8)) {
        pauses.push_back(pause);
        waited += pause;
    }
    return pauses;
}

class AttributeSharingTest : public ::testing::Test {
protected:
    AttributeSharingTest() { write_bytes(machine_.path("ATTRIBS.DAT"), attribs_image({})); }

    std::u16string wide() const { return machine_.wide("ATTRIBS.DAT"); }

    // The code a child process's open ended with (0 for success).
    std::uint32_t open_in_child(bool read_only) {
        const pid_t child = fork();
        if (child == 0) {
            win32::FakeClock clock;
            win32::ScopedClock use(clock);
            VXLX_attribute_file file;
            const std::uint32_t code = code_of([&] { file.open(wide().c_str(), read_only); });
            _exit(code == 0 ? 0 : code == VXDS_E_ATTR_FILE_OPEN ? 1 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status)) return 0xFFFFFFFF;
        const int exit_code = WEXITSTATUS(status);
        return exit_code == 0 ? 0 : exit_code == 1 ? VXDS_E_ATTR_FILE_OPEN : 0xFFFFFFFE;
    }

    TempMachine machine_;
    RecordingClock clock_;
    win32::ScopedClock use_clock_{clock_};
};

TEST_F(AttributeSharingTest, AWriterBlocksOthersUntilTheWindowEnds) {
    VXLX_attribute_file writer;
    writer.open(wide().c_str(), false);
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "reader" : "writer");
        clock_.sleeps.clear();
        VXLX_attribute_file other;
        EXPECT_EQ(code_of([&] { other.open(wide().c_str(), read_only); }), VXDS_E_ATTR_FILE_OPEN);
        EXPECT_EQ(clock_.sleeps, pauses_of_the_whole_wait());
        EXPECT_FALSE(other.is_open());
    }
}

TEST_F(AttributeSharingTest, AHolderClosingWithinTheWindowLetsTheOpenerIn) {
    auto writer = std::make_unique<VXLX_attribute_file>();
    writer->open(wide().c_str(), false);
    clock_.on_sleep = [&](std::size_t n) {
        if (n == 3) writer.reset();
    };
    VXLX_attribute_file other;
    EXPECT_EQ(code_of([&] { other.open(wide().c_str(), false); }), 0u);
    EXPECT_EQ(clock_.sleeps, (std::vector<DWORD>{1, 2, 4}));
}

TEST_F(AttributeSharingTest, ReadersShare) {
    VXLX_attribute_file first, second;
    first.open(wide().c_str(), true);
    EXPECT_EQ(code_of([&] { second.open(wide().c_str(), true); }), 0u);
    EXPECT_TRUE(clock_.sleeps.empty());
    VXLX_attribute_file writer;
    EXPECT_EQ(code_of([&] { writer.open(wide().c_str(), false); }), VXDS_E_ATTR_FILE_OPEN);
}

TEST_F(AttributeSharingTest, AnotherProcessIsKeptOutByAWriter) {
    {
        VXLX_attribute_file writer;
        writer.open(wide().c_str(), false);
        EXPECT_EQ(open_in_child(true), VXDS_E_ATTR_FILE_OPEN);
        EXPECT_EQ(open_in_child(false), VXDS_E_ATTR_FILE_OPEN);
    }
    VXLX_attribute_file reader;
    reader.open(wide().c_str(), true);
    EXPECT_EQ(open_in_child(true), 0u);
    EXPECT_EQ(open_in_child(false), VXDS_E_ATTR_FILE_OPEN);
}

}  // namespace
