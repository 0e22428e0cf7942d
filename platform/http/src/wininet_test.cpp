// The internet client against the local test server: what reaches the
// server, how the reply reads back, the TLS rules, client certificates,
// time-outs, broken replies and bad arguments.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "http/cert_store.h"
#include "http/wininet.h"
#include "https_fixture.h"
#include "support/secret_residue.h"
#include "win32/errors.h"

namespace {

// The set for plain HTTP requests; kSecure below adds only the TLS flag, so both kinds of exchange
// otherwise run under the same options.
constexpr DWORD kSystemFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                               INTERNET_FLAG_KEEP_CONNECTION;
constexpr DWORD kSecure = kSystemFlags | INTERNET_FLAG_SECURE;
// Ends in CRLF as a full header line. Where its size is passed, the count is in UTF-16 units
// without the terminator.
const std::u16string kFormHeader = u"Content-Type: application/x-www-form-urlencoded\r\n";

// The letters a to z over and over, picked by index. With 3000 bytes the last index is 2999, and
// 2999 % 26 = 9 gives 'j'. As 1022 % 26 = 8, a read of 1022 bytes that was lost or repeated would
// shift the letters and show in the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A proxy that is not there: a request that went through it could not connect.
class NoProxyHere {
public:
    // The environment belongs to the whole process, so the object has to live until the last send
    // that is to be tested against it.
    NoProxyHere() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
            ::setenv(name, "http://127.0.0.1:9", 1);
    }
    // Runs also when an ASSERT leaves the test early, so the dead proxy does not stay set for the
    // tests that follow.
    ~NoProxyHere() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(name);
    }
};

using Https = HttpsFixture;

// One exchange from end to end: send, look at what the server recorded, query the status as a
// number and as text, then read the body until a read gives nothing.
TEST_F(Https, PostReachesTheServerAsSentAndTheReplyReadsInPieces) {
    auto server = serve_tls("server", "bytes:3000");
    configure({});
    Exchange x = open(u"127.0.0.1", server->port(), kSecure);
    ASSERT_NE(x.request.get(), nullptr) << GetLastError();

    const std::string body = "frmxml=%3Cx%2F%3E";
    // Both lengths are given outright, so neither the headers nor the body relies on a terminator.
    // The const_cast is there because the parameter is not const; the body is compared with the
    // record afterwards.
    ASSERT_TRUE(HttpSendRequestW(x.request.get(), kFormHeader.c_str(),
                                 static_cast<DWORD>(kFormHeader.size()),
                                 const_cast<char*>(body.data()), static_cast<DWORD>(body.size())))
        << GetLastError();
    // A local copy: r below refers into it, so it has to stay in scope as long as r is used.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/server/XMLServer.php");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("User-Agent"), "VxLxSecureConnect");
    EXPECT_EQ(r.body, body);
    // Nothing the caller did not ask for.
    EXPECT_EQ(r.header("Accept"), std::nullopt);
    EXPECT_EQ(r.header("Expect"), std::nullopt);

    // With HTTP_QUERY_FLAG_NUMBER the answer is a DWORD, not text, and the length says on entry
    // how many bytes the buffer has.
    DWORD status = 0, length = sizeof status;
    ASSERT_TRUE(HttpQueryInfoW(x.request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                               &status, &length, nullptr));
    EXPECT_EQ(status, 200u);
    WCHAR text[4];
    // Lengths are in bytes. "200" and its terminator are four UTF-16 units, so 8 bytes are needed;
    // offering 2 fails and puts 8 in length, which the next query passes on as it stands.
    length = 2;
    EXPECT_FALSE(HttpQueryInfoW(x.request.get(), HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 8u);
    ASSERT_TRUE(HttpQueryInfoW(x.request.get(), HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_EQ(std::u16string(text), u"200");
    // On success the length leaves the terminator out: three units, 6 bytes. On a short buffer it
    // counted the terminator, 8 bytes.
    EXPECT_EQ(length, 6u);

    std::string reply;
    std::vector<DWORD> pieces;
    // A size that does not divide the body: 3000 = 1022 + 1022 + 956, so the last piece with data
    // is a short one.
    char piece[1022];
    DWORD read = 0;
    do {
        // The end of the body is a read that succeeds with 0 bytes, not a failure. The loop tests
        // after the read, so that this 0 is recorded as the fourth piece.
        ASSERT_TRUE(InternetReadFile(x.request.get(), piece, sizeof piece, &read));
        pieces.push_back(read);
        reply.append(piece, read);
    } while (read > 0);
    EXPECT_EQ(pieces, (std::vector<DWORD>{1022, 1022, 956, 0}));
    EXPECT_EQ(reply, pattern(3000));
}

TEST_F(Https, ServerCertificatesAreCheckedByThePlatformRules) {
    NoProxyHere no_proxy;
    struct Case {
        const char* name;
        const char* cert;  // null: plain HTTP
        bool trust_test_ca;
        const char16_t* host;
        // 0 stands for a send that succeeds. Whether the send went through, how many requests the
        // server saw and whether the body is checked all follow from this one value.
        DWORD error;
    };
    const Case cases[] = {
        {"trusted, by name through ConnectTo", "server", true, u"vault.test", 0},
        {"trusted, by address", "server", true, u"127.0.0.1", 0},
        {"test CA not in the trust list", "server", false, u"vault.test", ERROR_INTERNET_INVALID_CA},
        {"issued by an unknown CA", "untrusted", true, u"vault.test", ERROR_INTERNET_INVALID_CA},
        {"for another name", "wrong-name", true, u"vault.test", ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"expired", "expired", true, u"vault.test", ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        {"plain HTTP through ConnectTo", nullptr, true, u"vault.test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = c.cert ? serve_tls(c.cert) : serve({});
        // The port the caller asks for, not the one the server listens on. The connect entry leads
        // vault.test:443, or :80 without TLS, to the port the test server really has.
        const int port = c.cert ? 443 : 80;
        configure({connect_entry("vault.test", port, server->port())}, c.trust_test_ca);
        // The entry covers vault.test only, so the case by address has to name the server's own
        // port. Making a u16string compares the text; two bare pointers would compare addresses.
        Exchange x = open(c.host, c.host == std::u16string(u"vault.test") ? port : server->port(),
                          c.cert ? kSecure : kSystemFlags);
        ASSERT_NE(x.request.get(), nullptr);
        const Reply reply = send(x.request.get(), kFormHeader, "frmxml=");
        EXPECT_EQ(reply.sent, c.error == 0);
        EXPECT_EQ(reply.error, c.error);
        // A refused certificate has to end the exchange before the request is given away: the
        // server must have recorded nothing, not merely have had its reply dropped.
        EXPECT_EQ(server->requests().size(), c.error == 0 ? 1u : 0u);
        if (c.error == 0) {
            EXPECT_EQ(reply.body, "OK");
        }
    }
}

// Follows the caller's whole path on one request handle: a send that fails for want of a
// certificate, a search of the store, the certificate set as an option, and the send repeated.
TEST_F(Https, ClientCertificateIsAskedForThenFoundByIssuerUnit) {
    // The certificate whose issuer lacks the unit sorts first: the search must pass it by.
    ASSERT_TRUE(certs_.install("client-no-ou", my_store(), "a-other"));
    // Under TLS 1.3 a client can finish its side of the handshake before the server objects to the
    // missing certificate, so the refusal arrives later than under 1.2. Both must give the same
    // error.
    for (const char* version : {"1.2", "1.3"}) {
        SCOPED_TRACE(std::string("TLS ") + version);
        TlsTestServer::Options options;
        options.cert = certs_.cert("server");
        options.key = certs_.key("server");
        options.client_ca = certs_.cert("ca");
        options.tls_version = version;
        auto server = serve(options);
        configure({connect_entry("vault.test", 443, server->port())});
        // The first round leaves this file behind, and the second must start without it. Removing
        // a file that is not there is no error, so the first round passes here too.
        std::filesystem::remove(my_store() / "b-client.crt");
        Exchange x = open(u"vault.test", 443, kSecure);

        Reply reply = send(x.request.get(), kFormHeader, "frmxml=");
        EXPECT_FALSE(reply.sent);
        EXPECT_EQ(reply.error, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);

        // The attribute below points into this string and does not own the text, so it must stay
        // alive and unchanged through both searches.
        std::string unit = TestCertificates::test_ou;
        CERT_RDN_ATTR attr{const_cast<char*>("2.5.4.11"), CERT_RDN_ANY_TYPE,
                           {static_cast<DWORD>(unit.size()), reinterpret_cast<BYTE*>(unit.data())}};
        CERT_RDN rdn{1, &attr};
        HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
        ASSERT_NE(store, nullptr);
        // Only the certificate whose issuer has no unit is installed now, so a search that took
        // the first entry would return it instead of null.
        EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                             CERT_FIND_ISSUER_ATTR, &rdn, nullptr),
                  nullptr);
        // Read before the store is closed, as a later call may change the last error.
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        ASSERT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));

        ASSERT_TRUE(certs_.install("client", my_store(), "b-client"));
        // Opened again after the install, so the search runs on a store that can hold the new
        // file. The lower-case name must lead to the same store as "MY" did.
        store = CertOpenSystemStoreW(0, u"my");
        PCCERT_CONTEXT found = CertFindCertificateInStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ISSUER_ATTR, &rdn, nullptr);
        ASSERT_NE(found, nullptr);
        // The buffer is the context itself, not the address of a pointer to it, and the size is
        // that of the structure.
        ASSERT_TRUE(InternetSetOptionW(x.request.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                                       const_cast<CERT_CONTEXT*>(found), sizeof(CERT_CONTEXT)));
        reply = send(x.request.get(), kFormHeader, "frmxml=");
        EXPECT_TRUE(reply.sent) << reply.error;
        EXPECT_EQ(reply.status, 200u);
        // The send without a certificate left no record, so the one request counted is the
        // repeated send.
        EXPECT_EQ(server->requests().size(), 1u);
        // The context is freed before its store: the force flag on the close releases the contexts
        // that are still open, and a free after it would touch memory already gone.
        EXPECT_TRUE(CertFreeCertificateContext(found));
        EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG));
    }
}

// In each case the send itself reports the failure, also when the headers are good and only the
// body breaks off or is too large. The caller therefore learns of it before the first read.
TEST_F(Https, HungCutAndHostileServersEndTheSend) {
    struct Case {
        const char* name;
        std::string answer;
        DWORD error;
    };
    // One byte past the limit, the smallest size that must be refused.
    const std::string over_cap = std::to_string(max_reply_bytes + 1);
    const Case cases[] = {
        {"answer slower than the receive time-out", "delay:60000", ERROR_INTERNET_TIMEOUT},
        {"closed in the middle of the body", "cut:1000", ERROR_INTERNET_CONNECTION_ABORTED},
        {"not an HTTP answer", "garbage", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"announced body over the cap", "bytes:" + over_cap, ERROR_NOT_ENOUGH_MEMORY},
        {"unannounced body over the cap", "stream:" + over_cap, ERROR_NOT_ENOUGH_MEMORY},
    };
    configure({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve_tls("server", c.answer);
        Exchange x = open(u"127.0.0.1", server->port(), kSecure);
        // A short time-out where it is the point; elsewhere room for a loaded
        // machine to produce a large answer.
        DWORD receive_ms = c.error == ERROR_INTERNET_TIMEOUT ? 1000 : 15000;
        ASSERT_TRUE(InternetSetOptionW(x.request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT,
                                       &receive_ms, sizeof receive_ms));
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = send(x.request.get(), kFormHeader, "frmxml=");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(reply.sent);
        EXPECT_EQ(reply.error, c.error);
        // The time-out, not the 30 s default nor the server's 60 s, ended it.
        EXPECT_LT(took, std::chrono::seconds(20));
        if (c.error == ERROR_INTERNET_TIMEOUT) {
            // Allows 100 ms of slack under the 1000 ms set, and shows that the send did wait and
            // did not fail at once for some other reason.
            EXPECT_GE(took, std::chrono::milliseconds(900));
        }
        // A failed send leaves nothing to read, not even the bytes that came before the break: the
        // handle answers as if no reply had ever arrived.
        DWORD read = 0;
        char byte;
        EXPECT_FALSE(InternetReadFile(x.request.get(), &byte, 1, &read));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
}

TEST_F(Https, robust_ATricklingAnswerEndsAtTheExchangesDeadline) {
    // One byte every 300 ms: never idle for 2 s, yet 18 s to the last byte.
    auto server = serve_tls("server", "trickle:60:300");
    configure({});
    Exchange x = open(u"127.0.0.1", server->port(), kSecure);
    // A limit on idle time alone would start afresh with each byte and let the answer run its 18
    // s. An end between 1.9 s and 10 s shows that the exchange as a whole is limited.
    DWORD timeout_ms = 2000;
    for (const DWORD option : {INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
        ASSERT_TRUE(InternetSetOptionW(x.request.get(), option, &timeout_ms, sizeof timeout_ms));
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = send(x.request.get(), kFormHeader, "frmxml=");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.sent);
    EXPECT_EQ(reply.error, ERROR_INTERNET_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Https, ClosingTheSessionCancelsASendInProgress) {
    auto server = serve_tls("server", "delay:60000");
    configure({});
    Exchange x = open(u"127.0.0.1", server->port(), kSecure);
    // The bare handle is taken before the thread starts, so the sender never touches x, whose
    // members this thread releases.
    HINTERNET request = x.request.get();
    // Written by the sender and read here only after join(), which orders the two; no lock is
    // needed.
    Reply reply;
    std::thread sender([&] { reply = send(request); });
    // Bounded wait until the request has reached the server.
    for (int i = 0; i < 2000 && server->requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    // release() hands the handle over, so that x does not close it a second time. Closing the
    // session also closes the connection and the request, which is why those two are released
    // below without a close.
    ASSERT_TRUE(InternetCloseHandle(x.session.release()));
    sender.join();
    x.connection.release();
    x.request.release();
    EXPECT_FALSE(reply.sent);
    EXPECT_EQ(reply.error, ERROR_INTERNET_OPERATION_CANCELLED);
    // The server would answer only after 60 s, so a sender back within 10 s was woken by the
    // close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A connection keeps its credentials as wiped UTF-8: text outside ASCII after
// the password makes the UTF-8 longer than the text while it is written, and
// no part of it is left in freed memory by that, by a send, or by the close.
TEST_F(Https, secrets_a_connections_password_leaves_no_copy) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    auto server = serve({});
    configure({});
    const std::u16string password = u"Hunter2Zq8vxR7w";
    // In UTF-16 this is 15 + 1 + 6 + 2 = 24 units, in UTF-8 15 + 2 + 18 + 4 = 39 bytes. A buffer
    // sized by the 24 units has to grow after the password is already in it, and the block it
    // leaves would hold a copy.
    const std::u16string typed = password + u"\u00fc\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\U0001F600";
    SecretResidue residue;
    // Only the ASCII part is searched for, and it is planted before the session opens, so the
    // connection's whole life comes after it.
    residue.plant("password", password);
    {
        // The inner scope closes request, connection and session, in that order, before the hits
        // are counted; the copies left by closing are thus counted too.
        const InternetHandle session(
            InternetOpenW(u"VxLxSecureConnect", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        const InternetHandle connection(InternetConnectW(session.get(), u"127.0.0.1",
                                                         static_cast<INTERNET_PORT>(server->port()), u"ann",
                                                         typed.c_str(), INTERNET_SERVICE_HTTP, 0, 0));
        ASSERT_NE(connection.get(), nullptr);
        const InternetHandle request(
            HttpOpenRequestW(connection.get(), u"POST", u"/", nullptr, u"", nullptr, kSystemFlags, 0));
        EXPECT_TRUE(send(request.get()).sent);
    }
    EXPECT_EQ(residue.hits(), 0u) << residue.report();
}

TEST_F(Https, NothingListeningIsCannotConnect) {
    int port;
    {
        // Started only to get a port that was free a moment ago. The server is gone at the end of
        // this scope, so the connection finds nobody there.
        auto server = serve({});
        port = server->port();
    }
    configure({});
    Exchange x = open(u"127.0.0.1", port, kSystemFlags);
    EXPECT_EQ(send(x.request.get()).error, ERROR_INTERNET_CANNOT_CONNECT);
}

// Each row is one call that must fail with exactly the error named. The rows share the handles and
// variables below by reference and run in order, so what one row writes the next ones see.
TEST_F(Https, BadArgumentsAndHandlesAreRefused) {
    auto server = serve({});
    configure({});
    Exchange x = open(u"127.0.0.1", server->port(), kSystemFlags);
    ASSERT_NE(x.request.get(), nullptr);
    HINTERNET session = x.session.get(), connection = x.connection.get(), request = x.request.get();
    // The zeros are inputs as well: value is the time-out of zero and the bytes that are no
    // certificate context, and length is the buffer that is too short.
    DWORD read = 0, value = 0, length = 0;
    // Makes calls that return a handle fit the table: null counts as FALSE, a refusal.
    auto opened = [](HINTERNET h) { return h ? TRUE : FALSE; };
    const struct {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"header line with a bare LF",
         [&] { return HttpSendRequestW(request, u"X-A: 1\nX-B: 2\r\n", ICU_NUL_TERMINATED, nullptr, 0); },
         ERROR_INVALID_PARAMETER},
        {"header line with a bare CR",
         [&] { return HttpSendRequestW(request, u"X-A: 1\rX-B: 2", ICU_NUL_TERMINATED, nullptr, 0); },
         ERROR_INVALID_PARAMETER},
        {"header without a name", [&] { return HttpSendRequestW(request, u": x", 3, nullptr, 0); },
         ERROR_INVALID_PARAMETER},
        {"null headers with a length", [&] { return HttpSendRequestW(request, nullptr, 5, nullptr, 0); },
         ERROR_INVALID_PARAMETER},
        {"null body with a length", [&] { return HttpSendRequestW(request, nullptr, 0, nullptr, 5); },
         ERROR_INVALID_PARAMETER},
        {"read before any reply", [&] { return InternetReadFile(request, &value, 4, &read); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"status before any reply",
         [&] { return HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, &value, &length, nullptr); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"read into null", [&] { return InternetReadFile(request, nullptr, 4, &read); },
         ERROR_INVALID_PARAMETER},
        {"send on a session", [&] { return HttpSendRequestW(session, nullptr, 0, nullptr, 0); },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"unknown option", [&] { return InternetSetOptionW(request, 9999, &value, 4); },
         ERROR_INTERNET_INVALID_OPTION},
        {"time-out of the wrong size",
         [&] { return InternetSetOptionW(request, INTERNET_OPTION_SEND_TIMEOUT, &value, 2); },
         ERROR_INTERNET_BAD_OPTION_LENGTH},
        {"time-out of zero",
         [&] { return InternetSetOptionW(request, INTERNET_OPTION_SEND_TIMEOUT, &value, 4); },
         ERROR_INVALID_PARAMETER},
        {"client certificate on a connection",
         [&] {
             // The size is the right one, so the kind of handle is what gets refused: a client
             // certificate belongs to a request.
             return InternetSetOptionW(connection, INTERNET_OPTION_CLIENT_CERT_CONTEXT, &value,
                                       sizeof(CERT_CONTEXT));
         },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"client certificate that is no context",
         [&] {
             // Here handle and size are both right; the pointer leads to a plain DWORD and must be
             // turned down as no context.
             return InternetSetOptionW(request, INTERNET_OPTION_CLIENT_CERT_CONTEXT, &value,
                                       sizeof(CERT_CONTEXT));
         },
         ERROR_INVALID_PARAMETER},
        {"query into a short buffer",
         [&] { return InternetQueryOptionW(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &value, &length); },
         ERROR_INSUFFICIENT_BUFFER},
        {"port 0",
         [&] {
             return opened(InternetConnectW(session, u"127.0.0.1", 0, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0));
         },
         ERROR_INVALID_PARAMETER},
        {"host that is more than a name",
         [&] {
             // The slash and the question mark would carry a path and a query into the host, so
             // the whole string is refused instead of being cut at the slash.
             return opened(InternetConnectW(session, u"a.test/x?", 80, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0));
         },
         ERROR_INVALID_PARAMETER},
        {"verification switched off by a flag",
         [&] {
             const DWORD ignore_name = 0x00001000;
             // The refusal comes at opening, so no request handle that skips the name check ever
             // exists.
             return opened(HttpOpenRequestW(connection, u"GET", u"/", nullptr, nullptr, nullptr,
                                            INTERNET_FLAG_SECURE | ignore_name, 0));
         },
         ERROR_INVALID_PARAMETER},
        {"path with a blank",
         [&] { return opened(HttpOpenRequestW(connection, u"GET", u"/a b", nullptr, nullptr, nullptr, 0, 0)); },
         ERROR_INVALID_PARAMETER},
        {"request opened on a session",
         [&] { return opened(HttpOpenRequestW(session, u"GET", u"/", nullptr, nullptr, nullptr, 0, 0)); },
         ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left, so a call that fails without setting an error cannot
        // pass on an old code.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The rows that call HttpSendRequestW were refused before anything was sent.
    EXPECT_TRUE(server->requests().empty());
    // Left by the row with the short buffer: the length went in as 0 and came back as the 4 bytes
    // needed.
    EXPECT_EQ(length, sizeof(DWORD));

    // Time-outs: 30 s unless set; a handle opened later starts with its parent's.
    DWORD ms = 0;
    length = sizeof ms;
    ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, &length));
    EXPECT_EQ(ms, 30000u);
    ms = 1234;
    // Set on the connection after request was opened and before later is, so later is the handle
    // that can start with 1234.
    ASSERT_TRUE(InternetSetOptionW(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    InternetHandle later(HttpOpenRequestW(connection, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0));
    // Cleared so that the 1234 expected below can only come from the query, not from the value
    // just set.
    ms = 0;
    ASSERT_TRUE(InternetQueryOptionW(later.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, &length));
    EXPECT_EQ(ms, 1234u);

    // Closing the session closes what was opened from it; a second close is 6.
    ASSERT_TRUE(InternetCloseHandle(x.session.release()));
    // All four handles were closed with the session, including later, which was opened last; its
    // wrapper gives it up here so that it is not closed again on leaving the test.
    for (HINTERNET h : {session, connection, request, later.release()}) {
        EXPECT_FALSE(InternetCloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The two wrappers still hold handles that are closed by now and must let go of them before x
    // is destroyed.
    x.connection.release();
    x.request.release();
    // The same read on the open handle gave ERROR_INTERNET_INCORRECT_HANDLE_STATE in the table;
    // once closed, the handle is not known at all, and that error comes first.
    EXPECT_FALSE(InternetReadFile(request, &value, 4, &read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
