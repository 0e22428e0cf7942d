#pragma once
// What machine.ini says about the simulated PC: reported OS facts, the
// identities that count as LocalSystem, Administrators and Guest, the
// Windows-form folders backed by real directories, drive letters and disks.
// The file format is documented in platform/machine/README.md.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

struct OsVersion {
    std::uint32_t major = 6;
    std::uint32_t minor = 0;
    std::uint32_t build = 6002;
    std::string service_pack;  // reported as the CSD version text
};

struct IdentityConfig {
    std::vector<std::uint32_t> local_system_uids{0};
    bool has_admin_group = false;
    std::uint32_t admin_group = 0;
    std::vector<std::uint32_t> guest_uids;
};

// A Windows-form folder ("C:\Program Files\Vaultrix") served by a real
// directory; `windows` is kept as written, without a trailing backslash.
struct FolderMapping {
    std::string windows;
    std::filesystem::path real;
};

struct LetterConfig {
    char letter = 'C';
    std::uint32_t disk = 0;
    std::uint32_t partition = 1;
    std::string file_system;  // reported file-system name; empty: the volume's own
};

struct DiskConfig {
    std::uint32_t number = 0;
    std::filesystem::path image;
    std::uint32_t bus = 0;
    bool removable = false;
    bool write_cache = false;  // WriteCache = volatile
};

// How the kernel host boots the machine's kernel ([boot]).
struct MemoryRange {
    std::uint64_t base = 0;
    std::uint64_t bytes = 0;
};

struct BootConfig {
    std::uint32_t safe_mode = 0;            // 0 normal, 1 minimal, 2 with networking
    std::vector<MemoryRange> memory_ranges;  // empty: the kernel layer's defaults
    std::filesystem::path low_memory;        // empty: zero low memory
    // Algorithm driver stand-ins: device suffix ("00".."FF", or "" for
    // \Device\VXALG) -> backend ("builtin:test", "module:<path>", ...).
    std::map<std::string, std::string> alg_drivers;
    // The installation folder (Windows form) the pre-boot stand-in takes
    // its modules and settings from; empty: no pre-boot logon.
    std::string installation;
};

// The kernel host's service manager ([services]).
struct ServicesConfig {
    // How long an orderly halt or reboot waits for services to stop after
    // the shutdown control before it kills them.
    std::uint32_t shutdown_wait_ms = 10000;
};

// The HTTPS client of platform/http ([https]).
struct HttpsConfig {
    std::filesystem::path ca_file;     // trusted beside the system bundle; empty: none
    std::filesystem::path cert_store;  // folder of the user certificate stores
    // "host:port:127.0.0.1:port" entries (libcurl's connect-to form): a
    // request for host:port connects to the loopback address and port while
    // TLS still checks the host name asked for. Loopback targets only.
    std::vector<std::string> connect_to;
};

// The user interface's back end ([ui]): headless (nothing drawn) or screen
// (X11 windows on $DISPLAY). VX_UI in a process's environment overrides it.
struct UiConfig {
    bool screen = false;
};

struct MachineConfig {
    std::string computer_name = "VXMACHINE";
    OsVersion version;
    std::string system_drive = "C:";
    std::vector<std::uint32_t> machine_sid{1004336348u, 1177238915u, 682003330u};
    // The active keyboard layout id (GetKeyboardLayoutNameW), US by default.
    std::uint32_t keyboard_layout = 0x00000409;
    IdentityConfig identity;
    std::vector<FolderMapping> folders;  // as written plus the defaults
    std::map<char, LetterConfig> letters;
    std::map<std::uint32_t, DiskConfig> disks;
    BootConfig boot;
    ServicesConfig services;
    HttpsConfig https;
    UiConfig ui;
};

// Parses machine.ini text. Relative real folders and images are taken
// relative to `root`. On failure returns false and sets `error` to
// "<file>:<line>: <reason>"; `config` is then unspecified.
bool parse_machine_ini(const std::string& text, const std::string& file_name,
                       const std::filesystem::path& root, MachineConfig& config,
                       std::string& error);

// A number as machine.ini and the admin socket write it: decimal, or hex
// after "0x". False unless the whole text is the number and it fits.
bool parse_number(std::string_view text, std::uint64_t& out);

// "localhost", "::1" (bracketed or not) or a dotted IPv4 address in 127/8.
bool is_loopback_host(std::string_view host);

}  // namespace machine
