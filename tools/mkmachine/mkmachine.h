#pragma once
// The demo machine: `create` makes a machine directory (a boot disk with an
// active FAT32 C: holding seeded files, a removable USB disk with a FAT E:,
// the installation copy, machine.ini, the registry settings the setup page
// would write, trace switched on in every host's settings, and a manifest of
// the seeded files); `verify` reads every seeded file back through C: on the
// running machine and looks for the files' needles in C:'s raw sectors.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace mkmachine {

inline constexpr std::uint64_t default_c_size_mib = 512;
inline constexpr std::uint64_t min_c_size_mib = 64;
// Disk 0 is 1 GiB, or as large as C: needs; its image is sparse, so what
// the host's disk gives is only what was written (all of C: once the
// conversion has passed).
inline constexpr std::uint64_t max_c_size_mib = 16384;

struct CreateOptions {
    std::filesystem::path dir;
    std::uint64_t c_size_mib = default_c_size_mib;
    std::filesystem::path install_from;  // empty: this build's install/ tree
};

// A --c-size argument in MiB: decimal digits only, within the range; nullopt
// for anything else.
std::optional<std::uint64_t> parse_c_size(const std::string& text);

// Why a machine with a C: of `c_size_mib` does not fit where `free_bytes`
// are free, beside an installation copy of `install_bytes`: its disks are
// counted whole, as they will be once C: has been converted. Empty when it
// fits.
std::string space_problem(std::uint64_t c_size_mib, std::uint64_t install_bytes, std::uint64_t free_bytes);

// 0 on success; 1 with a line on `err` when the machine cannot be made
// (an existing directory is refused and left as it is, a folder without the
// room for the machine is refused before anything is made; a half-made
// machine is removed).
int create(const CreateOptions& options, std::ostream& out, std::ostream& err);

struct VerifyOptions {
    std::filesystem::path dir;
    bool encrypted = false;  // a needle in C:'s raw sectors is then a failure
};

// 0 when every file matches (and, with `encrypted`, no needle is found);
// 1 otherwise, each mismatch named on `err`.
int verify(const VerifyOptions& options, std::ostream& out, std::ostream& err);

// `count` bytes from the platform's random source; false when it fails.
bool fill_random(std::uint8_t* out, std::size_t count);

}  // namespace mkmachine
