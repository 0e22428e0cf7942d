// The machine's sockets at any depth of folder, and what a failure says when
// a limit of the socket's path is still reached.

#include "machine/unix_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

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
