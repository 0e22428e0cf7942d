// The online recovery service's web client against the local test server:
// the form it posts, the server certificate rules, the bounded reply and the
// client certificate the server may ask for.

#include "online/secure_connect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "https_fixture.h"
#include "win32/errors.h"

namespace {

constexpr char16_t kCannotSend[] = u"Cannot perform http request";
constexpr char16_t kClientCertificateNeeded[] =
    u"Cannot perform HTTP request, client authentication needed but couldnt detect required "
    u"client certificate";

// Keeps the low byte of each character, which loses nothing for replies, as read_response makes no
// character above 0xFF.
std::string bytes_of(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += static_cast<char>(c);
    return out;
}

// Pins the strict form of the encoding: the marks - _ . ~ are escaped too, and a carriage return
// and line feed become two plus signs, not one.
TEST(SecureConnectEncoding, Form) {
    EXPECT_EQ(CVxLxSecureConnect::url_encode("a b=c"), "a+b%3Dc");
    EXPECT_EQ(CVxLxSecureConnect::url_encode("\xE9"), "%E9");
    EXPECT_EQ(CVxLxSecureConnect::url_encode("\t\r\n\v\f"), "+++++");
    EXPECT_EQ(CVxLxSecureConnect::url_encode("Az09-_.~"), "Az09%2D%5F%2E%7E");
}

class SecureConnectTest : public HttpsFixture {
protected:
    // A client aimed at test_name:443 over TLS, mapped onto `server`.
    void aim(CVxLxSecureConnect& client, const TlsTestServer& server) {
        configure({connect_entry(TestCertificates::test_name, 443, server.port())});
        client.set_server(u"vault.test", u"/server/XMLServer.php");
        // The default flags carry no TLS, so it is added here. The port is left alone, because a
        // new client already starts with the HTTPS default, the 443 that the entry above maps.
        client.set_request_flags(CVxLxSecureConnect::default_request_flags | INTERNET_FLAG_SECURE);
    }

    // open, post and read as the worker does; the reply, or nullopt.
    static std::optional<std::u16string> exchange(CVxLxSecureConnect& client, const WCHAR* text) {
        client.set_request_text(text);
        // Stays nullopt when opening or posting fails, so the tests can tell that apart from a
        // reply that was read as empty or refused for its size.
        std::optional<std::u16string> reply;
        if (client.open(u"POST") && client.post()) reply = client.read_response();
        // Closing leaves the last error text and code in place for the checks that follow, and
        // lets the same client run another exchange.
        client.close();
        return reply;
    }
};

TEST_F(SecureConnectTest, PostsTheDocumentAsAForm) {
    auto server = serve_tls("server", "body:<r/>");
    CVxLxSecureConnect client;
    aim(client, *server);
    EXPECT_EQ(exchange(client, u"<x/>"), u"<r/>");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/server/XMLServer.php");
    EXPECT_EQ(requests[0].body, "frmxml=%3Cx%2F%3E");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("User-Agent"), "VxLxSecureConnect");

    // Non-ASCII text goes out as UTF-8, form-encoded.
    EXPECT_TRUE(exchange(client, u"\u00E9\U0001F600 "));
    // U+00E9 takes two bytes, C3 A9. The second character is a surrogate pair in UTF-16 and must
    // come out as one four-byte sequence, not as two encoded halves; the space at the end becomes
    // the plus sign.
    EXPECT_EQ(server->requests().at(1).body, "frmxml=%C3%A9%F0%9F%98%80+");
}

// Each bad certificate must fail with its own error code, which shows that the name, the issuer
// and the dates are checked separately.
TEST_F(SecureConnectTest, RefusesServersThatFailVerification) {
    struct Case {
        const char* cert;
        DWORD error;
    };
    const Case cases[] = {
        {"wrong-name", ERROR_INTERNET_SEC_CERT_CN_INVALID},
        {"untrusted", ERROR_INTERNET_INVALID_CA},
        {"expired", ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        auto server = serve_tls(c.cert);
        CVxLxSecureConnect client;
        aim(client, *server);
        EXPECT_EQ(exchange(client, u"<x/>"), std::nullopt);
        EXPECT_EQ(client.last_error_text(), kCannotSend);
        EXPECT_EQ(client.last_error_code(), c.error);
        // The form can hold passwords, so it matters that no request reached the server, not just
        // that the client reported an error.
        EXPECT_TRUE(server->requests().empty());
    }
}

// The sizes sit on both sides of max_reply_bytes, 1024 * 1024 = 1048576. The reply of 3000 bytes
// is longer than two read pieces of 1022, so it takes at least three reads to join.
TEST_F(SecureConnectTest, ReadsRepliesUpToTheCap) {
    struct Case {
        const char* name;
        std::string answer;
        std::size_t length;  // characters read; 0 also for a refused reply
        bool refused;
    };
    const Case cases[] = {
        {"3000 bytes", "bytes:3000", 3000, false},
        {"exactly the cap", "bytes:1048576", 1048576, false},
        {"one byte over the cap", "bytes:1048577", 0, true},
        {"empty", "body:", 0, false},
        {"high bytes kept as they came", "hex:00e9ff", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve_tls("server", c.answer);
        CVxLxSecureConnect client;
        aim(client, *server);
        const auto reply = exchange(client, u"<x/>");
        // Holds for the refused reply too: the post succeeded, and read_response answers with an
        // empty text, so only the error checks below tell it from an empty body.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), c.length);
        if (c.refused) {
            EXPECT_EQ(client.last_error_text(), kCannotSend);
            EXPECT_EQ(client.last_error_code(), ERROR_NOT_ENOUGH_MEMORY);
        }
        if (c.length == 3000) {
            // Each byte one character, in order (the server's alphabet).
            EXPECT_EQ(bytes_of(reply->substr(0, 28)), "abcdefghijklmnopqrstuvwxyzab");
        }
        if (c.answer.starts_with("hex:")) {
            // Built from a list because the first character is zero; a literal passed as a pointer
            // would end there and compare as empty.
            EXPECT_EQ(*reply, (std::u16string{0, 0xE9, 0xFF}));
        }
    }
}

TEST_F(SecureConnectTest, FailuresOfTheExchangeAreReported) {
    auto server = serve_tls("server", "cut:500");
    CVxLxSecureConnect client;
    aim(client, *server);
    // No value, rather than an empty reply, places the failure before the reading; the error text
    // then narrows it to the send.
    EXPECT_EQ(exchange(client, u"<x/>"), std::nullopt);
    EXPECT_EQ(client.last_error_text(), kCannotSend);
    EXPECT_EQ(client.last_error_code(), ERROR_INTERNET_CONNECTION_ABORTED);

    // Each bad setting stops open() at a different step: the space in the host fails the
    // connection, the one in the path fails the request. The error texts tell the two apart.
    client.set_server(u"bad host", u"/");
    EXPECT_FALSE(client.open(u"POST"));
    EXPECT_EQ(client.last_error_text(), u"Cannot connect to internet");
    client.set_server(u"vault.test", u"/a path");
    EXPECT_FALSE(client.open(u"POST"));
    EXPECT_EQ(client.last_error_text(), u"Cannot perform HTTP request");
    // Both failed openings have cleaned up after themselves and no certificate store was opened,
    // so there is nothing to close.
    EXPECT_EQ(client.close(), FALSE);
}

TEST_F(SecureConnectTest, PresentsAClientCertificateWhenAsked) {
    struct Case {
        const char* name;
        // A null ends the list early, so the empty store's case installs nothing.
        const char* installed[3];  // certificates put in MY, in file order
        bool drop_key;             // the first certificate loses its key
        bool sent;
    };
    // The cases cover the ways through set_client_certificate: no candidate, a candidate accepted
    // at once, one refused before another is accepted, and every candidate refused.
    const Case cases[] = {
        {"empty store", {}, false, false},
        {"another issuer", {"client-no-ou"}, false, false},
        {"matching issuer", {"client"}, false, true},
        {"a key-less match is passed over", {"client", "client"}, true, true},
        {"only a key-less match", {"client"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer::Options options;
        options.cert = certs_.cert("server");
        options.key = certs_.key("server");
        options.client_ca = certs_.cert("ca");
        auto server = serve(options);
        // Each case starts with a fresh store, or the certificates of the case before would still
        // match.
        std::filesystem::remove_all(my_store());
        std::filesystem::create_directories(my_store());
        // A file that is no certificate is skipped by the store.
        std::ofstream(my_store() / "0-junk.crt") << "not a certificate\n";
        for (int i = 0; i < 3 && c.installed[i]; ++i) {
            // The numbers keep the file order: "1-cert" comes before "2-cert", so the certificate
            // without its key is met first and the search has to go on.
            const std::string as = std::to_string(i + 1) + "-cert";
            ASSERT_TRUE(certs_.install(c.installed[i], my_store(), as));
            if (i == 0 && c.drop_key) std::filesystem::remove(my_store() / (as + ".key"));
        }
        CVxLxSecureConnect client;
        aim(client, *server);
        client.set_issuer_unit(u"Recovery Clients");
        const auto reply = exchange(client, u"<x/>");
        EXPECT_EQ(reply.has_value(), c.sent);
        if (c.sent) {
            EXPECT_EQ(*reply, u"OK");
            // The form was sent twice, but the first attempt ended when the certificate was asked
            // for and left no request on the server.
            EXPECT_EQ(server->requests().size(), 1u);
        } else {
            // The text is the same whether nothing matched or the match was refused, because
            // send_form replaces the text of the step that failed.
            EXPECT_EQ(client.last_error_text(), kClientCertificateNeeded);
            EXPECT_TRUE(server->requests().empty());
        }
    }
}

}  // namespace
