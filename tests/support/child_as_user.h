#pragma once
// Another user's process for tests that run as root (as CI does): a body run
// in a forked child that dropped to that user and group, its text returned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Runs `body` in a child that became `uid`/`gid` with no supplementary
// groups; returns what it returned, or "could not become the user" /
// "pipe failed" when the child could not be set up. A user other than root
// finds the checkout (source and build trees) closed, as in a folder of
// mode 0700: what it must reach, the test puts where it can enter.
std::string in_child_as(std::uint32_t uid, std::uint32_t gid,
                        const std::function<std::string()>& body);

// The same child, started now and read later: a test that runs several users
// at once forks them all from its own thread and then reads them. A child
// forked while another thread of this process is inside the allocator can
// find the allocator's lock held for good (the sanitizers' allocator takes no
// care of fork), so no child is forked from a helper thread while others run,
// and the fork waits (a bounded time) until the process's other threads,
// such as a server's under test, sleep in the kernel.
// A fork that finds no such moment is not made: result() says so.
// `result()` waits for the child's text as long as the child goes on: one
// that has told no progress (report_progress) for `quiet` is ended, and the
// text says so; a child not read is ended when the object goes.
class ChildAs {
public:
    ChildAs(std::uint32_t uid, std::uint32_t gid, const std::function<std::string()>& body,
            std::chrono::milliseconds quiet = std::chrono::minutes(1));
    ChildAs(const ChildAs&) = delete;
    ChildAs& operator=(const ChildAs&) = delete;
    ~ChildAs();

    // True once the child's text can be read without waiting.
    bool finished() const;
    std::string result();

private:
    int pid_ = -1;
    int from_child_ = -1;
    int progress_ = -1;  // a byte for each step the child tells of
    std::chrono::milliseconds quiet_;
    std::string failure_;
};

// In a ChildAs child: tells the parent waiting in result() that the child
// goes on (a request answered, say), so a slow machine's honest work is not
// taken for a child that waits for good. Elsewhere it does nothing. Only a
// system call: any thread of the child may call it.
void report_progress();

// `count` connections to the Unix stream socket at `path` made by a child
// that became `uid`/`gid` (which finds the checkout closed, as above),
// handed back: to their server they are that user's. Fewer when a connect
// failed. The caller closes them. The child makes only system calls, so
// this may be called while other threads of the test run (a server's under
// test among them).
std::vector<int> connections_as(std::uint32_t uid, std::uint32_t gid,
                                const std::filesystem::path& path, std::size_t count);

}  // namespace test_support
