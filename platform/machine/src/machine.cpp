// Finding, opening and holding the current machine directory.

#include "machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "machine/folder_steps.h"

namespace machine {
namespace {

// Opens a machine directory and holds the one machine that the process uses. Machine::open reads
// machine.ini, then makes the folders the machine needs. The result reaches the shared Current
// either through install_machine, as require_machine does, or lazily through current_machine,
// which tries VX_MACHINE. A mutex guards Current, but the pointer handed out is used without it,
// so a machine must not be destroyed while others still use it.
bool make_dir(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = dir.string() + ": " + std::strerror(errno);
    return false;
}

struct Current {
    std::mutex mutex;
    std::unique_ptr<Machine> machine;
    bool looked = false;  // VX_MACHINE already tried
    std::string error;
};

// Made at the first call, which the language keeps to one thread, so it also works from other
// static initializers.
Current& current() {
    static Current c;
    return c;
}

}  // namespace

Machine::OpenResult Machine::open(const std::filesystem::path& root) {
    OpenResult result;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.error = root.string() + ": machine directory does not exist";
        return result;
    }
    const std::filesystem::path ini = root / "machine.ini";
    std::string text;
    // A machine.ini that cannot be opened leaves the text empty and is parsed like an empty file.
    if (std::ifstream in{ini, std::ios::binary}) {
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    MachineConfig config;
    if (!parse_machine_ini(text, ini.string(), root, config, result.error)) return result;
    for (const char* dir : {"disks", "run", "eventlog"})
        if (!make_dir(root / dir, result.error)) return result;
    make_sessions_dir(root / "run");
    // Makes only mapped folders lying directly in the root; for root /m that is /m/users but
    // neither /m/a/b nor /srv/x.
    for (const FolderMapping& f : config.folders)
        if (f.real.parent_path() == root && !make_dir(f.real, result.error)) return result;
    result.machine.reset(new Machine(root, std::move(config)));
    return result;
}

void make_sessions_dir(const std::filesystem::path& run_dir) {
    const Descriptor run = open_folder(AT_FDCWD, run_dir.c_str());
    // The sticky bit lets every user add entries but remove only their own. A failure goes
    // unreported.
    if (run.valid()) make_folder(run.get(), "sessions", 01777);
}

bool make_com_dir(const std::filesystem::path& run_dir, const MachineConfig& config) {
    const Descriptor run = open_folder(AT_FDCWD, run_dir.c_str());
    if (!run.valid()) return false;
    const bool made = ::mkdirat(run.get(), "com", 01775) == 0;
    const Descriptor dir = open_folder(run.get(), "com");
    // Group and mode are set only on a folder made by this call; one found in place keeps what it
    // has.
    if (made && dir.valid()) {
        if (::geteuid() == 0 && config.identity.has_admin_group)
            [[maybe_unused]] const int ignored = ::fchown(dir.get(), 0, config.identity.admin_group);
        ::fchmod(dir.get(), 01775);  // past the umask
    }
    return dir.valid();
}

// The first --machine on the command line wins, in either spelling, and VX_MACHINE counts only
// when there is none. An empty variable is treated as unset.
std::optional<std::filesystem::path> machine_root_from(std::span<char* const> args,
                                                       std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i]) continue;
        const std::string_view arg = args[i];
        if (arg == "--machine") {
            if (i + 1 < args.size() && args[i + 1]) return std::filesystem::path(args[i + 1]);
            error = "--machine needs a directory";
            return std::nullopt;
        }
        if (arg.rfind("--machine=", 0) == 0) return std::filesystem::path(arg.substr(10));
    }
    if (const char* env = std::getenv("VX_MACHINE"); env && *env)
        return std::filesystem::path(env);
    error = "no machine: pass --machine DIR or set VX_MACHINE";
    return std::nullopt;
}

// Returns only with a machine installed; otherwise it prints the reason and ends the process with
// status 2.
const Machine& require_machine(int argc, char** argv) {
    std::string error;
    auto root = machine_root_from(std::span<char* const>(argv, argc), error);
    if (root) {
        auto opened = Machine::open(*root);
        if (opened.machine) {
            install_machine(std::move(opened.machine));
            return *current_machine();
        }
        error = opened.error;
    }
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(2);
}

const Machine* current_machine() {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    if (!c.machine && !c.looked) {
        // Set before the try, so a failed open is not repeated at each call; its reason stays for
        // current_machine_error.
        c.looked = true;
        if (const char* env = std::getenv("VX_MACHINE"); env && *env) {
            auto opened = Machine::open(env);
            c.machine = std::move(opened.machine);
            c.error = opened.error;
        }
    }
    return c.machine.get();
}

// Tries nothing itself: the text is empty until current_machine has tried and failed.
std::string current_machine_error() {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    return c.error;
}

std::unique_ptr<Machine> install_machine(std::unique_ptr<Machine> m) {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    // Installing null clears the flag too, so the next current_machine looks at VX_MACHINE again.
    c.looked = m != nullptr;
    c.error.clear();
    std::swap(c.machine, m);
    // After the swap m is the previous machine. The caller now owns it, and dropping it ends the
    // life of pointers and configs taken from it earlier.
    return m;
}

const MachineConfig& current_config() {
    // Without a machine there are no mapped folders, letters or disks.
    static const MachineConfig defaults;
    const Machine* m = current_machine();
    return m ? m->config() : defaults;
}

}  // namespace machine
