// The request worker of the online recovery service against the local test
// server: its settings, the exchange and what a bad reply leaves, the rule
// that keeps credentials off plain HTTP, and a stop that never waits on the
// server.

#include "online/ironhold_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "https_fixture.h"
#include "support/secret_residue.h"
#include "manager/client_manager.h"
#include "online/recovery_settings.h"
#include "ui/messages.h"
#include "ui/windows.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

using namespace std::chrono_literals;

// A request of that content type; `mark` tells requests apart at the server.
CIronholdMessagePtr request(std::u16string_view type, HWND window,
                            std::u16string_view mark = u"m") {
    CIronholdMessagePtr message(CIronholdMessage::make());
    // Nests the type where carries_credentials looks for it: IronholdSubscription, Document,
    // ContentType. `mark` goes into the Body unescaped, so a caller can pass whole elements, as
    // the password test does.
    const std::u16string text =
        u"<?xml version=\"1.0\"?><IronholdSubscription><Document><ContentType>" +
        std::u16string(type) + u"</ContentType><Body>" + std::u16string(mark) +
        u"</Body></Document></IronholdSubscription>";
    EXPECT_TRUE(message->load_text(text.c_str()));
    message->set_window(window);
    return message;
}

HWND make_page() {
    // The system's own Static class spares registering one. Posted notices land in the queue of
    // the thread that creates the window, so the test that makes it must also be the one that
    // reads them.
    return CreateWindowExW(0, u"Static", u"page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           nullptr);
}

// The reply notices waiting for this thread, taken.
std::vector<MSG> take_notices() {
    std::vector<MSG> notices;
    MSG msg;
    // A null window takes the notice for whichever window of this thread it was posted to, and the
    // one-number range leaves other messages queued. The call does not wait: an empty result means
    // only that nothing has been posted yet.
    while (PeekMessageW(&msg, nullptr, WM_IRONHOLD_REPLY, WM_IRONHOLD_REPLY, PM_REMOVE))
        notices.push_back(msg);
    return notices;
}

// Waits (bounded in real time) until `done` holds.
template <typename Done>
bool wait_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        // Tested after `done`, so a condition that comes true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void set_value(const WCHAR* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // ASSERT_EQ leaves only this helper: if the key cannot be made, the calling test goes on with
    // the value unset.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Type and size are stored as given, with no check that they fit the data; the bad-value cases
    // depend on this.
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_text(const WCHAR* name, std::u16string_view text) {
    const std::u16string stored(text);
    // The size is in bytes and includes the terminator: "vault.test" is 10 characters, so (10 + 1)
    // * 2 = 22 bytes.
    set_value(name, REG_SZ, stored.c_str(),
              static_cast<DWORD>((stored.size() + 1) * sizeof(WCHAR)));
}

void set_flag(const WCHAR* name, DWORD value) {
    set_value(name, REG_DWORD, &value, sizeof value);
}

void remove_settings() {
    // The result is ignored because the key may not exist yet, as before the first case.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY);
}

// The "all three" row shows that good values are taken, so the defaults in the other rows come
// from refusing a value and not from ignoring the registry.
TEST(RecoverySettings, BadValuesGiveTheDefaults) {
    TempMachine machine;
    // One character past the limit must be refused, while `longest`, exactly at the limit, must be
    // accepted.
    const std::u16string too_long(VXLX_recovery_settings::max_text + 1, u'h');
    const std::u16string longest(VXLX_recovery_settings::max_text, u'h');
    // Zero would turn TLS off if it were accepted, so the two-byte flag row can tell a refused
    // value from one that was read.
    const DWORD zero = 0;
    struct Case {
        const char* name;
        std::function<void()> store;
        std::u16string server, path;
        bool tls;
    };
    const std::u16string def = VXLX_recovery_settings::default_server;
    const std::u16string path = VXLX_recovery_settings::default_path;
    // The raw sizes make the faults: 20 bytes hold the ten characters of "vault.test" and no
    // terminator, 5 bytes cut the terminator of "ab" in half, and 6 bytes are a complete "/y"
    // stored under the wrong type.
    const std::vector<Case> cases = {
        {"no key", [] {}, def, path, true},
        {"all three",
         [] {
             set_text(u"RecoveryXmlServer", u"vault.test");
             set_text(u"RecoveryXmlUrl", u"/x.php");
             set_flag(u"SSLEnabled", 0);
         },
         u"vault.test", u"/x.php", false},
        {"server as a number", [&] { set_value(u"RecoveryXmlServer", REG_DWORD, &zero, 4); }, def,
         path, true},
        {"server without terminator",
         [] { set_value(u"RecoveryXmlServer", REG_SZ, u"vault.test", 20); }, def, path, true},
        {"server empty", [] { set_text(u"RecoveryXmlServer", u""); }, def, path, true},
        {"server too long", [&] { set_text(u"RecoveryXmlServer", too_long); }, def, path, true},
        {"server of the longest length", [&] { set_text(u"RecoveryXmlServer", longest); }, longest,
         path, true},
        {"server of an odd size", [] { set_value(u"RecoveryXmlServer", REG_SZ, u"ab\0", 5); }, def,
         path, true},
        {"path as binary", [] { set_value(u"RecoveryXmlUrl", REG_BINARY, u"/y\0", 6); }, def, path,
         true},
        {"flag as text", [] { set_text(u"SSLEnabled", u"0"); }, def, path, true},
        {"flag of two bytes", [&] { set_value(u"SSLEnabled", REG_DWORD, &zero, 2); }, def, path,
         true},
        {"flag of any other number", [] { set_flag(u"SSLEnabled", 7); }, def, path, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the key, so a value stored by the row before cannot stand in for
        // one that this row leaves out.
        remove_settings();
        c.store();
        const VXLX_recovery_settings settings = VXLX_read_recovery_settings();
        EXPECT_EQ(settings.server, c.server);
        EXPECT_EQ(settings.path, c.path);
        EXPECT_EQ(settings.tls, c.tls);
    }
}

// Gives each test a window to receive notices and two servers under one name. Which server
// recorded a request shows whether it went over TLS or plain HTTP.
class RequestWorkerTest : public HttpsFixture {
protected:
    void SetUp() override {
        HttpsFixture::SetUp();
        page_ = make_page();
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override {
        // Takes the notices a test left unread, so they cannot be counted by the next test on this
        // thread.
        take_notices();
        DestroyWindow(page_);
    }

    // TLS and plain servers for vault.test:443 and :80, and the worker
    // aimed at vault.test.
    void serve_both(const std::string& answer) {
        // A repeated call replaces both servers and with them their request records, which is why
        // the table tests can expect a count of one in every row.
        tls_ = serve_tls("server", answer);
        TlsTestServer::Options plain;
        plain.answer = answer;
        plain_ = serve(plain);
        // The channel sets only the default ports, 443 and 80; these entries lead them to the
        // ports the two local servers listen on.
        configure({connect_entry(TestCertificates::test_name, 443, tls_->port()),
                   connect_entry(TestCertificates::test_name, 80, plain_->port())});
        // Path and SSLEnabled are left alone, so the built-in path and TLS apply unless a test
        // stores its own.
        set_text(u"RecoveryXmlServer", u"vault.test");
    }

    HWND page_ = nullptr;
    std::unique_ptr<TlsTestServer> tls_, plain_;
};

TEST_F(RequestWorkerTest, AnswersRequestsInOrderAndTellsTheirWindow) {
    serve_both("body:<r/>");
    CIronholdChannel channel;
    CIronholdMessagePtr a = request(u"RequestLogin", page_, u"first");
    CIronholdMessagePtr b = request(u"RequestUserExists", page_, u"second");
    // Kept only to compare addresses later; ownership passes to the queue, and then to the worker.
    CIronholdMessage* first = a.get();
    CIronholdMessage* second = b.get();
    // Both requests are queued before the worker starts, so their order does not depend on thread
    // timing.
    ASSERT_TRUE(channel.queue_request(std::move(a)));
    ASSERT_TRUE(channel.queue_request(std::move(b)));
    ASSERT_TRUE(channel.start());

    std::vector<MSG> notices;
    ASSERT_TRUE(wait_until([&] {
        // take_notices removes what it returns and the two notices may arrive in different rounds,
        // so they are gathered across calls.
        for (const MSG& m : take_notices()) notices.push_back(m);
        return notices.size() >= 2;
    }));
    // Each notice is posted after its reply is queued, so two notices mean both replies are there.
    // stop then joins the worker, and nothing changes during the checks below.
    channel.stop();
    EXPECT_FALSE(channel.running());
    for (const MSG& notice : notices) {
        EXPECT_EQ(notice.hwnd, page_);
        EXPECT_EQ(notice.wParam, 0u);
        EXPECT_EQ(notice.lParam, 0);
    }
    // The replies come back in the requests' own messages, in order, each
    // holding the server's document in place of the request.
    for (CIronholdMessage* expected : {first, second}) {
        CIronholdMessagePtr reply = channel.take_reply();
        ASSERT_EQ(reply.get(), expected);
        ASSERT_NE(reply->root(), nullptr);
        // root() stands above the document's top element, so `r` is looked for as its child.
        EXPECT_NE(reply->root()->child(0, u"r"), nullptr);
        EXPECT_EQ(reply->root()->child(0, u"IronholdSubscription"), nullptr);
    }
    EXPECT_EQ(channel.take_reply(), nullptr);
    const auto requests = tls_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("first"), std::string::npos);
    EXPECT_NE(requests[1].body.find("second"), std::string::npos);
    // No path was stored, so this is the built-in one.
    EXPECT_EQ(requests[0].path, "/server/XMLServer.php");
}

// Calls exchange on the test's own thread, so its result, the notice and the queued reply can be
// checked at once without waiting. `queued` predicts all three, because they must happen together
// or not at all.
TEST_F(RequestWorkerTest, ABadReplyDropsItsRequest) {
    struct Case {
        const char* name;
        std::string answer;
        bool queued;
    };
    // The failures meet different checks in exchange: an empty body stops at reply.empty(), the
    // NUL at the search for one, and text without an element at the loader or at first_child().
    // 1048577 is 1024 * 1024 + 1, one byte over the limit.
    const Case cases[] = {
        {"a document", "body:<r>a</r>", true},
        {"nothing", "body:", false},
        {"not XML", "body:<r><x></r>", false},
        {"plain text", "body:refused", false},
        {"a NUL byte inside", "hex:3c722f3e003c782f3e", false},  // <r/> NUL <x/>
        {"over 1 MiB", "bytes:1048577", false},
        {"cut mid-body", "cut:100", false},
        {"not HTTP", "garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_both(c.answer);
        CIronholdChannel channel;
        EXPECT_EQ(channel.exchange(request(u"RequestActivation", page_)), c.queued);
        EXPECT_EQ(take_notices().size(), c.queued ? 1u : 0u);
        EXPECT_EQ(channel.take_reply() != nullptr, c.queued);
        EXPECT_EQ(channel.take_reply(), nullptr);
        // The failed rows count one request too: it was sent, its reply was refused, and it was
        // not tried again.
        EXPECT_EQ(tls_->requests().size(), 1u);
    }
}

// A login's password leaves no copy in this process whether the server
// answers, fails, or the request is refused without TLS; text outside ASCII
// after it makes the form's UTF-8 grow while it is built.
TEST_F(RequestWorkerTest, secrets_a_login_leaves_no_password_behind) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    // Letters and digits only: the form carries it as it stands, so a copy
    // of the form is found as well as one of the document.
    const std::u16string password = u"Hunter2Zq8vxR7w";
    // The two characters outside ASCII are one UTF-16 unit each but take 2 and 3 bytes in UTF-8,
    // so the encoded form is longer than its count of characters.
    const std::u16string mark = u"<Login><Email>ann@example.test</Email><Password>" + password +
                                u"</Password></Login><Note>\u00fc\u20ac after it</Note>";
    struct Case {
        const char* name;
        std::string answer;
        DWORD tls;
        bool queued;
    };
    const Case cases[] = {
        {"answered", "body:<r/>", 1, true},
        {"no reply", "body:", 1, false},
        {"refused without TLS", "body:<r/>", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_both(c.answer);
        set_flag(u"SSLEnabled", c.tls);
        // request() frees its own temporary strings, password included, before the residue object
        // exists.
        CIronholdMessagePtr message = request(u"RequestLogin", page_, mark);
        SecretResidue residue;
        residue.plant("password", password);
        {
            // The channel and the reply both end inside this block, so whatever they free is
            // covered by the count after it.
            CIronholdChannel channel;
            EXPECT_EQ(channel.exchange(std::move(message)), c.queued);
            EXPECT_EQ(channel.take_reply() != nullptr, c.queued);
        }
        take_notices();
        EXPECT_EQ(residue.hits(), 0u) << residue.report();
    }
}

TEST_F(RequestWorkerTest, SettingsAreReadForEveryRequest) {
    serve_both("body:<r/>");
    CIronholdChannel channel;
    // This content type is not in the list of carries_credentials, so the same request can be sent
    // again below with TLS off.
    ASSERT_TRUE(channel.exchange(request(u"RequestMemorableAndRates", page_)));
    EXPECT_EQ(tls_->requests().size(), 1u);
    EXPECT_EQ(channel.port(), INTERNET_DEFAULT_HTTPS_PORT);
    EXPECT_NE(channel.request_flags() & INTERNET_FLAG_SECURE, 0u);

    set_flag(u"SSLEnabled", 0);
    set_text(u"RecoveryXmlUrl", u"/other.php");
    ASSERT_TRUE(channel.exchange(request(u"RequestMemorableAndRates", page_)));
    ASSERT_EQ(plain_->requests().size(), 1u);
    EXPECT_EQ(plain_->requests()[0].path, "/other.php");
    EXPECT_EQ(channel.port(), INTERNET_DEFAULT_HTTP_PORT);
    EXPECT_EQ(channel.request_flags() & INTERNET_FLAG_SECURE, 0u);
    // The first exchange set the secure flag on this same channel; equality with the defaults
    // shows that the second cleared it and changed no other flag.
    EXPECT_EQ(channel.request_flags(), CVxLxSecureConnect::default_request_flags);
    EXPECT_EQ(tls_->requests().size(), 1u);
}

TEST_F(RequestWorkerTest, WithoutTheKeyTheBuiltInServerIsAskedOverTls) {
    auto server = serve_tls("server");
    // No server is stored in this test, so the channel asks for the built-in name, which this
    // entry leads to the local server.
    configure({connect_entry("recovery-service.invalid", 443, server->port())});
    CIronholdChannel channel;
    EXPECT_FALSE(channel.exchange(request(u"RequestMemorableAndRates", page_)));
    // Reached on 443 with TLS, and refused: the test server's certificate
    // is not for the built-in name.
    EXPECT_EQ(channel.last_error_code(), ERROR_INTERNET_SEC_CERT_CN_INVALID);
}

TEST_F(RequestWorkerTest, CredentialsAreNeverSentWithoutTls) {
    serve_both("body:<r/>");
    set_flag(u"SSLEnabled", 0);
    CIronholdChannel channel;
    // The lower-case spelling checks that the content type is compared without regard to case.
    for (const char16_t* type : {u"RequestLogin", u"RequestNewAccount", u"RequestUserInfo",
                                 u"requestlogin", u"RequestActivation", u"RequestUserExists"}) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(type)));
        EXPECT_FALSE(channel.exchange(request(type, page_)));
        // exchange also returns false when a connection fails; the text shows that the request was
        // refused before anything was opened.
        EXPECT_EQ(channel.last_error_text(), CIronholdChannel::credentials_need_tls);
    }
    EXPECT_TRUE(plain_->requests().empty());
    EXPECT_TRUE(take_notices().empty());
    // The same channel still sends an unlisted type after six refusals, which also shows that the
    // plain server could be reached all along.
    EXPECT_TRUE(channel.exchange(request(u"RequestMemorableAndRates", page_)));
    EXPECT_EQ(plain_->requests().size(), 1u);
}

TEST_F(RequestWorkerTest, StopCancelsAnExchangeWithASilentServer) {
    serve_both("delay:60000");
    CIronholdChannel channel;
    ASSERT_TRUE(channel.queue_request(request(u"RequestLogin", page_)));
    ASSERT_TRUE(channel.start());
    // Waits until the server has the request, so that stop meets an exchange in progress and not
    // an idle worker.
    ASSERT_TRUE(wait_until([&] { return tls_->requests().size() == 1; }));
    // The server stays silent for a minute: a stop that waited for it would
    // take that long, one that cancels returns long before.
    const auto before = std::chrono::steady_clock::now();
    channel.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(channel.running());
    // stop closes the published session handle, which ends the blocked call with this code; the
    // dropped message then leaves neither a reply nor a notice.
    EXPECT_EQ(channel.last_error_code(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_EQ(channel.take_reply(), nullptr);
    EXPECT_TRUE(take_notices().empty());
}

TEST(RequestWorker, StartsAndStopsAtOnce) {
    TempMachine machine;
    // Many rounds give a stop the chance to arrive before the new thread has begun to run. start
    // sets running_ before making the thread, and the worker clears it as it ends, so it must read
    // false after the join.
    for (int i = 0; i < 1000; ++i) {
        CIronholdChannel channel;
        ASSERT_TRUE(channel.start());
        EXPECT_TRUE(channel.start());  // already running: nothing more
        channel.stop();
        ASSERT_FALSE(channel.running());
    }
    // A channel restarted after a stop, and one left running, which its
    // destruction stops with requests still queued.
    CIronholdChannel channel;
    ASSERT_TRUE(channel.start());
    channel.stop();
    // start sets the run flag again; without that the new worker would end at its first test of
    // it.
    ASSERT_TRUE(channel.start());
    EXPECT_TRUE(channel.running());
    // The null entry blocks the queue, since pop leaves it in place. The worker therefore never
    // reaches the message behind it, makes no exchange, and the destructor finds both entries
    // still queued.
    channel.queue_request(nullptr);
    channel.queue_request(CIronholdMessagePtr(CIronholdMessage::make()));
}

}  // namespace
