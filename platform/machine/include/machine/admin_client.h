#pragma once
// The client of a kernel host's admin socket (run/admin.sock): sends one
// command line, returns the whole answer (its first line is "OK" or
// "ERROR <reason>"). Used by `vxmachine ctl` and by test fixtures. The
// server must be root or the machine directory's owner.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace machine {

// nullopt when nothing answers (no daemon, or an untrusted one); `error`
// says which.
std::optional<std::string> admin_request(const std::filesystem::path& machine_root,
                                         const std::string& command, std::string* error = nullptr);

// The same with a secret (a password) on the line after the command, for
// the commands that take one; the copy sent is wiped.
std::optional<std::string> admin_request(const std::filesystem::path& machine_root,
                                         const std::string& command,
                                         std::span<const std::uint8_t> secret,
                                         std::string* error = nullptr);

// Bytes an admin command or answer may have.
inline constexpr std::size_t admin_line_cap = 4096;

}  // namespace machine
