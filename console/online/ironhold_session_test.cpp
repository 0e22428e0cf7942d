// The online recovery session without a worker: the test takes the queued
// requests and puts replies back as the worker would (in the same message).
// The documents it builds, the replies it reads, the late reply it throws
// away, its UTF-8 decoding and the secrets it wipes.

#include "online/ironhold_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/freed_block_watch.h"
#include "support/secret_residue.h"
#include "support/temp_machine.h"
#include "ui/timers.h"
#include "ui/windows.h"
#include "win32/clock_test_hooks.h"

namespace {

// The names of the document's elements, depth first.
void walk(VXLX_xml_element* parent, std::vector<std::u16string>& names) {
    // Adds each element before its children; the parent passed in is not listed itself.
    for (VXLX_xml_element* e = parent->first_child(); e; e = e->next_sibling()) {
        names.emplace_back(e->name());
        walk(e, names);
    }
}

std::u16string text_at(VXLX_xml_document& doc, const char16_t* path) {
    VXLX_xml_element* e = doc.root()->find_path(path);
    // "(missing)" keeps an absent element apart from one that is there with empty text.
    return e ? std::u16string(e->text()) : u"(missing)";
}

// A reply document around `body` (the inside of Body).
std::u16string reply(std::u16string_view type, std::u16string_view body) {
    // Type and body go in unescaped, so a body can hold markup and character references for the
    // parser to read.
    return u"<?xml version=\"1.0\"?><IronholdSubscription><Version>2.0</Version><Document>"
           u"<ContentType>" +
           std::u16string(type) + u"</ContentType><Body>" + std::u16string(body) +
           u"</Body></Document></IronholdSubscription>";
}

// Plays the worker's part: sent() takes a request off the channel, answer() fills that message and
// queues it as the reply, and exchange() does both and then reads it. machine_ is declared first,
// so it is set up before the session and outlives it.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The session starts its reply timer on this window, so the tests need a real one.
        page_ = CreateWindowExW(0, u"Static", u"page", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override { DestroyWindow(page_); }

    // The request the session queued, taken as the worker takes it.
    CIronholdMessagePtr sent(DWORD type) {
        DWORD pending = 0;
        EXPECT_TRUE(session_.send_request(type, page_, &pending));
        EXPECT_EQ(pending, 1u);
        // The request leaves the queue here and belongs to the caller; a test that drops it leaves
        // the session waiting.
        return session_.channel().take_request();
    }

    // The worker's answer to `request`: `text` loaded in its place (null:
    // a message left without document).
    void answer(CIronholdMessagePtr request, const char16_t* text) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(request, nullptr);
        if (text) {
            EXPECT_TRUE(request->load_text(text));
        } else {
            request->clear();
        }
        // The same message goes back, so it still carries the request number that parse_response
        // compares with the one awaited.
        ASSERT_TRUE(session_.channel().queue_reply(std::move(request)));
    }

    // The request is a user-info one whatever the reply's type, since read_reply goes by the
    // ContentType in the reply and not by what was asked.
    DWORD exchange(const std::u16string& text) {
        answer(sent(CIronholdSession::request_user_info), text.c_str());
        return session_.parse_response(error_text_);
    }

    TempMachine machine_;
    HWND page_ = nullptr;
    CIronholdSession session_{nullptr, CIronholdSession::mode_online};
    // A marker value: a case that expects it back shows that parse_response left the text alone.
    std::u16string error_text_ = u"untouched";
};

TEST_F(SessionTest, LoginRequestDocument) {
    session_.login_email = u"ann@example.com";
    session_.login_password = u"S3cret pass";
    CIronholdMessagePtr request = sent(CIronholdSession::request_login);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->window(), page_);

    // The text belongs to the message and goes back through free_text, so it is copied first.
    WCHAR* saved = request->save_text();
    ASSERT_NE(saved, nullptr);
    const std::u16string text(saved);
    request->free_text(saved);
    // The saved text opens with a byte order mark ahead of the declaration. On failure only the
    // size is printed, not the document with its password.
    EXPECT_TRUE(text.starts_with(u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
        << text.size();

    VXLX_xml_document doc;
    // Loaded into a second document, so the checks see what was written out and not the tree the
    // session built.
    ASSERT_TRUE(doc.load_text(text.c_str()));
    std::vector<std::u16string> names;
    walk(doc.root(), names);
    // The full list in order, so an added, missing or moved element fails the test as well.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"IronholdSubscription", u"Version", u"Document",
                                                  u"ContentType", u"Mode", u"Body", u"Login",
                                                  u"Email", u"Password"}));
    EXPECT_EQ(text_at(doc, u"IronholdSubscription/Version"), u"2.0");
    EXPECT_EQ(text_at(doc, u"IronholdSubscription/Document/ContentType"), u"RequestLogin");
    EXPECT_EQ(text_at(doc, u"IronholdSubscription/Document/Mode"), u"production");
    EXPECT_EQ(text_at(doc, u"IronholdSubscription/Document/Body/Login/Email"), u"ann@example.com");
    EXPECT_EQ(text_at(doc, u"IronholdSubscription/Document/Body/Login/Password"), u"S3cret pass");
}

TEST_F(SessionTest, NewAccountRequestCarriesTheRightPassword) {
    session_.details[CIronholdSession::full_name] = u"Ann Example";
    session_.details[CIronholdSession::email] = u"ann@example.com";
    session_.details[CIronholdSession::date_of_birth] = u"1980-02-29";
    session_.new_account_password = u"new-account-pw";
    session_.question1 = u"First pet?";
    session_.answer1 = u"Rex";
    session_.question2 = u"First school?";
    session_.answer2 = u"Hill";
    // The first round has no login password and must send the new-account one; the second sets
    // one, which must win.
    for (const char16_t* login : {u"", u"login-pw"}) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(login)));
        session_.login_password = login;
        CIronholdMessagePtr request = sent(CIronholdSession::request_new_account);
        VXLX_xml_element* body = request->root()->find_path(u"IronholdSubscription/Document/Body");
        ASSERT_NE(body, nullptr);
        std::vector<std::u16string> names;
        walk(body, names);
        // Ten detail elements are expected although three were set, and both Memorable pairs
        // follow the password.
        EXPECT_EQ(
            names,
            (std::vector<std::u16string>{
                u"User",      u"FullName", u"AddressLine1", u"AddressLine2", u"City", u"State",
                u"Zip",       u"Country",  u"Email",        u"Telephone",    u"DOB",  u"Password",
                u"UserName",  u"Password", u"Memorables",   u"Memorable",    u"Body", u"Answer",
                u"Memorable", u"Body",     u"Answer"}));
        // An empty `login` points at its terminator, so *login is zero in the first round.
        EXPECT_EQ(std::u16string(body->find_path(u"Password/Password")->text()),
                  *login ? u"login-pw" : u"new-account-pw");
        EXPECT_EQ(std::u16string(body->find_path(u"Password/UserName")->text()),
                  u"ann@example.com");
        EXPECT_EQ(std::u16string(body->find_path(u"User/DOB")->text()), u"1980-02-29");
        // The unset city is present as an empty element, not left out.
        EXPECT_EQ(std::u16string(body->find_path(u"User/City")->text()), u"");
        // The index counts from 0 among the children of that name, so 1 is the second pair.
        EXPECT_EQ(std::u16string(body->child(0, u"Memorables")
                                     ->child(1, u"Memorable")
                                     ->find_path(u"Answer")
                                     ->text()),
                  u"Hill");
    }
}

TEST_F(SessionTest, OtherRequestBodies) {
    session_.details[CIronholdSession::email] = u"ann@example.com";
    session_.activation_code = u"A1B2C3";
    struct Case {
        DWORD type;
        const char16_t* path;
        const char16_t* text;
    };
    // The user-info case has no login e-mail set: its Email element must be there all the same,
    // with empty text.
    const Case cases[] = {
        {CIronholdSession::request_user_exists, u"User/Email", u"ann@example.com"},
        {CIronholdSession::request_activation, u"User/ActivationCode", u"A1B2C3"},
        {CIronholdSession::request_user_info, u"Login/Email", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CIronholdMessagePtr request = sent(c.type);
        VXLX_xml_element* body = request->root()->find_path(u"IronholdSubscription/Document/Body");
        // Checked with ASSERT because the next line reads through the pointer.
        ASSERT_NE(body->find_path(c.path), nullptr);
        EXPECT_EQ(std::u16string(body->find_path(c.path)->text()), c.text);
    }
    // A reply's type lies within the table, so it is sent like a request, but add_body puts
    // nothing in its Body.
    CIronholdMessagePtr reply_type = sent(CIronholdSession::response_activation);
    EXPECT_FALSE(
        reply_type->root()->find_path(u"IronholdSubscription/Document/Body")->has_children());
}

TEST_F(SessionTest, OsLanguageComesFromTheUsersLocale) {
    const char* old = std::getenv("LANG");
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("LANG", "en_GB.UTF-8", 1);
    {
        // A new session is needed: os_language is constant and the fixture's session read its
        // language before LANG changed.
        CIronholdSession british(nullptr, CIronholdSession::mode_online);
        EXPECT_EQ(british.os_language, u"0809");
        DWORD pending = 0;
        ASSERT_TRUE(
            british.send_request(CIronholdSession::request_memorable_and_rates, page_, &pending));
        CIronholdMessagePtr request = british.channel().take_request();
        EXPECT_EQ(text_at(*request, u"IronholdSubscription/Document/Body/OSLanguage"), u"0809");
    }
    // A variable that was not set before is removed again and not left as an empty string, so
    // later tests see the same environment.
    if (saved) {
        setenv("LANG", saved->c_str(), 1);
    } else {
        unsetenv("LANG");
    }
}

TEST_F(SessionTest, TypesOutsideTheTableQueueNothing) {
    // 6 and 19 are the neighbours of the valid range 7 to 18; 0 and 0xFFFFFFFF are the ends of the
    // DWORD range.
    for (DWORD type : {0u, 6u, 19u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        // A value send_request does not write itself, so a stray write of 1 would show.
        DWORD pending = 7;
        EXPECT_FALSE(session_.send_request(type, page_, &pending));
        EXPECT_EQ(pending, 7u);
        EXPECT_EQ(session_.channel().take_request(), nullptr);
    }
    // The pending flag is optional; null must not stop the send.
    EXPECT_TRUE(session_.send_request(CIronholdSession::request_login, page_, nullptr));
}

TEST_F(SessionTest, SendingStartsTheReplyTimer) {
    win32::FakeClock clock;
    // In place before the request is sent, so that the reply timer counts on the fake clock and
    // the test need not wait 20 seconds.
    win32::ScopedClock use(clock);
    DWORD pending = 0;
    ASSERT_TRUE(session_.send_request(CIronholdSession::request_login, page_, &pending));
    EXPECT_EQ(pending, 1u);
    MSG msg;
    // At 19999 ms no message may be there; the one millisecond added next makes it due.
    clock.advance(CIronholdSession::reply_timeout_ms - 1);
    EXPECT_FALSE(PeekMessageW(&msg, page_, WM_TIMER, WM_TIMER, PM_REMOVE));
    clock.advance(1);
    ASSERT_TRUE(PeekMessageW(&msg, page_, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(msg.wParam, CIronholdSession::reply_timer);
    // A window timer repeats until it is killed, so it is stopped while the fake clock is still in
    // place.
    KillTimer(page_, CIronholdSession::reply_timer);
}

TEST_F(SessionTest, ReplyCodes) {
    struct Case {
        const char* name;
        std::u16string reply;
        DWORD code;
        std::u16string error_text;
    };
    // Larger than a signed 64-bit number can hold (about 9.2e18), so this case relies on
    // leading_number giving up before its sum overflows.
    const std::u16string twenty_digits = u"12345678901234567890";
    // Each case names the reply, the code expected and the text expected in error_text. "ABC" and
    // the missing MessageID show that Message is read even when the code is unreadable; 2147483648
    // is one above the largest signed 32-bit number; the upper-case case shows that the
    // structure's names match without regard to case.
    const Case cases[] = {
        {"success", reply(u"ResponseLogin", u"<MessageID>0</MessageID>"), 0, u"untouched"},
        {"no account",
         reply(u"ResponseLogin", u"<MessageID>432</MessageID><Message>No account</Message>"), 432,
         u"No account"},
        {"a letter first",
         reply(u"ResponseLogin", u"<MessageID>ABC</MessageID><Message>m</Message>"), 0xB0000008,
         u"m"},
        {"blanks, sign and a tail", reply(u"ResponseLogin", u"<MessageID> +12x</MessageID>"), 12,
         u"untouched"},
        {"negative", reply(u"ResponseLogin", u"<MessageID>-5</MessageID>"), 0xFFFFFFFB,
         u"untouched"},
        {"empty", reply(u"ResponseLogin", u"<MessageID></MessageID>"), 0xB0000008, u"untouched"},
        {"twenty digits", reply(u"ResponseLogin", u"<MessageID>" + twenty_digits + u"</MessageID>"),
         0xB0000008, u"untouched"},
        {"just past 32 bits", reply(u"ResponseLogin", u"<MessageID>2147483648</MessageID>"),
         0xB0000008, u"untouched"},
        {"no MessageID", reply(u"ResponseLogin", u"<Message>down</Message>"), 0xB0000008, u"down"},
        {"a format in the message",
         reply(u"ResponseLogin", u"<MessageID>500</MessageID><Message>%s%n</Message>"), 500,
         u"%s%n"},
        {"no root element", u"<?xml version=\"1.0\"?><Other/>", 0xB0000008, u"untouched"},
        {"no Document", u"<?xml version=\"1.0\"?><IronholdSubscription/>", 0xB0000008,
         u"untouched"},
        {"no Body",
         u"<?xml "
         u"version=\"1.0\"?><IronholdSubscription><Document><ContentType>ResponseLogin</"
         u"ContentType>"
         u"</Document></IronholdSubscription>",
         0xB0000008, u"untouched"},
        {"two Documents: the first counts",
         u"<?xml "
         u"version=\"1.0\"?><IronholdSubscription><Document><Body><MessageID>427</MessageID></Body>"
         u"</Document><Document><Body><MessageID>0</MessageID></Body></Document></"
         u"IronholdSubscription>",
         427, u"untouched"},
        {"upper-case structure",
         u"<?xml version=\"1.0\"?><IRONHOLDSUBSCRIPTION><DOCUMENT><BODY><MESSAGEID>422</MESSAGEID>"
         u"</BODY></DOCUMENT></IRONHOLDSUBSCRIPTION>",
         422, u"untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since an earlier one may have put the service's text there.
        error_text_ = u"untouched";
        EXPECT_EQ(exchange(c.reply), c.code);
        EXPECT_EQ(error_text_, c.error_text);
    }
}

TEST_F(SessionTest, NoReplyOrNoDocument) {
    // Nothing was sent and the channel is empty, so this is the plain no-reply path.
    EXPECT_EQ(session_.parse_response(error_text_), CIronholdSession::error_no_reply);
    EXPECT_EQ(error_text_, u"untouched");
    // A null text clears the message, which leaves it without a root element: the reply is the
    // awaited one but holds nothing to read.
    answer(sent(CIronholdSession::request_login), nullptr);
    EXPECT_EQ(session_.parse_response(error_text_), CIronholdSession::error_empty_reply);
    // The empty reply was taken off the queue all the same.
    EXPECT_EQ(session_.channel().take_reply(), nullptr);
}

TEST_F(SessionTest, UserInfoReply) {
    // A success code without a User element: read_user returns before it touches new_account,
    // which therefore stays 1.
    EXPECT_EQ(exchange(reply(u"ResponseUserInfo", u"<MessageID>0</MessageID>")),
              CIronholdSession::error_no_user);
    EXPECT_EQ(session_.new_account, 1u);

    // Each byte of the UTF-8 one character, as the worker reads it.
    const std::u16string user =
        u"<MessageID>0</MessageID><User><FullName>Jos\u00C3\u00A9 Ruiz</FullName><City>Leeds</City>"
        u"<CITY>Skipped</CITY><Nick>Jo</Nick><Zip>&#256;1</Zip></User>";
    EXPECT_EQ(exchange(reply(u"ResponseUserInfo", user)), 0u);
    EXPECT_EQ(session_.new_account, 0u);
    // The characters C3 and A9 are two bytes of UTF-8 and decode to the single U+00E9.
    EXPECT_EQ(session_.details[CIronholdSession::full_name], u"Jos\u00E9 Ruiz");
    // CITY comes later in the reply but does not match the exact name City, so it does not replace
    // Leeds.
    EXPECT_EQ(session_.details[CIronholdSession::city], u"Leeds");
    // The reference &#256; gives U+0100, which no byte can hold; it becomes U+FFFD and the 1 after
    // it is kept.
    EXPECT_EQ(session_.details[CIronholdSession::zip], u"\uFFFD1");
    EXPECT_EQ(session_.details[CIronholdSession::state], u"");
}

TEST_F(SessionTest, MemorableQuestionsAppendInOrder) {
    // The element named Other is passed over, and the three questions keep the order of the reply.
    EXPECT_EQ(
        exchange(reply(u"ResponseMemorableAndRates",
                       u"<MessageID>0</MessageID><Memorables><Memorable>One?</Memorable>"
                       u"<Memorable>Two?</Memorable><Other>x</Other><Memorable>Three?</Memorable>"
                       u"</Memorables>")),
        0u);
    EXPECT_EQ(session_.memorable_questions,
              (std::vector<std::u16string>{u"One?", u"Two?", u"Three?"}));

    // Replies append, so without this the count below would be 5003.
    session_.clear_memorable_questions();
    std::u16string many = u"<MessageID>0</MessageID><Memorables>";
    for (int i = 0; i < 5000; ++i) many += u"<Memorable>q</Memorable>";
    EXPECT_EQ(exchange(reply(u"ResponseMemorableAndRates", many + u"</Memorables>")), 0u);
    EXPECT_EQ(session_.memorable_questions.size(), 5000u);
    // A success without Memorables is still a success and leaves the list as it was.
    EXPECT_EQ(exchange(reply(u"ResponseMemorableAndRates", u"<MessageID>0</MessageID>")), 0u);
    EXPECT_EQ(session_.memorable_questions.size(), 5000u);
}

TEST_F(SessionTest, ALateReplyAnswersNothing) {
    // The two codes differ, so the result alone tells which reply was read.
    const std::u16string accepted = reply(u"ResponseLogin", u"<MessageID>0</MessageID>");
    const std::u16string refused = reply(u"ResponseLogin", u"<MessageID>422</MessageID>");

    // A times out; B is sent; A's reply comes first, then B's.
    CIronholdMessagePtr a = sent(CIronholdSession::request_login);
    // Sets the awaited number to 0; the next send gives B a number of its own.
    session_.request_timed_out();
    CIronholdMessagePtr b = sent(CIronholdSession::request_login);
    answer(std::move(a), accepted.c_str());
    // A's number is not B's, so A's reply is destroyed and B is still awaited, which lets the
    // second parse_response find it.
    EXPECT_EQ(session_.parse_response(error_text_), CIronholdSession::error_no_reply);
    EXPECT_EQ(session_.channel().take_reply(), nullptr);  // A's reply is gone
    answer(std::move(b), refused.c_str());
    EXPECT_EQ(session_.parse_response(error_text_), 422u);

    // Both queued before the page looks: B's is read, A's thrown away.
    a = sent(CIronholdSession::request_login);
    session_.request_timed_out();
    b = sent(CIronholdSession::request_login);
    answer(std::move(a), accepted.c_str());
    answer(std::move(b), refused.c_str());
    // One call goes past A's reply and returns B's.
    EXPECT_EQ(session_.parse_response(error_text_), 422u);
    // Reading B's reply ended the wait, and the queue is empty by now.
    EXPECT_EQ(session_.parse_response(error_text_), CIronholdSession::error_no_reply);

    // After a time-out with nothing sent since, the reply answers nothing.
    a = sent(CIronholdSession::request_login);
    session_.request_timed_out();
    answer(std::move(a), accepted.c_str());
    // With 0 awaited no number can match, so even the reply to the latest request is discarded.
    EXPECT_EQ(session_.parse_response(error_text_), CIronholdSession::error_no_reply);
}

// Needs no fixture, because utf8_decode is static and uses no session state.
TEST(SessionUtf8, Decodes) {
    struct Case {
        const char* name;
        std::u16string bytes;
        std::u16string text;
    };
    // E2 82 AC gives 2, then 0x82, then 0x20AC. F4 90 80 80 gives 0x110000, one above the last
    // code point, and ED A0 80 gives 0xD800, a surrogate; each becomes one U+FFFD. The '!' after a
    // refused form shows that decoding goes on right behind it.
    const Case cases[] = {
        {"ascii", u"abc", u"abc"},
        {"two bytes", {0xC3, 0xA9}, u"\u00E9"},
        {"three bytes", {0xE2, 0x82, 0xAC}, u"\u20AC"},
        {"a lone continuation dropped", {u'a', 0x80, u'b'}, u"ab"},
        {"0x7F, 0xFE and 0xFF dropped", {0x7F, 0xFE, 0xFF, u'z'}, u"z"},
        {"cut inside a form", {u'x', 0xE2, 0x82}, u"x"},
        {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
        {"four bytes above U+10FFFF", {0xF4, 0x90, 0x80, 0x80, u'!'}, u"\uFFFD!"},
        {"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x80, u'!'}, u"\uFFFD!"},
        {"six bytes", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80, u'!'}, u"\uFFFD!"},
        {"a surrogate in three bytes", {0xED, 0xA0, 0x80}, u"\uFFFD"},
        {"a character above 0xFF", {u'a', 0x100, u'b'}, u"a\uFFFDb"},
        {"above 0xFF inside a form", {0xC3, 0x1A9}, u"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CIronholdSession::utf8_decode(c.bytes), c.text);
    }
}

TEST_F(SessionTest, SecretsLeaveNoFreedBlock) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer";
    const std::u16string password = u"a long enough login password";
    const std::u16string answer_text = u"the name of a first pet, long";
    // Notes the address and byte length of the secret's buffer, runs the action that must free it,
    // then asks whether it was zeroed when freed. The action may destroy the secret itself, so
    // `secret` is not used after it.
    const auto watch_while = [](VXLX_secret_text& secret, const auto& action) {
        FreedBlockWatch watch(secret.c_str(), secret.view().size() * sizeof(char16_t));
        action();
        EXPECT_TRUE(watch.freed_zeroed());
    };
    session_.answer1 = answer_text;
    watch_while(session_.answer1, [&] { session_.reset(); });
    session_.answer2 = answer_text;
    watch_while(session_.answer2, [&] { session_.reset(); });
    session_.new_account_password = password;
    watch_while(session_.new_account_password, [&] { session_.reset(); });
    session_.login_password = password;
    // reset() keeps the login password, so it is tested by replacing it here, and by destroying a
    // session below.
    watch_while(session_.login_password, [&] { session_.login_password = password + password; });

    auto owned = std::make_unique<CIronholdSession>(nullptr, CIronholdSession::mode_online);
    owned->login_password = password;
    // This resets the unique_ptr and so runs the session's destructor; it is not the session's own
    // reset().
    watch_while(owned->login_password, [&] { owned.reset(); });
}

// A login that never goes out (its session ends, or its queue is cleared)
// is wiped like one that was sent: its password is in no freed block.
TEST_F(SessionTest, residue_a_login_dropped_unsent_leaves_no_password) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
    const std::u16string password = u"Unsent7Login8Pass";
    // In the first round the request is still in the channel when the session is destroyed; in the
    // second it has been moved to a queue that outlives the session and is cleared afterwards.
    for (const bool session_ends : {true, false}) {
        SCOPED_TRACE(session_ends ? "the session ends" : "the queue is cleared");
        // A new watcher for each round, so hits from one are not counted in the other.
        SecretResidue residue;
        residue.plant("password", password);
        auto owned = std::make_unique<CIronholdSession>(nullptr, CIronholdSession::mode_online);
        owned->login_email = u"ann@example.com";
        owned->login_password = password;
        ASSERT_TRUE(owned->send_request(CIronholdSession::request_login, page_, nullptr));
        CIronholdQueue queue;
        if (!session_ends) {
            // Taking the request out of the channel leaves the queue as its only owner, so the
            // session's end cannot wipe it.
            ASSERT_TRUE(queue.push(owned->channel().take_request()));
        }
        owned.reset();
        queue.clear();
        // Counted only after both the session and the queue have let go of their messages.
        EXPECT_EQ(residue.hits(), 0u) << residue.report();
    }
}

TEST_F(SessionTest, MutatedRepliesAreReadSafely) {
    // One seed for each path through read_reply: user details, memorable questions, and a failure
    // with its message text.
    const std::u16string seeds[] = {
        reply(u"ResponseUserInfo",
              u"<MessageID>0</MessageID><User><FullName>Jos\u00C3\u00A9</FullName><City>c</City></"
              u"User>"),
        reply(u"ResponseMemorableAndRates",
              u"<MessageID>0</MessageID><Memorables><Memorable>a</Memorable><Memorable>b</"
              u"Memorable></Memorables>"),
        reply(u"ResponseLogin", u"<MessageID>432</MessageID><Message>no &amp; such</Message>"),
    };
    // Mostly characters that mean something to an XML parser, with UTF-8 lead bytes, 0xFF and one
    // character above a byte for the decoder.
    const char16_t alphabet[] = u"<>/&;#x0=\" ?!-\u00C3\u00F0\u00FF\u0100";
    // A fixed seed, so a round that fails comes back in the next run of the same build.
    std::mt19937 random(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::u16string text = seeds[round % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 4);
        // One to four edits. An erase can empty the text, and the remainder by its size below
        // would then divide by zero, so the loop stops there.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    // One less than the array's size leaves out the terminating null.
                    text[at] = alphabet[random() % (std::size(alphabet) - 1)];
                    break;
                case 1:
                    // Near the end this removes fewer characters than asked, since erase stops at
                    // the end of the text.
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    // substr makes a copy first, so the text can be inserted into itself; it
                    // repeats a piece of 1 to 16 characters at another place.
                    text.insert(at, text.substr(random() % text.size(), 1 + random() % 16));
                    break;
            }
        }
        CIronholdMessagePtr request = sent(CIronholdSession::request_user_info);
        request->load_text(text.c_str());  // a partial document is read as well
        ASSERT_TRUE(session_.channel().queue_reply(std::move(request)));
        std::u16string error_text;
        // The result is not checked, as a changed document may give nearly any code; what counts
        // is that the call returns and has taken the reply.
        session_.parse_response(error_text);
        ASSERT_EQ(session_.channel().take_reply(), nullptr);
        // Unchanged question replies keep appending over the 3000 rounds, so the list is emptied
        // now and then.
        if (session_.memorable_questions.size() > 1000) session_.clear_memorable_questions();
    }
}

}  // namespace
