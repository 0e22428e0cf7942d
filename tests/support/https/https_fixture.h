#pragma once
// What the internet client tests share: the test PKI, a machine whose
// [https] section trusts the test CA and maps names onto local servers, the
// servers themselves, and one whole exchange as the system makes it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/cert_store.h"
#include "http/wininet.h"
#include "support/temp_machine.h"
#include "test_certificates.h"
#include "tls_test_server.h"

// Closes its handle when it goes.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h = nullptr) : h_(h) {}
    ~InternetHandle() {
        if (h_) InternetCloseHandle(h_);
    }
    InternetHandle(InternetHandle&& other) noexcept : h_(other.release()) {}
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        if (this != &other) {
            if (h_) InternetCloseHandle(h_);
            h_ = other.release();
        }
        return *this;
    }
    HINTERNET get() const { return h_; }
    HINTERNET release() { return std::exchange(h_, nullptr); }

private:
    HINTERNET h_;
};

struct Reply {
    bool sent = false;
    DWORD error = 0;  // last error after a failed send
    DWORD status = 0;
    std::string body;
};

class HttpsFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // A server with these options, already listening (the test fails if not).
    std::unique_ptr<TlsTestServer> serve(TlsTestServer::Options options);
    std::unique_ptr<TlsTestServer> serve_tls(const char* cert, std::string answer = "body:OK");

    // machine.ini with [https]: CaFile = the test CA (unless `trust` is
    // false) and ConnectTo = `connect_to` (empty: none).
    void configure(const std::vector<std::string>& connect_to, bool trust = true);

    // The current user's MY folder under the machine's certificate store.
    std::filesystem::path my_store() const;

    // A session, connection and request; null handles on failure.
    struct Exchange {
        InternetHandle session, connection, request;
    };
    Exchange open(const std::u16string& host, int port, DWORD flags, const char16_t* verb = u"POST",
                  const char16_t* path = u"/server/XMLServer.php");

    // Sends on `request`; on success reads the status and the whole body.
    static Reply send(HINTERNET request, const std::u16string& headers = {},
                      const std::string& body = {});

    TestCertificates certs_;
    std::unique_ptr<TempMachine> machine_;
};

// "vault.test:443:127.0.0.1:<port>"
std::string connect_entry(const char* name, int from_port, int to_port);
