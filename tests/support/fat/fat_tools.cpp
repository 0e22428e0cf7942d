// Running mkfs.fat, fsck.fat and mtype for tests.

#include "fat_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace test_support {
namespace {

// Builds shell command lines for the FAT tools, runs them through popen and hands back their
// output and success. Formatting works on the image in place, the check runs on a temporary copy
// of one partition, and the mtools commands reach a file system by its offset in the image.
// Callers give positions in 512-byte sectors, which are converted to the unit each tool expects.
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A tool ended by a signal gives -1, as a failed popen does; a missing tool gives the shell's
    // own non-zero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep spaces and other shell characters literal, so the path itself must not
// contain a single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

bool format_fat(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count,
                const FatFormat& f, std::string* log) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", f.volume_id);
    // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks, hence the halving:
    // 32768 sectors become 16384 blocks.
    const std::string command = "/usr/sbin/mkfs.fat -F " + std::to_string(f.bits) + " -s " +
                                std::to_string(f.sectors_per_cluster) + " -n '" + f.label +
                                "' -i " + id + " --offset " + std::to_string(first) + " " +
                                quoted(image) + " " + std::to_string(count / 2);
    std::string output;
    const int status = run(command, output);
    if (log) *log = command + "\n" + output;
    return status == 0;
}

FsckResult fsck_fat(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count) {
    FsckResult result;
    // The process id keeps test programs running side by side apart; calls within one process
    // reuse the same name and must not overlap.
    const auto copy = std::filesystem::temp_directory_path() /
                      ("vx-fsck-" + std::to_string(::getpid()) + ".img");
    {
        std::ifstream in(image, std::ios::binary);
        // The enclosing block closes this stream, which flushes the copy before fsck.fat opens it.
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        in.seekg(static_cast<std::streamoff>(first * 512));
        std::vector<char> chunk(1 << 20);
        // If the image ends early, the bytes read so far are still written, and the failed stream
        // then ends the loop with a shorter copy.
        for (std::uint64_t left = count * 512; left && in;) {
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
            in.read(chunk.data(), n);
            out.write(chunk.data(), in.gcount());
            left -= static_cast<std::uint64_t>(in.gcount());
        }
    }
    result.status = run("/usr/sbin/fsck.fat -n " + quoted(copy), result.output);
    std::filesystem::remove(copy);
    return result;
}

namespace {

// An mtools command on the file system at `first_sector` of `image`.
std::string mtools(const std::string& tool, const std::filesystem::path& image,
                   std::uint64_t first_sector, const std::string& tail, bool& ok) {
    std::string output;
    // The number after @@ is a byte offset: sector 2048 becomes 1048576.
    const std::string command = "MTOOLS_SKIP_CHECK=1 " + tool + " -i " + quoted(image) + "@@" +
                                std::to_string(first_sector * 512) + " " + tail;
    // Standard error is not merged in, unlike in run, so the output holds the file's bytes without
    // any messages.
    FILE* pipe = ::popen(command.c_str(), "r");
    ok = false;
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

}  // namespace

std::string mtype(const std::filesystem::path& image, std::uint64_t first_sector,
                  const std::string& dos_path, bool& ok) {
    return mtools("mtype", image, first_sector, "'" + dos_path + "'", ok);
}

std::string minfo(const std::filesystem::path& image, std::uint64_t first_sector, bool& ok) {
    // The bare "::" stands for the image named with -i.
    return mtools("minfo", image, first_sector, "::", ok);
}

}  // namespace test_support
