#pragma once
// One HTTP exchange over libcurl (OpenSSL backend): what the request handle
// gathered goes in, the status, the body and a Win32 error come out. Every
// call is one easy transfer with a connection of its own.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "certificate.h"
#include "win32/types.h"

namespace http {

struct Timeouts {
    DWORD connect_ms;
    DWORD send_ms;
    DWORD receive_ms;
};

struct TransferRequest {
    bool secure = false;
    std::string host;  // checked: a name or an address, nothing else
    unsigned port = 0;
    std::string verb;
    std::string path;  // starts with '/'
    bool http_1_0 = false;
    std::vector<std::string> headers;  // "Name: value", checked
    const BYTE* body = nullptr;
    std::size_t body_length = 0;
    std::string agent;
    // Borrowed from the connection, which outlives the transfer; null: none.
    const char* user = nullptr;
    const char* password = nullptr;
    bool use_proxy = true;  // the environment's, unless the target is loopback
    Timeouts timeouts{};
    std::shared_ptr<Certificate> client_certificate;
    const std::atomic<bool>* cancelled = nullptr;
};

struct TransferResult {
    DWORD error = 0;  // 0: a reply was received
    long status = 0;
    std::vector<BYTE> body;
};

TransferResult run_transfer(const TransferRequest& request);

// A host name or address a URL may carry as it is: letters, digits, '.',
// '-', '_', or an IPv6 address (hex digits, ':' and '.').
bool is_plain_host(std::string_view host);

}  // namespace http
