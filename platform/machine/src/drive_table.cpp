// run/drives: the drive letters the kernel host publishes, read by every
// process of the machine. One line per letter; the file is replaced whole.

#include "machine/drive_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "machine/run_trust.h"

namespace machine {
namespace {

// Writes and reads the drive table as text, one "letter disk partition kind state" line per drive.
// publish_drives formats entries with drive_line into a temporary file and renames it over the old
// one, so a reader opens either the old table or the new one, never a half-written one.
// published_drives reads it back through parse_drive_line and rejects the whole file on one bad
// line. current_drives prefers the published table and falls back to the configuration.
std::filesystem::path table_path(const Machine& machine) { return machine.run_dir() / "drives"; }

// Leaves out untouched when the word is neither of the two.
bool word_pair(const std::string& word, const char* yes, const char* no, bool& out) {
    if (word == yes) return out = true, true;
    if (word == no) return out = false, true;
    return false;
}

}  // namespace

DriveTable configured_drives(const MachineConfig& config) {
    DriveTable table;
    for (const auto& [letter, l] : config.letters) {
        const auto disk = config.disks.find(l.disk);
        // A letter whose disk is not configured counts as fixed; each configured letter starts as
        // present.
        table[letter] = {l.disk, l.partition, disk != config.disks.end() && disk->second.removable, true};
    }
    return table;
}

std::string drive_line(char letter, const DriveEntry& e) {
    // The longest line, "Z 4294967295 4294967295 removable present", has 41 characters, so 96
    // bytes hold it with its end.
    char text[96];
    std::snprintf(text, sizeof text, "%c %u %u %s %s", letter, e.disk, e.partition,
                  e.removable ? "removable" : "fixed", e.present ? "present" : "absent");
    return text;
}

std::optional<std::pair<char, DriveEntry>> parse_drive_line(const std::string& line) {
    std::istringstream in(line);
    std::string letter, disk, partition, kind, state, more;
    // Exactly five words: a sixth one makes the second read succeed and the line fail.
    if (!(in >> letter >> disk >> partition >> kind >> state) || (in >> more)) return std::nullopt;
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') return std::nullopt;
    DriveEntry e;
    std::uint64_t number = 0;
    // Parsed in 64 bits first, so that 4294967296 is refused here and not cut down to 0 by the
    // cast.
    if (!parse_number(disk, number) || number > 0xFFFFFFFFu) return std::nullopt;
    e.disk = static_cast<std::uint32_t>(number);
    if (!parse_number(partition, number) || number > 0xFFFFFFFFu) return std::nullopt;
    e.partition = static_cast<std::uint32_t>(number);
    if (!word_pair(kind, "removable", "fixed", e.removable) ||
        !word_pair(state, "present", "absent", e.present))
        return std::nullopt;
    return std::pair{letter[0], e};
}

std::optional<DriveTable> published_drives(const Machine& machine) {
    constexpr off_t most = 26 * 64;  // every letter, each line well under 64 bytes
    const std::filesystem::path path = table_path(machine);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string text;
    // The checks use the open descriptor, so they concern the very file that is read, even if the
    // name is replaced meanwhile.
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted_node(st, machine.root()) &&
                st.st_size <= most;
    if (read) {
        text.resize(static_cast<std::size_t>(st.st_size));
        read = ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    if (!read) return std::nullopt;
    DriveTable table;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto entry = parse_drive_line(line);
        // A letter listed twice spoils the table as a malformed line does.
        if (!entry || table.count(entry->first)) return std::nullopt;
        table.insert(*entry);
    }
    return table;
}

DriveTable current_drives() {
    const Machine* machine = current_machine();
    if (!machine) return {};
    // An empty published file is still a table, with no drives; only an unreadable or rejected one
    // leads to the configuration.
    if (auto published = published_drives(*machine)) return std::move(*published);
    return configured_drives(machine->config());
}

bool publish_drives(const Machine& machine, const DriveTable& table, std::string& error) {
    std::string text;
    for (const auto& [letter, entry] : table) text += drive_line(letter, entry) + "\n";
    const std::filesystem::path path = table_path(machine);
    // In the same folder as the table, because rename replaces a file in one step only within one
    // file system.
    const std::filesystem::path temp = path.string() + ".new";
    ::unlink(temp.c_str());  // left by a host that died while writing
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // The umask may have narrowed the mode given to open, and other users' processes must be able
    // to read the table.
    bool written = fd >= 0 && ::fchmod(fd, 0644) == 0 &&
                   ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    written = written && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!written) {
        error = path.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return written;
}

}  // namespace machine
