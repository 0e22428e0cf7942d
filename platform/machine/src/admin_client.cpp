// One admin command over run/admin.sock: a line out, the answer until the
// server closes.

#include "machine/admin_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "machine/unix_socket.h"

namespace machine {

namespace {

std::optional<std::string> request(const std::filesystem::path& machine_root,
                                   const std::string& command,
                                   std::span<const std::uint8_t> secret, bool with_secret,
                                   std::string* error) {
    auto failed = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    // A newline inside would end the command early and make its rest look like a further line.
    if (command.size() >= admin_line_cap || command.find('\n') != std::string::npos)
        return failed("command too long or with a line break");
    UnixSocket s = UnixSocket::connect(machine_root / "run" / "admin.sock");
    if (!s.valid()) return failed("no kernel host answers on run/admin.sock");
    if (!trusted_server(s.fd(), machine_root)) return failed("the admin socket's server is not trusted");
    if (with_secret && (secret.size() >= admin_line_cap ||
                        std::find(secret.begin(), secret.end(), '\n') != secret.end()))
        return failed("secret too long or with a line break");
    // The secret follows on a line of its own, in a buffer that is wiped.
    std::vector<char> line;
    line.reserve(command.size() + secret.size() + 2);  // no reallocation leaves a copy behind
    line.assign(command.begin(), command.end());
    line.push_back('\n');
    if (with_secret) {
        line.insert(line.end(), secret.begin(), secret.end());
        line.push_back('\n');
    }
    const bool sent = s.send_all(std::as_bytes(std::span(line.data(), line.size())));
    ::explicit_bzero(line.data(), line.size());  // never empty: the command's newline
    if (!sent) return failed("the kernel host closed the admin socket");
    std::string answer;
    char buffer[1024];
    // The server marks the end of its answer by closing, so recv returning 0 ends the loop; a
    // signal merely restarts the call.
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        // Tested after the append, so the string can pass the cap by at most one buffer, 1024
        // bytes.
        if (answer.size() > 64 * admin_line_cap) return failed("answer too long");
    }
    if (answer.empty()) return failed("the kernel host gave no answer");
    return answer;
}

}  // namespace

std::optional<std::string> admin_request(const std::filesystem::path& machine_root,
                                         const std::string& command, std::string* error) {
    return request(machine_root, command, {}, false, error);
}

std::optional<std::string> admin_request(const std::filesystem::path& machine_root,
                                         const std::string& command,
                                         std::span<const std::uint8_t> secret,
                                         std::string* error) {
    return request(machine_root, command, secret, true, error);
}

}  // namespace machine
