// The recovery wizard through its exports: full runs in both run modes
// against a fake client, the administrator's side answering the challenge
// the code page shows; the type page's refusals, the response page's line
// handling and the completion message.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_recovery_cipher.h"
#include "fake_winlogon.h"
#include "recovery_responder.h"
#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"
#include "ui_driver.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxui/recovery_client.h"
#include "vxui/vxui.h"

namespace {

// The code page is expected to show ids as eight lower-case hex digits, so this one reads
// 0x4d000001 and alice_id, with its leading zeros, 0x00a11ce5.
constexpr std::uint32_t machine_id = 0x4D000001;
constexpr std::uint32_t alice_id = 0x00A11CE5;
// The two thrown codes differ so that the error box, whose text starts with the code in lower-case
// hex, tells which call failed.
constexpr std::uint32_t machine_throws = 0xE0A00007;
constexpr std::uint32_t cipher_throws = 0xE0A00009;
// Preloaded into the outputs. It must not be 0, because a run that Winlogon ends writes zeros, and
// that has to be told apart from a run that wrote nothing.
constexpr std::uint32_t untouched = 0xDEADBEEF;

constexpr std::u16string_view enter_user_name = u"Please enter the name of the user to recover.";
constexpr std::u16string_view invalid_user_name = u"Please enter a valid user name.";
constexpr std::u16string_view invalid_response =
    u"The response code you have entered is not valid. Please check your entry and try again.";

// Type, code and response pages.
constexpr WORD type_page = 1000, code_page = 1001, response_page = 1002;

// The fake cipher, whose random source can be made to fail.
class ArmedCipher : public FakeRecoveryCipher {
public:
    using FakeRecoveryCipher::FakeRecoveryCipher;
    // Atomic because a test flips it from its own thread while the wizard, on another thread, may
    // be drawing random bytes.
    std::atomic<bool> fails{false};
    void random(std::uint32_t length, std::uint8_t* buffer) override {
        // Throws before the buffer is filled, so the caller gets no random bytes at all from a
        // failed call.
        if (fails) VXLX_throw(cipher_throws);
        FakeRecoveryCipher::random(length, buffer);
    }
};

// The client the wizard calls back for ids, key size, attributes and cipher. A test steers it
// through the public fields. The plain ones are set before start(), since the wizard reads them
// from another thread; the one changed in mid-run is the cipher's atomic flag.
class FakeClient : public VXUI_recovery_client {
public:
    virtual ~FakeClient() = default;

    ArmedCipher cipher_{7};
    // In bits, while the receiver's length is in bytes: 256 here makes the type page ask the
    // receiver for 32.
    std::uint32_t key_bits = 256;
    bool machine_fails = false;
    bool endless_attributes = false;
    int attribute_calls = 0;
    std::uint32_t completion = 0;

    VXUI_recovery_cipher& cipher() override { return cipher_; }
    void information_text(WCHAR* buffer, DWORD size) override {
        // No terminator anywhere in the buffer: read no further than it.
        std::fill(buffer, buffer + size, u'i');
    }
    std::uint32_t database_id() override { return 0xDB; }
    std::uint32_t user_id(const WCHAR* name) override {
        // 0 stands for "no such user": the type page answers it with the invalid user name box and
        // does not go on.
        return std::u16string_view(name) == u"alice" ? alice_id : 0;
    }
    std::uint32_t machine_id() override {
        if (machine_fails) VXLX_throw(machine_throws);
        // The qualification is needed: inside the class the plain name finds this method, not the
        // constant.
        return ::machine_id;
    }
    // Both arguments are ignored, so machine and user recovery get the same length and a changed
    // challenge comes from the type and id alone.
    std::uint32_t key_size(std::uint32_t, std::uint32_t) override { return key_bits; }
    int user_attribute(std::uint32_t, std::uint32_t index, WCHAR* name, DWORD, WCHAR* value,
                       DWORD) override {
        // Counted before the end check, so the call that returns 0 counts too: two attributes make
        // three calls.
        ++attribute_calls;
        // Returning 0 ends the enumeration. With endless_attributes set it never does, and the
        // code page has to stop by itself.
        if (!endless_attributes && index >= 2) return 0;
        name[0] = index == 1 ? u'\0' : u'n';  // index 1 is empty: no row
        value[0] = u'\0';
        return 1;
    }
    std::uint32_t completion_value() override { return completion; }
};

// What the export writes through its pointers. A fresh object holds the marker in every field, so
// a test that makes several runs assigns {} before each one.
struct Outputs {
    DWORD id = untouched, type = untouched, extra = untouched;
    bool untouched_all() const {
        return id == ::untouched && type == ::untouched && extra == ::untouched;
    }
};

// Dispatch state is process-wide: every test starts and ends without one.
class RecoveryWizard : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
        // The result is dropped on purpose: the call is made to use up an event left by an earlier
        // run, which a later test would otherwise read as its own.
        VXUI_get_gina_event();
    }

    UiTask<INT> start() {
        // The export blocks until the wizard ends, so it runs as a task of the driver while the
        // test works the windows. It writes into out and receiver of the fixture; out is to be
        // read after task.result(), when the run is over.
        return driver.start([this] {
            return VXUI_client_recovery_wizard(&client, &out.id, &out.type, &receiver, &out.extra);
        });
    }

    // The wizard's sheet: the top-level window with the wizard's buttons.
    HWND sheet() {
        // Waits for the sheet within the driver's bound. It looks through the windows first and
        // then waits for a change, so a sheet that is already up is found at once. The container
        // of a Winlogon run is hidden and fails the visibility test.
        const auto deadline = std::chrono::steady_clock::now() + UiDriver::bound;
        for (std::uint64_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
            for (HWND window : ui::test::top_level_windows())
                if (IsWindowVisible(window) && GetDlgItem(window, ID_WIZNEXT)) {
                    driver.send(window, WM_NULL);  // its thread idle
                    return window;
                }
            // The wait is cut at 200 ms so that the deadline is checked again even when no window
            // changes.
            seen = ui::test::wait_for_window_change(seen, std::chrono::milliseconds(200));
        }
        // The failure is recorded but does not stop the test; the caller goes on with a null
        // handle.
        ADD_FAILURE() << "no wizard came";
        return nullptr;
    }

    HWND page(HWND sheet) { return driver.active_page(sheet).window; }
    WORD page_id(HWND sheet) { return driver.active_page(sheet).template_id; }

    // The type page's choice, then Next.
    void choose(HWND sheet, std::uint32_t type, std::u16string_view user = {}) {
        // Taken before Next, because afterwards the active page is a different one. The control
        // ids 1000 and 1001 below are the two type buttons and have nothing to do with the page
        // templates of the same numbers.
        const HWND p = page(sheet);
        driver.check(driver.control(p, type == 1 ? 1001 : 1000));
        // The name is set after the user button is checked and before Next, which is when the page
        // judges it. An empty name is passed on as it is, for the test of that refusal.
        if (type == 1) driver.set_text(driver.control(p, 8030), user);
        driver.next(sheet);
    }

    std::u16string challenge(HWND sheet) { return driver.text(driver.control(page(sheet), 1003)); }

    // Types the line's characters into the response page and presses Enter.
    void enter(HWND sheet, std::u16string_view line) {
        const HWND p = page(sheet);
        // The hyphens are left out because the masked edit supplies them: the list is expected to
        // show a line with its hyphens although they were never typed.
        std::u16string chars;
        for (const char16_t c : line)
            if (c != u'-') chars += c;
        driver.type(driver.control(p, 1004), chars);
        driver.click(driver.control(p, 1006));
    }

    std::vector<std::u16string> entries(HWND sheet) {
        const HWND list = driver.control(page(sheet), 1005);
        std::vector<std::u16string> texts;
        const auto count = SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            // LB_GETTEXT is given no buffer size, so an entry must stay shorter than these 128
            // characters.
            WCHAR text[128] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            texts.emplace_back(text);
        }
        return texts;
    }

    // The code page's id list, row by row, both columns.
    std::vector<std::u16string> id_rows(HWND sheet) {
        const HWND list = driver.control(page(sheet), 1009);
        // Rows are flattened, column 0 before column 1: one row with the database id gives two
        // strings, its label and then its value.
        std::vector<std::u16string> texts;
        const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i)
            for (int column = 0; column < 2; ++column) {
                WCHAR text[160] = {};
                LVITEMW item{};
                item.iSubItem = column;
                item.pszText = text;
                item.cchTextMax = 160;
                SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&item));
                texts.emplace_back(text);
            }
        return texts;
    }

    // Goes on to the code page and answers its challenge.
    std::vector<std::u16string> answer(HWND sheet, std::uint8_t type,
                                       const std::vector<std::uint8_t>& key,
                                       std::optional<std::uint32_t> extra = std::nullopt) {
        // The sheet must already be on the code page, since the challenge is read from the active
        // page. Nothing is pressed here: the caller still has to go on to the response page. The
        // lines returned fit this challenge alone, so a new challenge needs a new call.
        EXPECT_EQ(page_id(sheet), code_page);
        const auto record = responder.read_challenge(challenge(sheet));
        return responder.respond(record, type, key, extra);
    }

    UiDriver driver;
    FakeClient client;
    // The administrator's own cipher object, apart from the client's, so the two sides share
    // nothing but the challenge and the typed lines. It has to be declared before the responder,
    // because members are initialised in declaration order and the responder is built from it.
    FakeRecoveryCipher admin_cipher{99};
    RecoveryResponder responder{admin_cipher};
    VXLX_auth_data receiver;
    Outputs out;
};

std::vector<std::uint8_t> key_of(std::size_t size) {
    std::vector<std::uint8_t> key(size);
    // Gives each position its own byte, so a shifted or cut key does not compare equal: 24 bytes
    // run from 0x40 to 0x57, and the 129-byte key ends at 0xC0, short of any wrap-around.
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    return key;
}

TEST_F(RecoveryWizard, FullRunsWriteTheOutputsAndTheKey) {
    // Six runs, both recovery types with each of the three response types, on one client and one
    // receiver. What a run changes is therefore set back at the top of the loop.
    for (const std::uint32_t recovery_type : {0u, 1u})
        for (const std::uint8_t response_type : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "recovery " << recovery_type << " response "
                                            << int(response_type));
            out = {};
            // One of the six runs, user recovery with response type 3, has a client whose
            // attributes never end; the other runs stop at index 2.
            client.endless_attributes = recovery_type == 1 && response_type == 3;
            client.attribute_calls = 0;
            auto task = start();
            const HWND s = sheet();
            ASSERT_EQ(page_id(s), type_page);
            // The client's unterminated text, cut at its buffer.
            EXPECT_EQ(driver.text(driver.control(page(s), 1008)), std::u16string(1024, u'i'));
            auto buttons = driver.wizard_buttons(s);
            EXPECT_TRUE(buttons.next.enabled);
            EXPECT_FALSE(buttons.back.enabled);

            choose(s, recovery_type, u"alice");
            ASSERT_EQ(page_id(s), code_page);
            // The type page sizes the receiver on Next, before any response exists. The 24-byte
            // key entered later must bring the length down from 32 to 24.
            EXPECT_EQ(receiver.get_length(), 32u);  // 256 bits
            buttons = driver.wizard_buttons(s);
            EXPECT_TRUE(buttons.back.enabled && buttons.next.enabled);
            const std::u16string code = challenge(s);
            ASSERT_EQ(code.size(), 19u);
            const std::u16string phonetic = driver.text(driver.control(page(s), 1004));
            EXPECT_EQ(std::count(phonetic.begin(), phonetic.end(), u'\n'), 3);
            EXPECT_EQ(std::count(phonetic.begin(), phonetic.end(), u' '), 16);
            std::vector<std::u16string> rows{u"Database ID", u"0x000000db"};
            if (recovery_type == 1) {
                // Without an end from the client the code page stops after 256 calls. Otherwise
                // there are three: index 0, the empty index 1, and index 2, which returns 0.
                EXPECT_EQ(client.attribute_calls, client.endless_attributes ? 256 : 3);
                rows.insert(rows.end(), {u"User ID", u"0x00a11ce5"});
                // Attributes with a name or a value; index 1 has neither.
                const std::size_t named = client.endless_attributes ? 255 : 1;
                // Each such row adds two strings, the name and an empty value. In the endless run
                // 256 calls less the empty index 1 leave 255 rows.
                for (std::size_t i = 0; i < named; ++i) rows.insert(rows.end(), {u"n", u""});
            } else {
                rows.insert(rows.end(), {u"Machine ID", u"0x4d000001"});
            }
            EXPECT_EQ(id_rows(s), rows);

            const auto key = key_of(24);
            const auto lines = answer(s, response_type, key,
                                      response_type == 3 ? std::optional<std::uint32_t>(0x13572468)
                                                         : std::nullopt);
            // answer() had to come first: it reads the challenge from the code page, which Next
            // leaves.
            driver.next(s);
            ASSERT_EQ(page_id(s), response_page);
            for (const auto& line : lines) {
                buttons = driver.wizard_buttons(s);
                EXPECT_TRUE(buttons.back.enabled);
                // Checked before each line, so Finish must stay disabled until the last one has
                // been entered.
                EXPECT_FALSE(buttons.finish.enabled);
                enter(s, line);
            }
            EXPECT_TRUE(driver.wizard_buttons(s).finish.enabled);
            driver.finish(s);
            // The export returns the response type, 1 to 3 here; 0 is left for a run that ended
            // without a decoded response.
            EXPECT_EQ(task.result(), response_type);
            EXPECT_EQ(out.id, recovery_type == 1 ? alice_id : machine_id);
            EXPECT_EQ(out.type, recovery_type);
            // For types 1 and 2 the output is written too, as 0; it does not keep the marker.
            EXPECT_EQ(out.extra, response_type == 3 ? 0x13572468u : 0u);
            ASSERT_EQ(receiver.get_length(), key.size());
            EXPECT_TRUE(std::equal(key.begin(), key.end(), receiver.get_data()));
        }
}

TEST_F(RecoveryWizard, TheChallengeAndLinesStayUntilTheChoiceChanges) {
    auto task = start();
    const HWND s = sheet();
    choose(s, 0);
    const std::u16string first = challenge(s);
    const auto lines = answer(s, 1, key_of(24));
    driver.next(s);
    enter(s, lines[0]);
    const auto entered = entries(s);
    // One line was entered and the second entry is the empty one it opened.
    ASSERT_EQ(entered.size(), 2u);

    // Two steps back, from the response page over the code page to the type page.
    driver.back(s);
    driver.back(s);
    choose(s, 0);
    // Type, key length and id are those the shown challenge was made for, so the code page keeps
    // it, and with it the lines already typed stay valid.
    EXPECT_EQ(challenge(s), first);
    driver.next(s);
    EXPECT_EQ(entries(s), entered);

    driver.back(s);
    driver.back(s);
    choose(s, 1, u"alice");
    EXPECT_NE(challenge(s), first);
    driver.next(s);
    EXPECT_TRUE(entries(s).empty());
    EXPECT_EQ(driver.text(driver.control(page(s), 1007)), u"Line  1: ");
    driver.cancel(s);
    EXPECT_EQ(task.result(), 0);
    EXPECT_TRUE(out.untouched_all());
}

TEST_F(RecoveryWizard, TheTypePageRefusesWhatCannotBeRecovered) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::u16string_view user;
        bool machine_fails;
        std::uint32_t key_bits;
        std::function<bool(const ui::test::BoxRequest&)> box;
    };
    const auto text_is = [](std::u16string_view text) {
        // The view is captured by value but not the characters; that holds because the texts
        // passed in are literals, which live as long as the program.
        return [text](const ui::test::BoxRequest& box) { return box.text == text; };
    };
    const auto error_box = [](std::u16string_view code) {
        return [code](const ui::test::BoxRequest& box) {
            // The code is compared as a prefix since its description follows it. The mask 0xF0
            // picks out the icon bits, leaving the box's buttons out of the comparison.
            return box.text.starts_with(code) && (box.type & 0xF0u) == MB_ICONERROR;
        };
    };
    // The first two cases fail on the name, the third when the client throws, the last when the
    // receiver is asked for 129 bytes (1032 bits) and refuses. All four must leave the user on the
    // type page.
    const Case cases[] = {
        {"empty user name", 1, u"", false, 256, text_is(enter_user_name)},
        {"unknown user", 1, u"bob", false, 256, text_is(invalid_user_name)},
        {"client throws on the machine id", 0, u"", true, 256, error_box(u"0xe0a00007")},
        {"a key size the receiver refuses", 0, u"", false, 129 * 8, error_box(u"0xe0100001")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out = {};
        client.machine_fails = c.machine_fails;
        client.key_bits = c.key_bits;
        // A length no case asks for, so that a resize by a refused Next would show.
        receiver.set_length(5);
        auto task = start();
        const HWND s = sheet();
        // Registered before Next is pressed, because the box comes up while the page handles that
        // press.
        driver.expect_box(c.box, IDOK);
        choose(s, c.type, c.user);
        EXPECT_EQ(page_id(s), type_page);
        EXPECT_EQ(driver.boxes().size(), 1u);
        EXPECT_EQ(receiver.get_length(), 5u);
        driver.cancel(s);
        EXPECT_EQ(task.result(), 0);
        EXPECT_TRUE(out.untouched_all());
        // The box count is checked as 1 in each pass, so the records of this pass must go before
        // the next.
        ui::test::clear_records();
    }
}

TEST_F(RecoveryWizard, ResponseLinesAreCheckedEntryByEntry) {
    auto task = start();
    const HWND s = sheet();
    choose(s, 0);
    const auto lines = answer(s, 2, key_of(40));
    // Two lines are entered well, the third is broken on purpose, and there must still be a last
    // line after it.
    ASSERT_GE(lines.size(), 4u);
    driver.next(s);

    // A line entered at the end opens the next entry.
    enter(s, lines[0]);
    enter(s, lines[1]);
    auto list = entries(s);
    // Two entered lines and the open third entry.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], u"Line  1: " + lines[0]);
    EXPECT_EQ(list[2], u"Line  3: ");
    EXPECT_EQ(driver.text(driver.control(page(s), 1007)), u"Line  3: ");

    // A line with a wrong check character, and a short line not marked last.
    driver.expect_box(std::u16string(invalid_response), IDOK);
    std::u16string broken = lines[2];
    // Picks whichever of the two letters is not there already, so the line is sure to change.
    broken[0] = broken[0] == u'A' ? u'B' : u'A';
    enter(s, broken);
    driver.expect_box(std::u16string(invalid_response), IDOK);
    // Four characters where a full line carries fifteen. A line that is not marked last has to be
    // full.
    enter(s, RecoveryResponder::line("0123", false));
    // Neither refusal may store the line or open an entry: the list is the same as before.
    EXPECT_EQ(entries(s), list);
    EXPECT_EQ(driver.boxes().size(), 2u);

    // Correcting an earlier line opens nothing.
    driver.select(driver.control(page(s), 1005), 0);
    EXPECT_EQ(driver.text(driver.control(page(s), 1007)), u"Line  1: ");
    enter(s, lines[0]);
    EXPECT_EQ(entries(s), list);

    // Goes back to the open third entry, since the loop goes on with lines[2]; the first two are
    // in place.
    driver.select(driver.control(page(s), 1005), 2);
    for (std::size_t i = 2; i < lines.size(); ++i) enter(s, lines[i]);
    // Each line but the last opens one more entry. The last is marked as such and opens none, so
    // entries and lines come out equal in number.
    EXPECT_EQ(entries(s).size(), lines.size());
    driver.finish(s);
    EXPECT_EQ(task.result(), 2);
}

TEST_F(RecoveryWizard, ASixteenthLineMustEndTheResponse) {
    auto task = start();
    const HWND s = sheet();
    choose(s, 0);
    driver.next(s);
    // The flag says whether the line ends the response. These lines answer no challenge, which is
    // enough here: entry checks a line's form, and the test cancels before anything would be
    // decoded.
    const std::u16string full = RecoveryResponder::line("0123456789abcde", false);
    for (int i = 0; i < 15; ++i) enter(s, full);
    // Fifteen lines, each opening the next entry, make sixteen, which is the last the page has
    // room for.
    ASSERT_EQ(entries(s).size(), 16u);
    driver.expect_box(std::u16string(invalid_response), IDOK);
    enter(s, full);
    EXPECT_EQ(entries(s).size(), 16u);
    EXPECT_FALSE(driver.wizard_buttons(s).finish.enabled);
    // The refused line stays for correction; choosing its entry empties it.
    driver.select(driver.control(page(s), 1005), 15);
    // The same characters, now marked last, are taken in the sixteenth entry: Finish is enabled
    // and no seventeenth entry opens.
    enter(s, RecoveryResponder::line("0123456789abcde", true));
    EXPECT_TRUE(driver.wizard_buttons(s).finish.enabled);
    EXPECT_EQ(entries(s).size(), 16u);
    driver.cancel(s);
    EXPECT_EQ(task.result(), 0);
}

TEST_F(RecoveryWizard, robust_AResponseThePageRefusesLeavesTheReceiverAsItWas) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::size_t key_size;
    };
    // Both responses are well formed line by line, so every line is accepted and the refusal comes
    // at Finish: one for its 129 bytes of key, the other for its type.
    const Case cases[] = {
        {"key material the receiver refuses", 1, 129},
        {"a response of type 0", 0, 32},
    };
    // What the caller's receiver held: 32 bytes, the length the type page
    // asks for, so only a write can change it.
    const std::vector<std::uint8_t> prior(32, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out = {};
        // Done at the start of the pass, so the single box counted below is the one from Finish.
        ui::test::clear_records();
        receiver.set_data(prior.data(), static_cast<std::uint32_t>(prior.size()));
        auto task = start();
        const HWND s = sheet();
        choose(s, 0);
        const auto lines = answer(s, c.type, key_of(c.key_size));
        driver.next(s);
        for (const auto& line : lines) enter(s, line);
        driver.expect_box(std::u16string(invalid_response), IDOK);
        driver.finish(s);
        // A refused Finish keeps the wizard open on the response page, so the user can still
        // correct the lines or cancel.
        EXPECT_EQ(page_id(s), response_page);
        EXPECT_EQ(driver.boxes().size(), 1u);
        ASSERT_EQ(receiver.get_length(), prior.size());
        EXPECT_TRUE(std::equal(prior.begin(), prior.end(), receiver.get_data()));
        driver.cancel(s);
        EXPECT_EQ(task.result(), 0);
        EXPECT_TRUE(out.untouched_all());
    }
}

TEST_F(RecoveryWizard, robust_AChallengeTheCipherFailedIsNeitherShownNorAnswered) {
    auto task = start();
    const HWND s = sheet();
    choose(s, 0);
    const std::u16string first = challenge(s);
    const auto old_lines = answer(s, 1, key_of(24));
    driver.next(s);
    // Leaves a line behind that belongs to the first challenge, to be looked for later on.
    enter(s, old_lines[0]);
    driver.back(s);
    driver.back(s);

    client.cipher_.fails = true;
    driver.expect_box(
        [](const ui::test::BoxRequest& box) { return box.text.starts_with(u"0xe0a00009"); }, IDOK);
    choose(s, 1, u"alice");
    // The page change itself goes through although the cipher threw; the failure shows in the box,
    // the empty challenge and the disabled Next, while Back leaves a way out.
    ASSERT_EQ(page_id(s), code_page);
    EXPECT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(challenge(s), u"");
    EXPECT_FALSE(driver.wizard_buttons(s).next.enabled);
    EXPECT_TRUE(driver.wizard_buttons(s).back.enabled);

    // The first choice again: a challenge made afresh, the lines typed for
    // the old one gone, and the administrator's answer to it gives the key.
    client.cipher_.fails = false;
    driver.back(s);
    choose(s, 0);
    const std::u16string second = challenge(s);
    EXPECT_EQ(second.size(), 19u);
    // Type, length and id are again those of the first challenge. A new one is made because the
    // failure in between made the code page forget what it had remembered.
    EXPECT_NE(second, first);
    const auto key = key_of(24);
    const auto lines = answer(s, 1, key);
    driver.next(s);
    // The response page was never reached for alice, so the type, length and id it remembers still
    // match this choice. The count of challenges made is what tells it that the old line belongs
    // to an earlier one.
    EXPECT_TRUE(entries(s).empty());
    for (const auto& line : lines) enter(s, line);
    driver.finish(s);
    EXPECT_EQ(task.result(), 1);
    ASSERT_EQ(receiver.get_length(), key.size());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), receiver.get_data()));
}

TEST_F(RecoveryWizard, UnderWinlogonTheSheetRunsOnAWorkerThread) {
    enum class End { cancel, finish, winlogon };
    for (const End end : {End::cancel, End::finish, End::winlogon}) {
        SCOPED_TRACE(static_cast<int>(end));
        out = {};
        FakeWinlogon winlogon;
        // Must come before start(): whether a dispatch is set decides if the sheet runs on the
        // caller's thread or on a worker behind the container.
        VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
        auto task = start();
        const HWND s = sheet();
        EXPECT_NE(GetWindowThreadProcessId(s, nullptr), task.thread_id());
        const auto timeouts = winlogon.calls("WlxSetTimeout");
        ASSERT_EQ(timeouts.size(), 1u);
        // WlxSetTimeout counts in seconds, so this is 30 minutes without input, set once per run.
        EXPECT_EQ(timeouts[0].timeout, 1800u);
        // The container: hidden, on the caller's thread.
        HWND container = nullptr;
        for (HWND window : ui::test::top_level_windows())
            if (ui::test::template_id(window) == 1004) container = window;
        ASSERT_NE(container, nullptr);
        EXPECT_FALSE(IsWindowVisible(container));
        EXPECT_EQ(GetWindowThreadProcessId(container, nullptr), task.thread_id());

        switch (end) {
        case End::cancel:
            driver.cancel(s);
            EXPECT_EQ(task.result(), 0);
            EXPECT_TRUE(out.untouched_all());
            break;
        case End::finish: {
            choose(s, 0);
            // A 16-byte key, so the receiver must shrink from the 32 bytes the type page asked
            // for.
            const auto key = key_of(16);
            const auto lines = answer(s, 2, key);
            driver.next(s);
            for (const auto& line : lines) enter(s, line);
            driver.finish(s);
            EXPECT_EQ(task.result(), 2);
            EXPECT_EQ(out.id, machine_id);
            EXPECT_EQ(out.type, 0u);
            EXPECT_EQ(out.extra, 0u);
            EXPECT_EQ(receiver.get_length(), key.size());
            break;
        }
        case End::winlogon: {
            // Winlogon ends the container (its input time-out).
            driver.run([container] { EndDialog(container, 102); });
            EXPECT_EQ(task.result(), 0);
            // The export returns 0 as it does for Cancel; the event is what tells the caller that
            // Winlogon ended the run.
            EXPECT_EQ(VXUI_get_gina_event(), 102);
            break;
        }
        }
        // The container waits for its worker when it is destroyed, so once the result is there the
        // sheet must be gone.
        EXPECT_FALSE(IsWindow(s));
        const auto dialogs = winlogon.calls("WlxDialogBoxParam");
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].template_id, 1004u);
        // The dispatch refers to this pass's winlogon object, which is destroyed at the closing
        // brace, so it is taken back first.
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(RecoveryWizard, AContainerEndedAtOnceEndsTheSheetThatFollows) {
    struct Case {
        int winlogon_result;  // the container's end, before the sheet is surely up
        int event;
        bool written;
    };
    // -1: the container could not be made.
    for (const Case c : {Case{102, 102, true}, Case{-1, 0, false}}) {
        SCOPED_TRACE(c.winlogon_result);
        out = {};
        FakeWinlogon winlogon;
        VXUI_set_gina_dispatch(winlogon.handle(), winlogon.table(), nullptr, nullptr);
        // Arranged before start(), so the container's end can come before the worker has its
        // window up. A sheet that comes up after that has to end at once, or result() would not
        // return.
        winlogon.end_next_dialog(c.winlogon_result);
        EXPECT_EQ(start().result(), 0);
        EXPECT_EQ(VXUI_get_gina_event(), c.event);
        if (c.written) {
            EXPECT_EQ(out.id, 0u);
            EXPECT_EQ(out.type, 0u);
            EXPECT_EQ(out.extra, 0u);
        } else {
            EXPECT_TRUE(out.untouched_all());
        }
        for (HWND window : ui::test::top_level_windows())
            EXPECT_FALSE(IsWindowVisible(window) && GetDlgItem(window, ID_WIZNEXT));
        VXUI_set_gina_dispatch(nullptr, nullptr, nullptr, nullptr);
    }
}

TEST_F(RecoveryWizard, TheCompletionMessageNamesAResetPassword) {
    struct Case {
        DWORD type, reset;
        bool reset_text;
    };
    // The password sentence needs both type 1 and a nonzero reset; the other three rows each miss
    // one of the two.
    const Case cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}, {3, 1, false}};
    // A value that occurs in none of the expected texts: the message follows from the type and the
    // reset flag.
    client.completion = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << ", " << c.reset);
        ui::test::clear_records();
        const std::u16string text =
            c.reset_text
                ? u"The recovery operation completed successfully. Your password has been reset."
                : u"The recovery operation completed successfully.";
        driver.expect_box(text, IDOK);
        HWND parent = nullptr;
        // The host window is created, used and destroyed in one call, because a window can be
        // destroyed only by the thread that made it.
        driver.run([&] {
            const HWND host = CreateWindowExW(0, u"Static", u"Host", WS_POPUP | WS_VISIBLE, 0, 0,
                                              100, 100, nullptr, nullptr, nullptr, nullptr);
            // Kept for the owner check, which compares the handle's value after the window itself
            // is gone.
            parent = host;
            VXUI_display_recovery_complete_ex(host, &client, c.type, c.reset);
            DestroyWindow(host);
        });
        const auto boxes = driver.boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, parent);
        // Compared whole, not masked: MB_OK is 0, so equality also means the box has a lone OK
        // button.
        EXPECT_EQ(boxes[0].type, MB_ICONINFORMATION);
    }
}

}  // namespace
