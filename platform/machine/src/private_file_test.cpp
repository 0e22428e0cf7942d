// The private copy at a kernel host's start: a writer that opens the file
// while it is copied keeps what it writes, and a copy left by a killed try
// goes at the next one whatever its pid.

#include "machine/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace machine {
namespace {

struct ScratchFolder {
    ScratchFolder() {
        char name[] = "/tmp/vx-private-XXXXXX";
        root = ::mkdtemp(name) ? name : "";
    }
    ~ScratchFolder() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

// A file of `size` bytes of data (no holes: its copy takes a while), open to others.
void write_open_file(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, '\x5a');
    for (std::size_t done = 0; done < size; done += block.size()) out << block;
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
    std::string bytes(n, '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), std::streamsize(n));
    return bytes;
}

// The writer opens the file once the copy beside it has begun, writes and
// closes: what it wrote is in the file that has the name afterwards, and
// the name is the owner's alone.
TEST(PrivateFile, paths_AWriterThatOpensDuringTheCopyKeepsWhatItWrote) {
    ScratchFolder folder;
    const std::filesystem::path file = folder.root / "disk0.img";
    write_open_file(file, 64u << 20);
    const std::filesystem::path stage = file.string() + ".private-" + std::to_string(::getpid());
    const std::string written = "written while the copy was made";
    const pid_t writer = ::fork();
    if (writer == 0) {
        struct stat st{};
        for (int look = 0; look < 200000 && ::stat(stage.c_str(), &st) != 0; ++look) ::usleep(50);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        const bool done = fd >= 0 && ::pwrite(fd, written.data(), written.size(), 0) == ssize_t(written.size());
        ::_exit(done ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    std::string why;
    const Privacy privacy = make_private(file, why);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(first_bytes(file, written.size()), written) << "the writer's bytes went to a file no name leads to";
    EXPECT_EQ(privacy, Privacy::in_place) << why;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms(077), std::filesystem::perms::none);
    EXPECT_FALSE(std::filesystem::exists(stage));
}

TEST(PrivateFile, paths_ACopyLeftByAKilledTryGoesAtTheNextWhateverItsPid) {
    ScratchFolder folder;
    const std::filesystem::path file = folder.root / "registry.db";
    write_open_file(file, 1 << 20);
    const std::vector<std::string> left = {".private-1", ".private-" + std::to_string(::getpid() + 1),
                                           ".private-" + std::to_string(::getpid())};
    for (const std::string& suffix : left) std::ofstream(file.string() + suffix) << "half a copy";
    std::ofstream(folder.root / "registry.db-wal.private-1") << "another file's";
    std::string why;
    EXPECT_EQ(make_private(file, why), Privacy::replaced) << why;
    for (const std::string& suffix : left) EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
    EXPECT_TRUE(std::filesystem::exists(folder.root / "registry.db-wal.private-1"));
}

}  // namespace
}  // namespace machine
