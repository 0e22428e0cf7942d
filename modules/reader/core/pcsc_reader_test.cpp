// The reader object on the callers' threads: options, nested transactions,
// command exchange, card status, power and reset, and closing.

#include <cstring>
#include <string>
#include <vector>

#include "reader_errors.h"
#include "reader_test_fixture.h"
#include "support/secret_residue.h"
#include "vxlx/secure.h"
#include "vxlx/error.h"

namespace {

using ReaderPcscReader = ReaderCoreTest;

// Drives reader objects over the fixture's fake PC/SC and checks what reaches it and what comes
// back. A test scripts a failure by operation name or queues an answer, calls the reader, and then
// reads the fake's call log, where a call's `value` is its main argument. Calls expected to throw
// run inside VXLX_run_boundary, which turns the thrown error into a code to compare. The log keeps
// growing through a test, so many checks index from its end and depend on the exact order of the
// last calls.
std::vector<std::string> call_names(const FakePcsc& pcsc) {
    std::vector<std::string> names;
    for (const FakePcsc::Call& call : pcsc.calls()) names.push_back(call.name);
    return names;
}

// Rows with code 0 and option 1 must change the protocols of the next connect. Refused values and
// other options must leave the earlier setting in force.
TEST_F(ReaderPcscReader, ProtocolOptionTakesFourBytesOfOneToThree) {
    struct Case {
        const char* name;
        DWORD option;
        bool null_value;
        std::uint32_t value;
        DWORD size;
        DWORD code;
    };
    const Case cases[] = {
        {"T=1", 1, false, 2, 4, 0},
        {"either", 1, false, 3, 4, 0},
        {"T=0", 1, false, 1, 4, 0},
        {"null value", 1, true, 1, 4, VXRDR_ERROR_INVALID},
        {"three bytes", 1, false, 1, 3, VXRDR_ERROR_INVALID},
        {"value 0", 1, false, 0, 4, VXRDR_ERROR_INVALID},
        {"value 4", 1, false, 4, 4, VXRDR_ERROR_INVALID},
        {"another option", 2, true, 0, 0, 0},
    };
    pcsc_.insert_card({0x3B, 0x00});
    Reader reader = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both protocols are set before each row, so a refused or ignored value is seen as 3 at
        // the connect. For "three bytes" the value 1 is refused and the connect must still ask for
        // 3.
        const std::uint32_t either = 3;
        reader->set_option(1, &either, 4);
        const std::uint32_t expected = c.code == 0 && c.option == 1 ? c.value : either;
        EXPECT_EQ(VXLX_run_boundary([&] {
                      reader->set_option(c.option, c.null_value ? nullptr : &c.value, c.size);
                  }),
                  c.code);
        reader->begin_transaction();
        reader->end_transaction();
        // One begin and end pair logs connect, begin_transaction, end_transaction and disconnect,
        // so the connect is fourth from the end whether or not a context was established before
        // it.
        EXPECT_EQ(pcsc_.calls().at(pcsc_.calls().size() - 4).value, expected)
            << "protocols of the connect";
    }
}

// The fixture has already begun once, so the count here goes 1, 2, 3 and back to 0. Only the steps
// from 0 to 1 and from 1 to 0 may reach PC/SC.
TEST_F(ReaderPcscReader, NestedTransactionsConnectOnceAndDisconnectOnce) {
    Reader reader = open_with_transaction();
    EXPECT_EQ(reader->begin_transaction(), 2);
    EXPECT_EQ(reader->begin_transaction(), 3);
    reader->end_transaction();
    reader->end_transaction();
    // Two of the three levels are closed, and the card has to stay connected for the one that
    // remains.
    EXPECT_EQ(pcsc_.open_cards(), 1);
    reader->end_transaction();
    // This is the whole log since the reader was opened: the context is made by the first begin
    // and is still held after the last end.
    EXPECT_EQ(call_names(pcsc_), (std::vector<std::string>{"establish_context", "connect",
                                                           "begin_transaction", "end_transaction",
                                                           "disconnect"}));
    EXPECT_EQ(pcsc_.open_cards(), 0);
    reader->end_transaction();  // one too many
    EXPECT_EQ(pcsc_.calls().size(), 5u);
    // A count driven to -1 by the extra end would make this begin return 0.
    EXPECT_EQ(reader->begin_transaction(), 1);
}

// The empty log also shows that opening a reader by a short name makes no PC/SC call.
TEST_F(ReaderPcscReader, EndWithoutBeginTouchesNothing) {
    Reader reader = open();
    reader->end_transaction();
    EXPECT_TRUE(pcsc_.calls().empty());
}

// A begin can fail at the connect, with no card held yet, or at the transaction, with the card
// already connected. The second case has to disconnect again before the error leaves.
TEST_F(ReaderPcscReader, AFailedBeginLeavesNoTransactionAndNoCard) {
    struct Case {
        const char* name;
        const char* operation;
        std::uint32_t result;
        DWORD code;
    };
    const Case cases[] = {
        {"sharing violation", "connect", 0x8010000B, VXRDR_ERROR_SHARING},
        {"transaction refused", "begin_transaction", 0x80100013, VXRDR_ERROR_COMMUNICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own fake and driver, so open cards and scripted failures of one row
        // cannot affect the next.
        FakePcsc pcsc;
        pcsc.insert_card({0x3B, 0x00});
        VXRDR_pcsc_driver driver(&host_, pcsc);
        VXRDR_reader* reader = driver.open_reader("Fake PCD 0");
        pcsc.fail(c.operation, c.result);
        EXPECT_EQ(VXLX_run_boundary([&] { reader->begin_transaction(); }), c.code);
        EXPECT_EQ(pcsc.open_cards(), 0);
        pcsc.fail(c.operation, 0);
        // A count of 1 and not 2 shows that the failed begin was not counted.
        EXPECT_EQ(reader->begin_transaction(), 1);
        // The reader is a plain pointer here, without the fixture's closing deleter, so it is
        // closed by hand, with its transaction still open.
        driver.close_reader(reader);
        EXPECT_EQ(pcsc.open_cards(), 0);
    }
}

// With option 2, a command under 5 bytes gets zeros appended up to 5, so the single byte 80 goes
// out as 80 00 00 00 00. Five bytes stay as they are, and options 1 and 3 send 4 bytes unchanged.
TEST_F(ReaderPcscReader, ShortT1CommandsArePaddedToFiveBytes) {
    struct Case {
        const char* name;
        std::uint32_t option;
        Bytes command, sent;
    };
    const Case cases[] = {
        {"T=1, 4 bytes", 2, {0x00, 0xC0, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x00}},
        {"T=1, 1 byte", 2, {0x80}, {0x80, 0x00, 0x00, 0x00, 0x00}},
        {"T=1, 5 bytes", 2, {0x00, 0xC0, 0x00, 0x00, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x10}},
        {"T=0, 4 bytes", 1, {0x00, 0xC0, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00}},
        {"either, 4 bytes", 3, {0x00, 0xC0, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_.insert_card({0x3B, 0x00});
        // The reader lives for one pass. Its transaction is left open and ended by the close, so
        // the next row connects anew with its own protocol option.
        Reader reader = open();
        reader->set_option(1, &c.option, 4);
        reader->begin_transaction();
        BYTE answer[2];
        // With no answer queued the fake returns two bytes, hence the length of 2.
        EXPECT_EQ(reader->transmit(c.command.data(), static_cast<WORD>(c.command.size()), answer,
                                   sizeof answer),
                  2u);
        EXPECT_EQ(pcsc_.commands().back(), c.sent);
    }
}

// Each VERIFY carries the PIN and each GET RESPONSE a piece of the key
// container: neither may stay on the stack transmit leaves, whether the card
// answered or PC/SC failed.
TEST_F(ReaderPcscReader, secrets_transmit_leaves_no_command_or_answer_on_the_stack) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer";
    const Bytes pin = {'7', '3', '9', '1', '4', '6', '2', '8'};
    const Bytes chunk = {0xd1, 0x5e, 0x82, 0x3f, 0xa9, 0x04, 0x6c, 0xb7, 0x2e, 0xf3, 0x18, 0x95,
                         0x4a, 0xc0, 0x7d, 0x21, 0xe6, 0x5b, 0x93, 0x0f, 0xb4, 0x68, 0x3c, 0xda};
    // The header's last byte is the data length: 8 PIN bytes follow, which makes a command of 13
    // bytes.
    Bytes verify = {0x00, 0x20, 0x00, 0x80, 0x08};
    verify.insert(verify.end(), pin.begin(), pin.end());
    // The 24 bytes of data and 2 status bytes make 26, so the answer fits the 64-byte buffer
    // uncut.
    Bytes answer_with_status = chunk;
    answer_with_status.insert(answer_with_status.end(), {0x90, 0x00});
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "PC/SC fails" : "the card answers");
        Reader reader = open_with_transaction();
        pcsc_.queue_answer(answer_with_status);
        // This result has no row in the mapping table and arrives as 0xE0070005; the test only
        // needs the call to throw.
        if (fails) pcsc_.fail("transmit", 0x80100016);
        SecretResidue residue;
        residue.plant("PIN", pin);
        residue.plant("key container chunk", chunk);
        // This buffer belongs to the test's own live frame. The copy in it is the intended result,
        // not residue of transmit.
        BYTE answer[64];
        const std::uint32_t code = VXLX_run_boundary([&] {
            reader->transmit(verify.data(), static_cast<WORD>(verify.size()), answer, sizeof answer);
        });
        EXPECT_EQ(code != 0, fails);
        EXPECT_EQ(residue.scan_vacated_stack(), 0u) << residue.report();
        // The intended copy is wiped too, so that the next pass does not start with this one's
        // answer in memory.
        vxlx::secure_zero(answer, sizeof answer);
        pcsc_.fail("transmit", 0);
    }
}

// Bound lazily, a process's first call of the wipe goes through the dynamic
// linker, which saves the vector registers on the stack: an answer copied
// just before would stay there. Programs and modules bind at load.
TEST_F(ReaderPcscReader, residue_the_first_wipe_of_an_answer_leaves_no_copy_on_the_stack) {
    if (!SecretResidue::available()) GTEST_SKIP() << "needs the address sanitizer";
    const Bytes chunk = {0x6e, 0xd1, 0x2c, 0x97, 0x3a, 0xf5, 0x08, 0xbb,
                         0x41, 0xe2, 0x7d, 0x19, 0xc6, 0x53, 0xa0, 0x8f};
    Bytes answer_with_status = chunk;
    answer_with_status.insert(answer_with_status.end(), {0x90, 0x00});
    Reader reader = open_with_transaction();
    pcsc_.queue_answer(answer_with_status);
    SecretResidue residue;
    residue.plant("key container chunk", chunk);
    // The last byte asks for 16 bytes, the size of the chunk; with the status bytes 18 come back.
    const BYTE get_response[5] = {0x00, 0xC0, 0x00, 0x00, 16};
    BYTE answer[64];
    const DWORD length = reader->transmit(get_response, sizeof get_response, answer, sizeof answer);
    // The scan runs before the length is compared, since further calls may overwrite the stack
    // that transmit has just left.
    EXPECT_EQ(residue.scan_vacated_stack(), 0u) << residue.report();
    EXPECT_EQ(length, answer_with_status.size());
    vxlx::secure_zero(answer, sizeof answer);
}

// The limits are tested from both sides: 0 and 505 bytes are refused, 504 go through whole. The
// 65535-byte row points at only 505 bytes, so the length must be refused before the command is
// read.
TEST_F(ReaderPcscReader, CommandsThatDoNotFitAreRefusedBeforePcsc) {
    Reader reader = open_with_transaction();
    const Bytes big(505, 0x00);
    BYTE answer[4];
    struct Case {
        const char* name;
        const BYTE* command;
        WORD length;
    };
    const Case cases[] = {
        {"505 bytes", big.data(), 505},
        {"0 bytes", big.data(), 0},
        {"no command", nullptr, 4},
        {"65535 bytes", big.data(), 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXLX_run_boundary([&] { reader->transmit(c.command, c.length, answer, sizeof answer); }),
                  VXRDR_ERROR_INVALID);
    }
    // The refusals must come from the reader itself, without a single transmit reaching PC/SC.
    EXPECT_EQ(pcsc_.count("transmit"), 0);
    EXPECT_EQ(reader->transmit(big.data(), 504, answer, sizeof answer), 2u);
    EXPECT_EQ(pcsc_.commands().back().size(), 504u);

    reader->end_transaction();
    // Four bytes are a valid length, as the padding test shows, so the missing transaction is the
    // only reason left for the refusal.
    EXPECT_EQ(VXLX_run_boundary([&] { reader->transmit(big.data(), 4, answer, sizeof answer); }),
              VXRDR_ERROR_INVALID)
        << "outside a transaction";
    EXPECT_EQ(pcsc_.count("transmit"), 1);
}

// The status bytes are required of the card's answer before it is cut. Two bytes into a buffer of
// size 0 therefore succeed with length 0, while a single byte fails even with room for 6.
TEST_F(ReaderPcscReader, AnswersAreCutToTheBufferAndNeedTheirStatusBytes) {
    struct Case {
        const char* name;
        Bytes card_answer;
        WORD size;
        DWORD code;
        Bytes expected;  // the whole buffer afterwards
    };
    const Case cases[] = {
        {"fits", {0x01, 0x02, 0x90, 0x00}, 6, 0, {0x01, 0x02, 0x90, 0x00, 0x00, 0x00}},
        {"cut to size", {0x01, 0x02, 0x03, 0x90, 0x00}, 3, 0, {0x01, 0x02, 0x03}},
        {"room for nothing", {0x90, 0x00}, 0, 0, {}},
        {"one byte", {0x90}, 6, VXRDR_ERROR_COMMUNICATION, Bytes(6, 0x00)},
        {"no bytes", {}, 6, VXRDR_ERROR_COMMUNICATION, Bytes(6, 0x00)},
    };
    Reader reader = open_with_transaction();
    const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_.queue_answer(c.card_answer);
        // The filler makes untouched bytes visible. The expected zeros show that transmit clears
        // the room behind a short answer, and the whole buffer when it fails.
        Bytes buffer(c.size, 0xCC);
        DWORD length = 0;
        EXPECT_EQ(VXLX_run_boundary([&] {
                      length = reader->transmit(command, sizeof command, buffer.data(), c.size);
                  }),
                  c.code);
        if (c.code == 0) {
            // For "cut to size" this is min(5, 3) = 3: the caller is told the cut length and does
            // not get the status bytes.
            EXPECT_EQ(length, std::min<std::size_t>(c.card_answer.size(), c.size));
        }
        EXPECT_EQ(buffer, c.expected);
    }
}

TEST_F(ReaderPcscReader, CardStatusGivesTheAtrAsLowerCaseHex) {
    Reader reader = open();
    WCHAR text[256];
    // The filler shows whether the text was written: without a card the caller's buffer must stay
    // as it was.
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(reader->get_card_status(text), 0) << "no card";
    EXPECT_EQ(text[0], u'#');

    pcsc_.insert_card({0x3B, 0x02, 0x14, 0x50});
    EXPECT_EQ(reader->get_card_status(text), 1);
    EXPECT_EQ(std::u16string(text), u"3b021450");
    // A null text is allowed and still gives the status.
    EXPECT_EQ(reader->get_card_status(nullptr), 1);
    EXPECT_EQ(pcsc_.calls().back().value, 1u) << "a 1 ms query";

    // The card was never removed; a reader missing from the list is enough for status 0.
    pcsc_.set_readers({"Another reader"});
    EXPECT_EQ(reader->is_reader_present(), 0);
    EXPECT_EQ(reader->get_card_status(text), 0) << "reader gone";
    pcsc_.set_readers({"FAKE pcd 0"});
    EXPECT_EQ(reader->is_reader_present(), 1) << "compared ignoring case";
}

// These two queries turn a PC/SC failure into 0 instead of throwing, unlike the transaction and
// power calls.
TEST_F(ReaderPcscReader, PresenceAndStatusAnswerZeroForPcscFailures) {
    pcsc_.insert_card({0x3B, 0x00});
    struct Case {
        const char* name;
        const char* operation;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"no context", "establish_context", VXLX_SCARD_E_NO_SERVICE},
        {"no list", "list_readers", 0x80100006},
        {"no status", "get_status_change", VXLX_SCARD_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader holds no context yet, so the scripted establish_context failure is really
        // met.
        Reader reader = open();
        pcsc_.fail(c.operation, c.result);
        EXPECT_EQ(reader->get_card_status(nullptr), 0);
        // Presence is answered from the reader list alone, so a failing status query says nothing
        // about it.
        if (std::string(c.operation) != "get_status_change") {
            EXPECT_EQ(reader->is_reader_present(), 0);
        }
        pcsc_.fail(c.operation, 0);
    }
}

// No transaction is open here, so each power or reset call has to connect for itself and leave no
// card open, also when it throws.
TEST_F(ReaderPcscReader, PowerAndResetUseAConnectionOfTheirOwn) {
    pcsc_.insert_card({0x3B, 0x02, 0x14, 0x50});
    Reader reader = open();

    pcsc_.set_powered(false);
    reader->set_power(TRUE);
    EXPECT_EQ(pcsc_.count("reconnect"), 1) << "an unpowered card gets a cold reset";
    // The log ends with the reconnect and its disconnect. The reconnect's value is the
    // initialization, and unpowering there is what makes the reset cold.
    EXPECT_EQ(pcsc_.calls().at(pcsc_.calls().size() - 2).value, VXLX_SCARD_UNPOWER_CARD);
    reader->set_power(TRUE);
    EXPECT_EQ(pcsc_.count("reconnect"), 1) << "a powered card is left as it is";

    reader->set_power(FALSE);
    EXPECT_EQ(pcsc_.calls().back().name, "disconnect");
    EXPECT_EQ(pcsc_.calls().back().value, VXLX_SCARD_UNPOWER_CARD);

    BYTE atr[256];
    // The filler proves that only the 4 ATR bytes are written: the fifth byte must still be 0xCC.
    std::memset(atr, 0xCC, sizeof atr);
    EXPECT_EQ(reader->warm_reset(atr), 4u);
    EXPECT_EQ(Bytes(atr, atr + 5), (Bytes{0x3B, 0x02, 0x14, 0x50, 0xCC}));
    // Two calls follow the reconnect of a warm reset, one more than after a power-on, so it is
    // third from the end.
    EXPECT_EQ(pcsc_.calls().at(pcsc_.calls().size() - 3).value, VXLX_SCARD_RESET_CARD);
    EXPECT_EQ(pcsc_.open_cards(), 0);

    pcsc_.fail("reconnect", 0x80100069);
    EXPECT_EQ(VXLX_run_boundary([&] { reader->warm_reset(atr); }), VXRDR_ERROR_REMOVED);
    EXPECT_EQ(pcsc_.open_cards(), 0);
    pcsc_.remove_card();
    // The reconnect is still scripted to fail as removed. The no-card code therefore shows that
    // the call stopped earlier, at the connect.
    EXPECT_EQ(VXLX_run_boundary([&] { reader->set_power(TRUE); }), VXRDR_ERROR_NO_CARD);
}

// Power handling replaces the transaction's connection and then drops it, so the end that follows
// has no handle to work on.
TEST_F(ReaderPcscReader, PowerInsideATransactionDropsItsCard) {
    Reader reader = open_with_transaction();
    reader->set_power(TRUE);
    EXPECT_EQ(pcsc_.open_cards(), 0);
    reader->end_transaction();
    EXPECT_EQ(pcsc_.count("end_transaction"), 0) << "no call on a handle that is gone";
    // The count has to be back at 0 as well; a leftover level would make this 2.
    EXPECT_EQ(reader->begin_transaction(), 1);
}

// Two levels are open, but PC/SC knows a single transaction, so closing must end it once and not
// once per level.
TEST_F(ReaderPcscReader, ClosingInsideATransactionEndsItAndReleasesAll) {
    Reader reader = open_with_transaction();
    reader->begin_transaction();
    // Resetting the pointer closes the reader through the driver, which is the path that has to
    // release everything.
    reader.reset();
    EXPECT_EQ(pcsc_.count("end_transaction"), 1);
    EXPECT_EQ(pcsc_.open_cards(), 0);
    EXPECT_EQ(pcsc_.open_contexts(), 0);
}

}  // namespace
