// The machine's sockets at any depth of folder, and what a failure says when
// a limit of the socket's path is still reached.

#include "machine/unix_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "vx-socket-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    // A folder inside whose path is at least `length` bytes.
    fs::path deep(std::size_t length) const {
        fs::path path = root_;
        while (path.string().size() < length) path /= std::string(40, 'd');
        fs::create_directories(path);
        return path;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

TEST(newcomer_unix_socket, ServesAndConnectsInAFolderDeeperThanASocketAddressHolds) {
    Folder folder;
    ASSERT_FALSE(folder.root().empty());
    const fs::path socket = folder.deep(300) / "kernel.sock";
    const machine::UnixSocket listener = machine::UnixSocket::listen(socket, 0600);
    ASSERT_TRUE(listener.valid()) << machine::describe_socket_failure(socket, errno);
    EXPECT_EQ(fs::status(socket).type(), fs::file_type::socket);
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const machine::UnixSocket client = machine::UnixSocket::connect(socket);
    ASSERT_TRUE(client.valid()) << machine::describe_socket_failure(socket, errno);
    const machine::UnixSocket served(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(served.valid());
    const std::array<std::byte, 3> sent{std::byte{1}, std::byte{2}, std::byte{3}};
    std::array<std::byte, 3> got{};
    ASSERT_TRUE(client.send_all(sent));
    ASSERT_TRUE(served.recv_exact(got));
    EXPECT_EQ(got, sent);
}

// Past PATH_MAX in names a file system takes.
fs::path long_path(fs::path path) {
    while (path.string().size() <= PATH_MAX) path /= std::string(200, 'p');
    return path;
}

TEST(newcomer_unix_socket, APathPastALimitFailsNamingThePathAndTheLimit) {
    Folder folder;
    ASSERT_FALSE(folder.root().empty());
    struct Case {
        const char* name;
        fs::path path;
        const char* limit;
    };
    const Case cases[] = {
        {"a socket name longer than an address leaves it", folder.root() / (std::string(90, 'n') + ".sock"),
         "at most 82"},
        {"a name in the path longer than a file system takes", folder.root() / std::string(NAME_MAX + 1, 'n') / "x.sock",
         "255 bytes"},
        {"a path longer than a path may be", long_path(folder.root()) / "x.sock", "at most 4095"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(machine::UnixSocket::listen(c.path, 0600).valid());
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_FALSE(machine::UnixSocket::connect(c.path).valid());
        ASSERT_EQ(errno, ENAMETOOLONG);
        const std::string said = machine::describe_socket_failure(c.path, errno);
        EXPECT_NE(said.find(c.path.string()), std::string::npos) << said;
        EXPECT_NE(said.find(c.limit), std::string::npos) << said;
    }
}

}  // namespace

// A frame sent as head and body arrives as the one stream, whole even when
// it is larger than the socket takes at once; an answer is awaited whether
// it comes within the short look or long after it.
TEST(UnixSocketFrames, HeadAndBodyArriveWholeAndAnAnswerIsAwaitedAtAnyDelay) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const machine::UnixSocket a(pair[0]), b(pair[1]);
    const std::vector<std::byte> head(24, std::byte{7});
    for (const std::size_t body_size : {std::size_t(0), std::size_t(100), std::size_t(4 << 20)}) {
        std::vector<std::byte> body(body_size);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::byte(i * 31);
        std::vector<std::byte> got(head.size() + body.size());
        std::thread reader([&] { EXPECT_TRUE(b.await_answer() && b.recv_exact(got)); });
        ASSERT_TRUE(a.send_all(head, body)) << body_size;
        reader.join();
        EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin())) << body_size;
        EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + head.size())) << body_size;
    }
    std::byte one{};
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(a.send_all(std::span(&one, 1)));
    });
    EXPECT_TRUE(b.await_answer());
    late.join();
    EXPECT_FALSE(machine::UnixSocket().await_answer());
}

// What has come is read at once, up to the room given; the wait for what
// comes next outlasts a receive time-out (which bounds a message under way,
// not the wait between messages); the end of the stream reads 0.
TEST(UnixSocketFrames, AwaitSomeReadsWhatCameAndWaitsPastAReceiveTimeOut) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const machine::UnixSocket a(pair[0]), b(pair[1]);
    const timeval patience{0, 50'000};
    ASSERT_EQ(::setsockopt(b.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    const std::array<std::byte, 10> sent{std::byte{1}, std::byte{2}, std::byte{3}};
    ASSERT_TRUE(a.send_all(sent));
    std::array<std::byte, 4> room{};
    EXPECT_EQ(b.await_some(room), 4);
    EXPECT_EQ(room[2], std::byte{3});
    std::array<std::byte, 64> rest{};
    EXPECT_EQ(b.await_some(rest), 6);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(a.send_all(std::span(sent).first(1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::shutdown(a.fd(), SHUT_WR);
    });
    EXPECT_EQ(b.await_some(rest), 1) << "not cut short by the time-out";
    EXPECT_EQ(b.await_some(rest), 0);
    late.join();
    EXPECT_EQ(machine::UnixSocket().await_some(rest), -1);
}

// A deadline bounds a whole message however its bytes trickle, and a send
// time-out bounds a whole send to a peer that takes a little now and then,
// not each call: neither peer holds the other past its bound.
TEST(UnixSocketFrames, ABoundHoldsForTheWholeMessageHoweverItTrickles) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const machine::UnixSocket a(pair[0]), b(pair[1]);

    std::thread dripping([&] {
        const std::byte one{1};
        for (int i = 0; i < 12; ++i, std::this_thread::sleep_for(100ms))
            if (!a.send_all(std::span(&one, 1))) return;
    });
    std::array<std::byte, 12> wanted{};
    auto begun = Clock::now();
    EXPECT_FALSE(b.recv_exact(wanted, begun + 350ms));
    auto took = Clock::now() - begun;
    EXPECT_GE(took, 340ms);
    EXPECT_LT(took, 900ms);
    dripping.join();
    EXPECT_EQ(b.receive_deadline(begun), machine::UnixSocket::no_deadline) << "no time-out set";

    const timeval patience{0, 300'000};
    ASSERT_EQ(::setsockopt(a.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience), 0);
    std::atomic<bool> done{false};
    std::thread sipping([&] {
        std::vector<std::byte> sip(64 << 10);
        while (!done) {
            std::this_thread::sleep_for(100ms);
            (void)!::recv(b.fd(), sip.data(), sip.size(), MSG_DONTWAIT);
        }
    });
    const std::vector<std::byte> body(8 << 20);
    begun = Clock::now();
    EXPECT_FALSE(a.send_all(body));
    took = Clock::now() - begun;
    done = true;
    sipping.join();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 900ms) << "each call bounded, not the send";
}
