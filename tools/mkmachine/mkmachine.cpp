// Making and checking the demo machine.

#include "mkmachine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine/kernel_client.h"
#include "machine/machine.h"
#include "vxlx/base64.h"
#include "win32/crypt_provider.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace mkmachine {
namespace {

constexpr std::uint64_t sector = 512;
// The least size of disk 0, whatever the size of C:.
constexpr std::uint64_t least_boot_disk_sectors = 2097152;  // 1 GiB
constexpr std::uint64_t usb_disk_sectors = 65536;     // 32 MiB
// Partitions start 1 MiB into the disk (2048 sectors of 512 bytes), which leaves the first sector
// to the partition table.
constexpr std::uint64_t first_partition_sector = 2048;
constexpr std::uint64_t mib_sectors = 2048;
// Bytes at the start of each seeded file, 128 hex digits in the manifest. It must not exceed a
// sector, since verify compares within one.
constexpr std::size_t needle_size = 64;
// Counts the large archive too, so seed_plan makes 63 others.
constexpr std::size_t seeded_files = 64;
constexpr char seed_folder[] = "Demo Files";
// What the seeded files leave free on C: at least: the activation's file
// system (20 MiB) and the FAT's own overhead.
constexpr std::uint64_t room_left_mib = 28;
constexpr char manifest_name[] = "manifest.txt";
constexpr char installation_folder[] = "C:\\Program Files\\Vaultrix";
// Where the setup page keeps its activation choices, and where the
// installation keeps the settings every host reads alike.
constexpr WCHAR options_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";
constexpr WCHAR product_key[] = u"Software\\Vaultrix International\\Drive Encryption for LX Guardwell";

// 1 GiB, or C: and a MiB on each side of it.
std::uint64_t boot_disk_sectors(std::uint64_t c_size_mib) {
    // A C: of up to 1022 MiB fits the 1 GiB disk. One of 1024 MiB needs 2048 + 1025 * 2048 =
    // 2101248 sectors, a disk of 1026 MiB.
    return std::max(least_boot_disk_sectors, first_partition_sector + (c_size_mib + 1) * mib_sectors);
}

// What fail() throws. It does not derive from std::exception, so a caller needs a catch clause of
// its own for it, as create and verify have.
struct Failure {
    std::string what;
};

// Being noreturn, it can end a branch without a return after it; code below a failed check may
// rely on the check.
[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

// Either all `count` bytes are random or it throws, so callers need not test the result.
Bytes random_bytes(std::size_t count) {
    Bytes bytes(count);
    if (!fill_random(bytes.data(), count)) fail("the random source failed");
    return bytes;
}

// High half of the byte first, two digits each, leading zero kept: 0x0A becomes "0a". unhex
// depends on that fixed width.
std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// The reverse of hex: "0aff" gives 10 and 255. When it returns false, `out` may hold the bytes
// read so far and is not to be used.
bool unhex(const std::string& text, Bytes& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(std::uint8_t(value));
    }
    return true;
}

// One object makes one digest: any number of add() calls and then a single hex_digest(), which
// finishes the context. Pieces may be of any size, so verify can hash a file as it reads it and
// still get the value stage_files got from the whole content.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) fail("no SHA-256");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // The object owns its context; a copy would free the same one a second time.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const std::uint8_t* bytes, std::size_t count) { EVP_DigestUpdate(context_, bytes, count); }
    std::string hex_digest() {
        std::uint8_t digest[32];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return hex(digest, length);
    }

private:
    EVP_MD_CTX* context_;
};

// Runs a program without a shell; its output is kept for the error message.
void run(std::vector<std::string> argv, const std::vector<std::string>& environment = {}) {
    // The child's output and error text share this pipe, so a failure message shows both in the
    // order they were written.
    int out[2];
    if (::pipe(out) != 0) fail("no pipe");
    // execvp wants writable char pointers and a null at the end. They point into `argv`, which is
    // taken by value for this and must stay unchanged until the fork.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) fail("cannot start " + argv[0]);
    if (child == 0) {
        ::dup2(out[1], 1), ::dup2(out[1], 2);
        ::close(out[0]), ::close(out[1]);
        // Set in the child, so this process keeps its own environment. putenv keeps the pointer
        // itself, which stays valid because the string lives until execvp replaces the process.
        for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end had to be closed first, or read would wait for an end that never
    // comes. The pipe is emptied before waitpid because a child with much to say would block on a
    // full pipe while the parent waited for it.
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // 127 is what the child above exits with when execvp fails. A program killed by a signal did
    // not exit and is reported as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) fail(argv[0] + " is not installed");
        fail(argv[0] + " failed: " + output);
    }
}

// Position and length count sectors from the start of the image, not bytes.
struct Partition {
    std::uint8_t type;
    std::uint64_t first;
    std::uint64_t count;
};

// A sparse image with one active primary partition, the owner's alone: only
// the kernel host opens it, and raw sectors are for administrators (what is
// not yet encrypted would be readable from the file).
void write_disk(const fs::path& image, std::uint64_t sectors, const Partition& partition) {
    // The table's sector starts as zeros, so the three entries not filled in read as unused. The
    // disk signature lies at byte 440, the first entry at 446 and the closing mark at 510.
    std::array<std::uint8_t, sector> mbr{};
    const Bytes signature = random_bytes(4);
    std::copy(signature.begin(), signature.end(), mbr.begin() + 440);
    std::uint8_t* entry = mbr.data() + 446;
    // Marks the partition active, the one to boot from.
    entry[0] = 0x80;
    entry[1] = 0xFE, entry[2] = 0xFF, entry[3] = 0xFF;  // CHS beyond reach: LBA only
    entry[4] = partition.type;
    entry[5] = 0xFE, entry[6] = 0xFF, entry[7] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        // Both numbers go in as 32 bits, low byte first: a first sector of 2048 (0x800) is stored
        // as 00 08 00 00. They must stay below 2^32 sectors.
        entry[8 + i] = std::uint8_t(partition.first >> (8 * i));
        entry[12 + i] = std::uint8_t(partition.count >> (8 * i));
    }
    mbr[510] = 0x55, mbr[511] = 0xAA;
    // O_NOFOLLOW refuses an image name that is a link. The fchmod that follows sets the mode
    // whatever the umask took away.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, mbr.data(), mbr.size()) == ssize_t(mbr.size());
    if (fd >= 0) ::close(fd);
    if (!written) fail("cannot write " + image.string());
    // Only the first sector was written; growing the file leaves a hole that reads as zeros and
    // takes disk space as it is filled.
    fs::resize_file(image, sectors * sector);
}

// FAT32 needs at least 65525 clusters: the largest cluster up to 4 KiB that
// still gives enough.
int sectors_per_cluster(std::uint64_t count) {
    // The limit is 66000 and not 65525 because the tables take sectors from `count`. A partition
    // of 256 MiB has 524288 sectors: 8 per cluster would give 65536, too close, so it gets 4 and
    // about 131000 clusters. It stops at 1 even when that gives too few.
    int s = 8;
    while (s > 1 && count / std::uint64_t(s) < 66000) s /= 2;
    return s;
}

// Formats inside the image, so write_disk must have given it its full size before. mkfs.fat takes
// the offset in sectors but the size in blocks of 1 KiB, hence half the sector count.
void format(const fs::path& image, const Partition& p, int bits, int per_cluster, const char* label) {
    char id[16];
    // Drawn at random so that two machines' volumes do not share an identifier.
    const Bytes volume_id = random_bytes(4);
    std::snprintf(id, sizeof id, "%02X%02X%02X%02X", volume_id[0], volume_id[1], volume_id[2], volume_id[3]);
    run({"mkfs.fat", "-F", std::to_string(bits), "-s", std::to_string(per_cluster), "-n", label, "-i", id,
         "--offset", std::to_string(p.first), image.string(), std::to_string(p.count / 2)});
}

struct SeededFile {
    std::string name;  // below the seed folder
    std::uint64_t size;
};

// 64 files with long names, about 48 MiB in all, a third of it in one
// file; a small C: gets less, so that the 20 MiB the activation puts on it
// for its own file system still fit. Sizes lie off the sector grid so that
// tails are exercised too.
std::vector<SeededFile> seed_plan(std::uint64_t c_size_mib) {
    static const char* const kinds[] = {"Quarterly report", "Holiday photo", "Customer list",
                                        "Project plan draft"};
    // `c_size_mib` must not be below `room_left_mib`: the subtraction is unsigned and would wrap.
    // The 48 MiB limit applies from 76 MiB upwards; at 60 MiB the files would get 32.
    const std::uint64_t total = std::min<std::uint64_t>(48, c_size_mib - room_left_mib) << 20;
    std::vector<SeededFile> plan;
    plan.push_back({"Archive of everything (large).bin", total / 3});
    // The rest is shared by the other 63 files. With 48 MiB in all, the archive takes 16 MiB and
    // the average is 532610 bytes.
    const std::uint64_t average = (total - total / 3) / (seeded_files - 1);
    for (std::size_t i = 1; i < seeded_files; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "%s number %02zu.dat", kinds[i % 4], i);
        // Sizes climb from about half the average to one and a half times it, and the last term
        // shifts them off a regular step. With that average, file 1 gets 266305 + 8322 + 123 =
        // 274750 bytes. The number in the name keeps names apart where the kinds repeat.
        plan.push_back({name, average / 2 + average * i / seeded_files + 123 * (i % 7)});
    }
    return plan;
}

// One seeded file as recorded. The digest and size are checked against what C: returns, the needle
// against the raw sectors of the image.
struct ManifestEntry {
    std::string sha256;
    Bytes needle;
    std::uint64_t size;
    std::string path;  // Windows form, below the root of C:
};

// One line for each file. The path stands last because it holds spaces, which the three fields
// before it do not.
void write_manifest(const fs::path& file, const std::vector<ManifestEntry>& entries) {
    std::ofstream out(file, std::ios::trunc);
    out << "# sha256 needle size path\n";
    for (const ManifestEntry& e : entries)
        out << e.sha256 << ' ' << hex(e.needle.data(), e.needle.size()) << ' ' << e.size << ' ' << e.path << '\n';
    if (!out) fail("cannot write " + file.string());
}

// Stops at the first bad line instead of skipping it, since a shortened list would make verify
// check fewer files and still report success.
std::vector<ManifestEntry> read_manifest(const fs::path& file) {
    std::ifstream in(file);
    if (!in) fail("no manifest " + file.string());
    std::vector<ManifestEntry> entries;
    std::string line;
    // `number` also counts blank lines and comments, so the message gives the line as an editor
    // shows it.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ManifestEntry e;
        std::string needle;
        // The lengths are checked as well: a needle of another size could never equal the 64 bytes
        // verify compares, and plaintext would go unnoticed.
        if (!(fields >> e.sha256 >> needle >> e.size) || e.sha256.size() != 64 || !unhex(needle, e.needle) ||
            e.needle.size() != needle_size)
            fail(file.string() + ":" + std::to_string(number) + ": not a manifest line");
        // std::ws eats the blank after the size; getline then takes the rest of the line, spaces
        // included.
        std::getline(fields >> std::ws, e.path);
        if (e.path.empty()) fail(file.string() + ":" + std::to_string(number) + ": no path");
        entries.push_back(std::move(e));
    }
    return entries;
}

// Writes the seeded files into a staging folder and records them.
std::vector<ManifestEntry> stage_files(const fs::path& staging, std::uint64_t c_size_mib) {
    // Makes the staging folder and the seed folder in it with one call. The seed folder is what
    // gets copied, so its name appears below the root of C:.
    fs::create_directories(staging / seed_folder);
    std::vector<ManifestEntry> entries;
    for (const SeededFile& f : seed_plan(c_size_mib)) {
        ManifestEntry e;
        e.needle = random_bytes(needle_size);
        e.size = f.size;
        // Windows separators, although the staged file itself uses the host's: verify only puts
        // "C:\" in front of it.
        e.path = std::string(seed_folder) + "\\" + f.name;
        // Holds at least the 64 bytes the needle overwrites, as the sizes of seed_plan are far
        // larger.
        Bytes content = random_bytes(f.size);
        // The needle opens the file, so it lies at a sector start on the disk.
        std::copy(e.needle.begin(), e.needle.end(), content.begin());
        // Hashed after the needle is in place, so the digest covers the bytes that are really
        // written.
        Sha256 hash;
        hash.add(content.data(), content.size());
        e.sha256 = hash.hex_digest();
        std::ofstream out(staging / seed_folder / f.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
        if (!out) fail("cannot stage " + f.name);
        entries.push_back(std::move(e));
    }
    return entries;
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + file.string());
}

// The text of machine.ini for the layout create makes: each image has the one partition write_disk
// puts there, so both letters name partition 1.
std::string machine_ini(const fs::path& dir) {
    std::ostringstream ini;
    ini << "[machine]\nVersion = 6.0.6002\n\n";
    // For root the section is left out, and the file then says nothing about identities.
    if (::getuid() != 0) {
        // A plain user's machine: that user is LocalSystem and its group the
        // administrators.
        ini << "[identity]\nLocalSystemUids = " << ::getuid() << "\nAdminGroup = " << ::getgid() << "\n\n";
    }
    // The algorithm's path is made absolute, since `dir` may be relative to the folder vxmkmachine
    // was started in. The installation's folder appears twice, as a mapping to "install" and under
    // [boot], and make-activate reads the latter.
    ini << "[folders]\n" << installation_folder << " = install\n\n"
        << "[disk.0]\nImage = disks/disk0.img\nRemovable = no\n\n"
        << "[disk.1]\nImage = disks/usb.img\nBus = 7\nRemovable = yes\n\n"
        << "[letter.C]\nDisk = 0\nPartition = 1\n\n"
        << "[letter.E]\nDisk = 1\nPartition = 1\n\n"
        << "[boot]\nAlg = module:" << (fs::absolute(dir) / "install/VxAlgs/VXALG12.DLL").string() << "\n"
        << "Installation = " << installation_folder << "\n";
    return ini.str();
}

// The service manager runs only images with an extension: the programs at
// the top of the installation become NAME.exe, as an installer lays them out.
void name_programs_as_images(const fs::path& install) {
    // A renamed file may turn up again later in the same walk; it has an extension by then and is
    // passed over. Data files without an extension keep their names because they lack the owner's
    // execute bit.
    for (const auto& entry : fs::directory_iterator(install)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || !path.extension().empty()) continue;
        if ((entry.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
        // `path` refers into the entry, so the new name is built on a copy.
        fs::rename(path, fs::path(path).concat(".exe"));
    }
}

// Trace on in the settings file of every host of the installation: each
// program and library at its top, by its base name.
void switch_trace_on(const fs::path& install) {
    // One name starts the list whether or not a file carries it. The set folds a program and a
    // library of the same base name into one settings file.
    std::set<std::string> names = {"LXIHCRYPT"};
    for (const auto& entry : fs::directory_iterator(install)) {
        if (!entry.is_regular_file()) continue;
        std::string base = entry.path().stem().string();
        std::transform(base.begin(), base.end(), base.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        // Programs count by their .exe, so name_programs_as_images must have run first.
        if (extension == ".exe" || extension == ".dll") names.insert(base);
    }
    // Written after the walk, so the folder does not change while it is read. "vxhost.exe" would
    // get VXHOST.INI with carriage returns before the line feeds, as on Windows.
    for (const std::string& name : names) write_text(install / (name + ".INI"), "[Debug]\r\nTrace=1\r\n");
}

// Creates the key if need be. The size is in bytes and includes the closing zero: five digits take
// (5 + 1) * 2 = 12. The key is closed before the status is looked at, so a failed write leaves no
// open handle.
void set_string(const WCHAR* key_name, const WCHAR* value_name, const std::u16string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        fail("cannot create the registry key");
    const LSTATUS status = RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          DWORD((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) fail("cannot write a registry value");
}

// The settings the setup page and the installer leave: the activation
// choices (encrypt C:, recovery drive E:, US keyboard) and a default
// password of this machine's own instead of the shipped one.
void write_registry(const fs::path& dir) {
    // Opens the machine from its folder, so machine.ini must already be written.
    auto opened = machine::Machine::open(dir);
    if (!opened.machine) fail(opened.error);
    // The registry calls name no machine, so the new one is made current while they run. Whatever
    // was current before is put back on both ways out.
    auto previous = machine::install_machine(std::move(opened.machine));
    try {
        std::uint8_t options[8] = {};
        // One bit for each drive letter, A: being bit 0. C: gives 1 << 2 = 4, stored low byte
        // first, so the eight bytes are 04 00 00 00 45 00 09 04.
        const std::uint32_t mask = 1u << ('C' - 'A');
        for (int i = 0; i < 4; ++i) options[i] = std::uint8_t(mask >> (8 * i));
        options[4] = 'E', options[5] = 0;
        options[6] = 0x09, options[7] = 0x04;
        set_string(options_key, u"DOPT", Base64::encode_base_64(options, sizeof options));
        const Bytes draw = random_bytes(5);
        std::u16string digits;
        // Keeps the last decimal digit of each byte, so 237 becomes "7"; five bytes give a
        // password of five digits.
        for (const std::uint8_t b : draw) digits.push_back(char16_t(u'0' + b % 10));
        set_string(product_key, u"DefaultPassword", digits);
    } catch (...) {
        // The previous machine goes back before the error travels on to create, whose handler then
        // removes the folder.
        machine::install_machine(std::move(previous));
        throw;
    }
    machine::install_machine(std::move(previous));
}

// Reads back what write_disk stored: the bytes 00 08 00 00 become sector 2048 again. A file
// shorter than one sector fails the stream test, and an entry with a count of zero is an unused
// one.
Partition read_first_partition(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::array<std::uint8_t, sector> mbr{};
    in.read(reinterpret_cast<char*>(mbr.data()), std::streamsize(mbr.size()));
    if (!in || mbr[510] != 0x55 || mbr[511] != 0xAA) fail(image.string() + " has no partition table");
    const std::uint8_t* entry = mbr.data() + 446;
    Partition p{entry[4], 0, 0};
    for (int i = 0; i < 4; ++i) {
        p.first |= std::uint64_t(entry[8 + i]) << (8 * i);
        p.count |= std::uint64_t(entry[12 + i]) << (8 * i);
    }
    if (!p.count) fail(image.string() + " has no first partition");
    return p;
}

// Adds up file lengths, not the blocks they take, so the result is close to the space a copy needs
// and not exact.
std::uint64_t tree_bytes(const fs::path& tree) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// The free bytes of the file system `dir` will be made on: its nearest
// existing folder's.
std::uint64_t free_bytes_for(const fs::path& dir) {
    // `dir` does not exist yet, so the search starts at its parent and climbs until a folder is
    // found; at the root there is no relative part left and it ends.
    fs::path folder = fs::absolute(dir).parent_path();
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    struct statvfs facts {};
    if (::statvfs(folder.c_str(), &facts) != 0) fail("cannot read the free space of " + folder.string());
    // f_bavail counts the blocks open to ordinary users, without those kept for root, in units of
    // f_frsize.
    return std::uint64_t(facts.f_bavail) * facts.f_frsize;
}

}  // namespace

// Nine digits at most cannot overflow stoull. The digit test also refuses signs and blanks, which
// stoull itself would take: it reads "-1" as a huge number.
std::optional<std::uint64_t> parse_c_size(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::uint64_t mib = std::stoull(text);
    if (mib < min_c_size_mib || mib > max_c_size_mib) return std::nullopt;
    return mib;
}

std::string space_problem(std::uint64_t c_size_mib, std::uint64_t install_bytes, std::uint64_t free_bytes) {
    // Counts both images at full size although they start out sparse, because conversion writes
    // the sectors of C: and fills the holes. A C: of 1024 MiB gives 1026 + 32 = 1058 MiB, and the
    // installation comes on top.
    const std::uint64_t needed =
        (boot_disk_sectors(c_size_mib) + usb_disk_sectors) * sector + install_bytes;
    if (needed <= free_bytes) return {};
    // Need is rounded up and free space down, so the message cannot show equal numbers when the
    // space is a few bytes short.
    return "a machine with a C: of " + std::to_string(c_size_mib) + " MiB needs " +
           std::to_string((needed + (1 << 20) - 1) >> 20) + " MiB once C: is converted; the folder has " +
           std::to_string(free_bytes >> 20) + " MiB free";
}

// On false the buffer may be filled in part and must not be used. A count of zero succeeds.
bool fill_random(std::uint8_t* out, std::size_t count) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < count;) {
        // CryptGenRandom takes its length as a DWORD, so larger requests go in pieces of at most 1
        // MiB.
        const DWORD n = DWORD(std::min<std::size_t>(count - done, 1 << 20));
        ok = CryptGenRandom(provider, n, out + done) != FALSE;
        done += n;
    }
    CryptReleaseContext(provider, 0);
    return ok;
}

int create(const CreateOptions& options, std::ostream& out, std::ostream& err) {
    const fs::path& dir = options.dir;
    std::error_code ec;
    // An error while looking counts as existing: the folder is refused when its absence cannot be
    // confirmed.
    if (fs::exists(dir, ec) || ec) {
        err << "vxmkmachine: " << dir.string() << " exists; remove it first\n";
        return 1;
    }
    const fs::path install_from = options.install_from.empty() ? fs::path(VX_PRODUCT_INSTALL_DIR) : options.install_from;
    // Decides whether the end of the function may delete `dir`. It turns true only after mkdir has
    // succeeded, so an early failure leaves a folder that belongs to someone else alone.
    bool made = false;
    try {
        if (!fs::is_directory(install_from)) fail("no installation tree at " + install_from.string() + " (build first)");
        // Refused before anything is made (the catch below then removes nothing).
        const std::string room = space_problem(options.c_size_mib, tree_bytes(install_from), free_bytes_for(dir));
        if (!room.empty()) fail(room);
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
        // Made here, never found: a folder someone else made under its name
        // since the look above (its parent may be open to all, as /tmp is)
        // would let that user redirect every step below by a link.
        if (::mkdir(dir.c_str(), 0700) != 0) {
            // Something appeared under the name after the first look; `made` is still false, so it
            // is left in place.
            if (errno == EEXIST) fail(dir.string() + " exists; remove it first");
            fail(dir.string() + ": " + std::strerror(errno));
        }
        made = true;
        fs::create_directories(dir / "disks");
        // Opens the folder to 0755 whatever the umask. The images are made with 0600 and stay
        // closed to others.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        // C: ends one MiB or more before the end of the disk, as boot_disk_sectors leaves room
        // behind it.
        const Partition c{0x0C, first_partition_sector, options.c_size_mib * mib_sectors};
        // Takes the rest of the disk: 65536 - 2048 = 63488 sectors, or 31 MiB.
        const Partition e{0x0E, first_partition_sector, usb_disk_sectors - first_partition_sector};
        const fs::path disk0 = dir / "disks/disk0.img";
        const fs::path usb = dir / "disks/usb.img";
        // Tables and full sizes first: write_disk truncates the image, so it would wipe out a
        // format done before it.
        write_disk(disk0, boot_disk_sectors(options.c_size_mib), c);
        write_disk(usb, usb_disk_sectors, e);
        format(disk0, c, 32, sectors_per_cluster(c.count), "SYSTEM");
        // Four sectors to a cluster give fewer than 15872 clusters, well inside the range of
        // FAT16.
        format(usb, e, 16, 4, "RECOVERY");

        const fs::path staging = dir / "staging";
        std::vector<ManifestEntry> entries = stage_files(staging, options.c_size_mib);
        // mtools takes the partition's place as a byte offset after "@@", here 2048 * 512 =
        // 1048576. The variable turns off its checks of the disk's geometry.
        run({"mcopy", "-s", "-i", disk0.string() + "@@" + std::to_string(c.first * sector),
             (staging / seed_folder).string(), "::/"},
            {"MTOOLS_SKIP_CHECK=1"});
        // The staged files are plaintext beside the image and must not outlast the copy. The
        // entries needed for the manifest are in memory.
        fs::remove_all(staging);
        write_manifest(dir / manifest_name, entries);

        // The order matters from here: programs get their .exe before the trace files are chosen
        // by it, and machine.ini exists before write_registry opens the machine.
        fs::copy(install_from, dir / "install", fs::copy_options::recursive);
        name_programs_as_images(dir / "install");
        switch_trace_on(dir / "install");
        write_text(dir / "machine.ini", machine_ini(dir));
        write_registry(dir);

        std::uint64_t total = 0;
        for (const ManifestEntry& m : entries) total += m.size;
        // Rounded to the nearest MiB by adding half of one.
        out << "disk 0: C: FAT32, " << entries.size() << " files, " << (total + (1 << 19)) / (1 << 20)
            << " MiB (manifest kept)   disk 1 (USB): E: recovery drive\n";
        return 0;
    } catch (const Failure& f) {
        err << "vxmkmachine: " << f.what << "\n";
    } catch (const std::exception& f) {
        err << "vxmkmachine: " << f.what() << "\n";
    } catch (...) {
        err << "vxmkmachine: the machine could not be made\n";
    }
    // The error code keeps a failed clean-up from throwing out of the function; the result is 1
    // either way.
    if (made) fs::remove_all(dir, ec);
    return 1;
}

// Two independent checks: the files read through C: must have their recorded contents, and the
// image is searched for their first bytes in the clear. The first goes through the running
// machine, the second reads the file disk0.img directly. On an encrypted drive the first should
// find all files and the second none.
int verify(const VerifyOptions& options, std::ostream& out, std::ostream& err) {
    try {
        const std::vector<ManifestEntry> entries = read_manifest(options.dir / manifest_name);
        // Looks only for the socket's name, to give a clear message before file calls are tried
        // without a kernel host.
        if (!fs::exists(options.dir / "run/kernel.sock"))
            fail("the machine is not running (start vxmachine --machine " + options.dir.string() + ")");
        auto opened = machine::Machine::open(options.dir);
        if (!opened.machine) fail(opened.error);
        // CreateFileW names no machine, so the one to check has to be current, with the kernel
        // client in place, before the first file is opened.
        auto previous = machine::install_machine(std::move(opened.machine));
        machine::install_kernel_client();
        std::size_t matching = 0;
        // Used by both checks; for the raw one it holds 2048 sectors.
        Bytes buffer(1 << 20);
        for (const ManifestEntry& e : entries) {
            const std::string windows = "C:\\" + e.path;
            // The names come from seed_plan and are ASCII, so widening them char by char is
            // enough.
            const std::u16string name(windows.begin(), windows.end());
            HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                err << "vxmkmachine: cannot open " << windows << " (error " << GetLastError() << ")\n";
                // The file stays uncounted and so fails the run, but the others are still checked
                // and reported.
                continue;
            }
            Sha256 hash;
            std::uint64_t size = 0;
            DWORD got = 0;
            // Success with zero bytes is the end of the file. A read error ends the loop as well,
            // and the short size then shows up as a difference below.
            while (ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr) && got) {
                hash.add(buffer.data(), got);
                size += got;
            }
            CloseHandle(file);
            if (size == e.size && hash.hex_digest() == e.sha256) ++matching;
            else err << "vxmkmachine: " << windows << " differs from the manifest\n";
        }
        // The rest reads the image through ordinary streams and needs no current machine.
        machine::install_machine(std::move(previous));

        // Needles open their files, so they can only sit at sector starts.
        const fs::path disk0 = options.dir / "disks/disk0.img";
        const Partition c = read_first_partition(disk0);
        std::set<Bytes> needles;
        // A set, because each sector start of C: is looked up in it: for 1 GiB that is 2097152
        // lookups.
        for (const ManifestEntry& e : entries) needles.insert(e.needle);
        std::ifstream raw(disk0, std::ios::binary);
        // Starts at the partition, so that sector 0 of the loop is the first sector of C:.
        raw.seekg(std::streamoff(c.first * sector));
        std::size_t found = 0;
        Bytes probe(needle_size);
        for (std::uint64_t left = c.count; left && raw;) {
            const std::uint64_t chunk = std::min<std::uint64_t>(left, buffer.size() / sector);
            raw.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(chunk * sector));
            // A short read leaves old bytes in the buffer, which may be counted here; the stream
            // test after the loop then fails the run before that count is shown.
            for (std::uint64_t s = 0; s < chunk; ++s) {
                std::copy_n(buffer.begin() + std::ptrdiff_t(s * sector), needle_size, probe.begin());
                // Adds 0 or 1 for each sector, so a needle lying in two places counts twice and
                // `found` can exceed the number of files.
                found += needles.count(probe);
            }
            left -= chunk;
        }
        if (!raw) fail("cannot read " + disk0.string());
        out << matching << "/" << entries.size() << " files match through C:; ";
        if (found == 0) out << "no plaintext needle in C:'s raw sectors\n";
        else out << found << " plaintext " << (found == 1 ? "needle" : "needles") << " in C:'s raw sectors\n";
        // Without --encrypted, needles are reported but do not fail the run: 64 of 64 files with
        // 64 needles gives 0. With the option the same result gives 1.
        const bool ok = matching == entries.size() && (!options.encrypted || found == 0);
        return ok ? 0 : 1;
    } catch (const Failure& f) {
        err << "vxmkmachine: " << f.what << "\n";
    }
    return 1;
}

}  // namespace mkmachine
