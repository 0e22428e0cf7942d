// Reading another process's mappings and counting the secrets in them. The
// search is one pass per region for all forms at once: an 8-byte prefix
// filter, then the whole form, so a few hundred MiB of a sanitized process
// take well under a second.

#include "support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

// Forms shorter than this would turn up by chance; the prefix filter reads 8.
constexpr std::size_t shortest_form = 8;
// 8 MiB of start positions per read; the buffer is longer than this, to hold the overlap.
constexpr std::size_t chunk_size = 8 << 20;
// Turns addresses into page map indexes, so it must equal the kernel's page size.
constexpr std::uint64_t page = 4096;
// The sanitizers reserve terabytes of shadow; no mapping of the program's own
// comes near this.
constexpr std::uint64_t largest_region = 1ull << 30;

struct Region {
    std::uint64_t begin, end;
    std::string name;
};

// Parses one mapping per line, such as "00400000-00452000 r-xp ...", which gives begin 0x400000
// and end 0x452000. A process that is gone yields no lines and so no regions.
std::vector<Region> readable_regions(pid_t pid) {
    std::vector<Region> regions;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        // The rest of the line is the name, taken whole because a path may hold spaces. An
        // anonymous mapping has none, which leaves name empty.
        std::getline(fields >> std::ws, name);
        if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
        Region r{};
        r.begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        r.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        r.name = name.empty() ? "anonymous" : name;
        if (r.end - r.begin <= largest_region) regions.push_back(std::move(r));
    }
    return regions;
}

// Finds many byte forms in one pass. A bitmap of hashed 8-byte prefixes rejects nearly all
// positions, and a vector sorted by prefix settles the others. It stores pointers into the secrets
// it was built from, so that vector must outlive it unchanged.
class Needles {
public:
    explicit Needles(const std::vector<SecretToFind>& secrets) {
        for (const SecretToFind& secret : secrets) {
            for (const SecretForm& form : secret.forms) {
                if (form.bytes.size() < shortest_form) continue;
                std::uint64_t prefix;
                std::memcpy(&prefix, form.bytes.data(), sizeof prefix);
                const std::size_t bit = slot(prefix);
                // The hash picks one bit of the bitmap: bit 130 is bit 2 of word 2.
                filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
                needles_.push_back({prefix, &secret.name, &form});
                longest_ = std::max(longest_, form.bytes.size());
            }
        }
        // search() uses lower_bound on the prefix, which needs this order; forms with equal
        // prefixes end up side by side.
        std::sort(needles_.begin(), needles_.end(),
                  [](const Needle& a, const Needle& b) { return a.prefix < b.prefix; });
    }

    std::size_t longest() const { return longest_; }

    // Every form starting in [at, at + starts) of `bytes`. The loop runs once
    // a byte over hundreds of MiB: plain loads and shifts, no calls.
    __attribute__((no_sanitize_address)) void search(const std::uint8_t* bytes, std::size_t size,
                                                     std::size_t starts, std::uint64_t address,
                                                     const std::string& region,
                                                     std::vector<CopyFound>& out) const {
        // Without this check the unsigned subtraction below would wrap for a short buffer.
        if (size < shortest_form) return;
        // Keeps the 8-byte load inside the buffer: with 10 bytes, only starts 0, 1 and 2 remain.
        starts = std::min(starts, size - shortest_form + 1);
        const std::uint64_t* filter = filter_.data();
        for (std::size_t i = 0; i < starts; ++i) {
            std::uint64_t prefix;
            __builtin_memcpy(&prefix, bytes + i, sizeof prefix);
            // The same hash as slot(), repeated inline; the two must stay identical or forms would
            // be missed without notice.
            const std::uint64_t bit = (prefix * 0x9E3779B97F4A7C15ull) >> 44;
            // A clear bit proves that no form starts here. A set bit may be a collision, so the
            // lookup below decides.
            if (!((filter[bit >> 6] >> (bit & 63)) & 1)) continue;
            auto it = std::lower_bound(needles_.begin(), needles_.end(), prefix,
                                       [](const Needle& n, std::uint64_t p) { return n.prefix < p; });
            // Different forms may share their first 8 bytes, so each one with this prefix is
            // compared in full.
            for (; it != needles_.end() && it->prefix == prefix; ++it) {
                const std::vector<std::uint8_t>& form = it->form->bytes;
                // The length test comes first, so that memcmp never reads past the buffer when a
                // form would run over its end.
                if (form.size() > size - i || std::memcmp(bytes + i, form.data(), form.size()) != 0)
                    continue;
                out.push_back({*it->secret, it->form->form, region, address + i});
            }
        }
    }

private:
    struct Needle {
        std::uint64_t prefix;
        const std::string* secret;
        const SecretForm* form;
    };
    // The top 20 bits of the product, so the result is below 2^20, the number of bits in filter_.
    static std::size_t slot(std::uint64_t prefix) { return (prefix * 0x9E3779B97F4A7C15ull) >> 44; }

    // 2^20 bits in 16384 words, 128 KiB in all.
    std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>((1u << 20) / 64);
    std::vector<Needle> needles_;
    // Starts at the minimum length, so longest() - 1 can't wrap even when no form was accepted.
    std::size_t longest_ = shortest_form;
};

// The pages of [begin, end) that were ever touched (present or swapped), as
// runs; all of it when the page map cannot be read.
std::vector<std::pair<std::uint64_t, std::uint64_t>> touched_runs(int pagemap, std::uint64_t begin,
                                                                  std::uint64_t end) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    const std::uint64_t pages = (end - begin) / page;
    std::vector<std::uint64_t> entries(pages);
    const auto want = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
    // The page map holds one 8-byte entry per virtual page: address 0x400000 is page 1024, whose
    // entry is at offset 8192.
    const auto at = off_t(begin / page * sizeof(std::uint64_t));
    // A short read counts as a failure too, because missing entries would look like untouched
    // pages and hide copies.
    if (pagemap < 0 || ::pread(pagemap, entries.data(), std::size_t(want), at) != want)
        return {{begin, end}};
    for (std::uint64_t p = 0; p < pages; ++p) {
        if (!(entries[p] >> 62)) continue;  // bit 63 present, bit 62 swapped
        const std::uint64_t at = begin + p * page;
        // Neighbouring pages are joined so that a copy across their border is still found. Touched
        // pages 0, 1 and 3 give the runs [0, 2) and [3, 4).
        if (!runs.empty() && runs.back().second == at) runs.back().second = at + page;
        else runs.push_back({at, at + page});
    }
    return runs;
}

// Reads [begin, end) in chunks that overlap by a form's length, so a copy
// across a chunk's end is found once.
void search_run(int mem, const Needles& needles, std::uint64_t begin, std::uint64_t end,
                const std::string& region, std::vector<std::uint8_t>& buffer, ProcessMemory& out) {
    // One byte less than the longest form is enough: with a longest form of 32, one that starts on
    // a chunk's last byte needs 31 more.
    const std::size_t overlap = needles.longest() - 1;
    for (std::uint64_t at = begin; at < end; at += chunk_size) {
        const std::size_t size = std::size_t(std::min<std::uint64_t>(chunk_size + overlap, end - at));
        std::size_t got = 0;
        // One pread may return less than asked, so it is repeated; on an error or end of file,
        // what was read so far is still searched.
        while (got < size) {
            const ssize_t n = ::pread(mem, buffer.data() + got, size - got, off_t(at + got));
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got == 0) continue;  // a page the process cannot read either
        // Bytes in the overlap are read again as the start of the next chunk, so they are left out
        // here.
        out.bytes_read += std::min<std::size_t>(got, chunk_size);
        // Starts are limited to chunk_size: a form that begins in the overlap is reported by the
        // next chunk, not twice.
        needles.search(buffer.data(), got, chunk_size, at, region, out.copies);
    }
}

std::string program_of(pid_t pid) {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // Reading the link fails for a process that is gone or closed to us; the pid then stands in
    // for the name.
    return error ? "pid " + std::to_string(pid) : exe.filename().string();
}

}  // namespace

std::size_t ProcessMemory::count(const std::string& secret) const {
    return std::size_t(std::count_if(copies.begin(), copies.end(),
                                     [&](const CopyFound& c) { return c.secret == secret; }));
}

// Opens the process's memory, builds the needles once, then takes each readable region, narrows it
// to its touched runs and searches those. The process isn't stopped, so its mappings may change
// meanwhile; a range that has gone just reads as nothing.
ProcessMemory read_process_memory(pid_t pid, const std::vector<SecretToFind>& secrets) {
    ProcessMemory out;
    out.pid = pid;
    out.program = program_of(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    // The result keeps its pid and program, with read still false, so it can be listed but isn't
    // counted as read.
    if (mem < 0) return out;
    const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    const Needles needles(secrets);
    // search_run() reads up to chunk_size + longest() - 1 bytes into this buffer, which is reused
    // for all runs.
    std::vector<std::uint8_t> buffer(chunk_size + needles.longest());
    for (const Region& region : readable_regions(pid)) {
        for (const auto& [begin, end] : touched_runs(pagemap, region.begin, region.end))
            search_run(mem, needles, begin, end, region.name, buffer, out);
    }
    // Opening the memory isn't proof enough; at least one byte must have been read.
    out.read = out.bytes_read != 0;
    if (pagemap >= 0) ::close(pagemap);
    ::close(mem);
    return out;
}

namespace {

// This process and those it was started from (the shell of a script that
// reads the machine, whose environment may name the machine as well).
std::vector<pid_t> this_process_and_its_callers() {
    std::vector<pid_t> chain{::getpid()};
    // Stops before process 1. The limit of 64 ends the walk even if pids reused meanwhile form a
    // loop.
    for (pid_t parent = ::getppid(); parent > 1 && chain.size() < 64;) {
        chain.push_back(parent);
        std::istringstream fields(process_stat_fields(parent));
        std::string state;
        // Puts the next ancestor into parent for the loop's test; when the fields can't be parsed,
        // the chain found so far is returned.
        if (!(fields >> state >> parent)) break;
    }
    return chain;
}

}  // namespace

std::vector<pid_t> machine_processes(const fs::path& root) {
    std::vector<pid_t> found;
    const std::vector<pid_t> callers = this_process_and_its_callers();
    std::ifstream pid_file(root / "run" / "vxmachine.pid");
    // The host is taken from its pid file whatever its environment holds; a stale file naming no
    // live process is ignored.
    if (pid_t host = 0; pid_file >> host && host > 0 && fs::exists("/proc/" + std::to_string(host)))
        found.push_back(host);
    // Compared with whole variables, so root must be spelled exactly as it was when the processes
    // were started.
    const std::string mark = "VX_MACHINE=" + root.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries of /proc that aren't all digits are not processes, and stoi would throw on many
        // of them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // Leaves out the callers and keeps the host from being listed twice.
        if (std::find(callers.begin(), callers.end(), pid) != callers.end() ||
            std::find(found.begin(), found.end(), pid) != found.end())
            continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        std::string variable;
        // The entries of environ end in NUL, not in line feeds. When the file can't be opened the
        // loop doesn't run, and the process is passed over.
        while (std::getline(environment, variable, '\0')) {
            if (variable != mark) continue;
            found.push_back(pid);
            break;
        }
    }
    return found;
}

std::string memory_summary(const std::vector<ProcessMemory>& processes,
                           const std::vector<SecretToFind>& secrets) {
    std::size_t read = 0;
    std::uint64_t bytes = 0;
    for (const ProcessMemory& p : processes) {
        read += p.read ? 1 : 0;
        bytes += p.bytes_read;
    }
    // Shifting by 20 rounds down to whole MiB.
    std::string line = std::to_string(read) + " processes read (" + std::to_string(bytes >> 20) + " MiB)";
    for (const SecretToFind& secret : secrets) {
        std::map<std::string, std::size_t> where;  // program -> copies
        for (const ProcessMemory& p : processes) {
            // Processes that run the same program are added together: 1 and 2 copies in two of
            // them become "3 in" that name. Programs without a copy get no entry.
            if (const std::size_t n = p.count(secret.name)) where[p.program] += n;
        }
        line += "; " + secret.name + ": ";
        if (where.empty()) line += "none";
        bool first = true;
        for (const auto& [program, n] : where) {
            line += std::string(first ? "" : ", ") + std::to_string(n) + " in " + program;
            first = false;
        }
    }
    return line;
}

std::string memory_details(const std::vector<ProcessMemory>& processes) {
    std::string text;
    for (const ProcessMemory& p : processes) {
        for (const CopyFound& c : p.copies) {
            // A fresh stream for each copy, because std::hex would otherwise stay on and print the
            // next pid in hexadecimal.
            std::ostringstream line;
            line << p.program << " (" << p.pid << "): " << c.secret << " (" << c.form << ") at 0x" << std::hex
                 << c.address << " in " << c.region << "\n";
            text += line.str();
        }
    }
    return text;
}
