// The shared fixture of the internet client tests.

#include "https_fixture.h"

#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/text.h"

// Points a temporary machine's internet client at local TLS servers and makes whole exchanges with
// them. A test starts a server, passes its port to configure in a connect entry, then opens a
// request and sends on it. The machine made here must exist before configure or the store path is
// used, and the certificates are checked first because the servers read their files.
void HttpsFixture::SetUp() {
    ASSERT_EQ(certs_.error(), "");
    machine_ = std::make_unique<TempMachine>();
}

std::unique_ptr<TlsTestServer> HttpsFixture::serve(TlsTestServer::Options options) {
    auto server = std::make_unique<TlsTestServer>(options);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one.
    EXPECT_EQ(server->error(), "");
    return server;
}

std::unique_ptr<TlsTestServer> HttpsFixture::serve_tls(const char* cert, std::string answer) {
    TlsTestServer::Options options;
    options.cert = certs_.cert(cert);
    options.key = certs_.key(cert);
    options.answer = std::move(answer);
    return serve(options);
}

void HttpsFixture::configure(const std::vector<std::string>& connect_to, bool trust) {
    std::string ini = "[https]\n";
    if (trust) ini += "CaFile = " + certs_.cert("ca").string() + "\n";
    std::string list;
    for (const std::string& entry : connect_to) list += (list.empty() ? "" : ", ") + entry;
    if (!list.empty()) ini += "ConnectTo = " + list + "\n";
    // With no entries and trust off, the text is the bare section header.
    machine_->reload(ini);
}

std::filesystem::path HttpsFixture::my_store() const {
    const win32::Principal user = win32::principal_of(win32::process_identity());
    return machine_->path("certs") / win32::utf16_to_utf8(user.user.text()) / "MY";
}

HttpsFixture::Exchange HttpsFixture::open(const std::u16string& host, int port, DWORD flags,
                                          const char16_t* verb, const char16_t* path) {
    // Each early return leaves the later handles null. Members are destroyed in reverse order, so
    // the request closes before its connection, and that before its session.
    Exchange x;
    x.session = InternetHandle(
        InternetOpenW(u"VxLxSecureConnect", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!x.session.get()) return x;
    x.connection = InternetHandle(InternetConnectW(x.session.get(), host.c_str(),
                                                   static_cast<INTERNET_PORT>(port), u"", u"",
                                                   INTERNET_SERVICE_HTTP, 0, 0));
    if (!x.connection.get()) return x;
    x.request = InternetHandle(
        HttpOpenRequestW(x.connection.get(), verb, path, nullptr, u"", nullptr, flags, 0));
    return x;
}

Reply HttpsFixture::send(HINTERNET request, const std::u16string& headers, const std::string& body) {
    Reply reply;
    // Clears any older error, so a failed send cannot report one left by an earlier call.
    SetLastError(0);
    reply.sent = HttpSendRequestW(request, headers.empty() ? nullptr : headers.c_str(),
                                  static_cast<DWORD>(headers.size()),
                                  body.empty() ? nullptr : const_cast<char*>(body.data()),
                                  static_cast<DWORD>(body.size())) == TRUE;
    if (!reply.sent) {
        reply.error = GetLastError();
        return reply;
    }
    DWORD length = sizeof reply.status;
    EXPECT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                               &reply.status, &length, nullptr));
    char piece[1022];
    DWORD read = 0;
    // A successful read of 0 bytes marks the end of the body; a failed read ends the loop too.
    while (InternetReadFile(request, piece, sizeof piece, &read) && read > 0)
        reply.body.append(piece, read);
    return reply;
}

std::string connect_entry(const char* name, int from_port, int to_port) {
    return std::string(name) + ":" + std::to_string(from_port) + ":127.0.0.1:" +
           std::to_string(to_port);
}
