#pragma once
// A local HTTP or HTTPS server for the internet client tests: the Python 3
// standard-library script tls_test_server.py beside this file, started by
// fork/exec on 127.0.0.1 with a port of the system's choosing (read from its
// first line of output) and stopped by its pid (SIGTERM, bounded wait,
// SIGKILL, reaped) when the object goes. It records every request; the
// answer is fixed when it starts.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    // The value of the first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class TlsTestServer {
public:
    struct Options {
        // TLS with this certificate and key; empty: plain HTTP.
        std::filesystem::path cert, key;
        // Demand a client certificate issued by this CA.
        std::filesystem::path client_ca;
        std::string tls_version = "any";  // "any", "1.2" or "1.3"
        // body:TEXT, bytes:N, stream:N, hex:HEX, garbage, delay:MS, cut:N or
        // seq:HEX,HEX,... (see the script).
        std::string answer = "body:OK";
    };

    explicit TlsTestServer(const Options& options);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // Empty when the server listens; else why not, with its log.
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // The requests recorded so far, oldest first.
    std::vector<RecordedRequest> requests() const;

    // Stops the server now; the wait status, or nullopt if it was not running.
    std::optional<int> stop();

private:
    bool fail(const std::string& what);

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};
