// Starting, reading and stopping the local test server.

#include "tls_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace {

// A file that cannot be opened reads as an empty string, so requests() finds no records and fail()
// shows an empty log when the server never got as far as writing them.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a header byte
        // above 0x7F could be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The first line the child prints, waiting at most `limit`; empty on EOF or time-out.
std::string first_line(int fd, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so the limit covers the whole line rather than starting again
    // with each byte.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Less than a millisecond left rounds down to 0 and counts as a time-out. Without that
        // test a negative remainder would reach poll, which then waits forever.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char c;
        // End of file before the newline drops the partial line, so the caller never parses half a
        // port number.
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

std::string python() {
    // Debian's interpreter, which scripts/setup-deps installs; else the PATH's.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

TlsTestServer::TlsTestServer(const Options& options) {
    // mkdtemp writes the unique suffix over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/vx-https-server-XXXXXX";
    if (!::mkdtemp(templ)) {
        fail("cannot make the server's folder");
        return;
    }
    folder_ = templ;
    std::vector<std::string> argv = {python(), VX_TLS_TEST_SERVER_SCRIPT,
                                     "--answer", options.answer,
                                     "--record", (folder_ / "requests").string(),
                                     "--tls-version", options.tls_version};
    if (!options.cert.empty()) {
        argv.insert(argv.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
    }
    if (!options.client_ca.empty()) argv.insert(argv.end(), {"--client-ca", options.client_ca.string()});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fail("cannot make a pipe");
        return;
    }
    // The parent's copy of the write end is closed right after this. While it stayed open, a child
    // that died early would cause no end of file, and first_line would wait out its full 30
    // seconds.
    pid_ = spawn_child(argv, {"PYTHONDONTWRITEBYTECODE=1"}, folder_ / "server.log", out[1]);
    ::close(out[1]);
    const std::string line = pid_ > 0 ? first_line(out[0], std::chrono::seconds(30)) : std::string();
    ::close(out[0]);
    char* end = nullptr;
    const long port = std::strtol(line.c_str(), &end, 10);
    // The whole line must be a number: "8443" leaves end on the terminator, while "8443 x" stops
    // at the space and is refused.
    if (line.empty() || *end != '\0' || port <= 0 || port > 65535) {
        fail("the test server did not report its port");
        return;
    }
    port_ = static_cast<int>(port);
}

// The server has to stop before its folder goes, since it records into it. The error_code overload
// keeps remove_all from throwing a filesystem error out of the destructor.
TlsTestServer::~TlsTestServer() {
    stop();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

bool TlsTestServer::fail(const std::string& what) {
    error_ = what;
    if (!folder_.empty()) error_ += "; log:\n" + read_file(folder_ / "server.log");
    stop();
    return false;
}

std::optional<int> TlsTestServer::stop() {
    if (pid_ <= 0) return std::nullopt;
    const std::optional<int> status = stop_child(pid_, std::chrono::seconds(5));
    // Without a status the pid is kept, so a later call, at the latest the destructor's, tries
    // again. Once it is -1, further calls return nullopt.
    if (status) pid_ = -1;
    return status;
}

// Parses the whole record file afresh on each call. A record is "REQUEST GET /a", header lines, an
// empty line, "BODY 5", five bytes and a newline.
std::vector<RecordedRequest> TlsTestServer::requests() const {
    std::vector<RecordedRequest> out;
    const std::string text = read_file(folder_ / "requests");
    std::size_t pos = 0;
    auto next_line = [&](std::string& line) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;
        line = text.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string line;
    while (next_line(line) && line.rfind("REQUEST ", 0) == 0) {
        RecordedRequest r;
        // 8 is the length of "REQUEST ". In "REQUEST GET /a" the space is found at 11, so the
        // method is the 3 characters from 8 and the path starts at 12.
        const std::size_t space = line.find(' ', 8);
        r.method = line.substr(8, space - 8);
        r.path = space == std::string::npos ? "" : line.substr(space + 1);
        while (next_line(line) && !line.empty()) {
            const std::size_t colon = line.find(": ");
            if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        if (!next_line(line) || line.rfind("BODY ", 0) != 0) break;
        const std::size_t length = std::stoul(line.substr(5));
        // The body is taken by length because it may hold newlines itself; the 1 is the newline
        // after it. A last record still being written fails this test and is left out.
        if (pos + length + 1 > text.size()) break;
        r.body = text.substr(pos, length);
        pos += length + 1;
        out.push_back(std::move(r));
    }
    return out;
}
