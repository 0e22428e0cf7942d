// The smart card base over FakeReader with the records card: the reader
// scan, the transport, the images and their write-back, the card state and
// policy bytes, the control codes, and card events against the session mutex.

#include "core/smartcard_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/records_card.h"
#include "fake_reader.h"
#include "support/fake_user.h"
#include "support/call_outcome.h"
#include "support/host_double.h"
#include "support/reader_list.h"
#include "vxlx/error.h"

namespace {

// The size test comes first, so a logged command shorter than the prefix is not compared past its
// end. An empty prefix counts every command.
int count_prefix(const std::vector<Bytes>& log, const Bytes& prefix) {
    int n = 0;
    for (const Bytes& c : log) n += c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
    return n;
}

// A token listener that keeps what it was told; it can hold the next
// forward until the test lets it go.
class EventLog final : public VXLX_event_sink {
public:
    // The event is held by value, because tests read the log after on_event has returned and the
    // caller's record may be gone. The size is kept as reported, so a test can check it apart from
    // the bytes copied.
    struct Seen {
        DWORD code, size;
        VXTOK_card_event event;
    };
    // The entry is stored before the possible hold, so seen() already shows a forward that is
    // still blocked here. The wait lets go of mutex_, which is what allows seen(), wait_held() and
    // let_go() to run from other threads meanwhile.
    INT on_event(DWORD code, const void* data, DWORD size) override {
        Seen seen{code, size, {}};
        // At most one event's size is copied. A shorter record leaves the rest of the
        // zero-initialised event at 0.
        std::memcpy(&seen.event, data, std::min<std::size_t>(size, sizeof seen.event));
        std::unique_lock lock(mutex_);
        seen_.push_back(seen);
        if (hold_next_) {
            // The flag is used up by one forward, so later forwards pass straight through even
            // while the first is still held.
            hold_next_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        return 0;
    }
    // Takes no lock, so call it before this log is registered as a sink and another thread can be
    // inside on_event.
    void hold_next() { hold_next_ = true; }
    // Returns once a forward is blocked inside on_event. After that let_go() has to be called, or
    // the forwarding thread stays blocked for good.
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Returns a copy made under the lock, so the caller can walk through it while another thread
    // is still adding entries.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_next_ = false, held_ = false;
    std::vector<Seen> seen_;
};

// The members are destroyed in reverse order: the token goes first and can still give its reader
// back, then the reader, the card files, the reader list and the host. Keep card_ declared last.
class SmartcardBaseTest : public ::testing::Test {
protected:
    // Puts the records card into `reader`, lists it and connects.
    void connect() { connect(*reader_); }
    // The card goes in before the connect because no_prompt is 1: with an empty reader the connect
    // would throw instead of asking. The transaction begun here stays open for the test body,
    // which calls the card operations directly. TearDown unwinds reader_ only, so a test that
    // passes another reader must end that transaction itself.
    void connect(FakeReader& with) {
        readers_.add(with);
        with.insert(files_);
        card_->connect_reader(1, 1, nullptr);
        with.begin_transaction();
    }
    // Loops to depth 0 because a test may begin a further transaction, as the removal test does
    // after putting the card back in.
    void TearDown() override {
        while (reader_->transaction_depth() > 0) reader_->end_transaction();
    }
    // Looks at the whole 512 and 1024 bytes, not only at the part that the card's record counts
    // cover, so a leftover anywhere in the images fails the test.
    bool images_clear() {
        for (std::size_t i = 0; i < VXLX_CARD_PUBLIC_SIZE; ++i) {
            if (card_->public_image()[i] != 0) return false;
        }
        for (std::size_t i = 0; i < VXLX_CARD_PRIVATE_SIZE; ++i) {
            if (card_->private_image()[i] != 0) return false;
        }
        return true;
    }
    // Two different patterns, so that a mix-up of files or records shows. Private byte 101, for
    // example, is 101 * 7 + 3 = 710, cut to 198. Neighbouring private records differ, and the
    // pattern repeats only after 256 bytes, which is eight records.
    void fill_card_files() {
        for (std::size_t i = 0; i < files_.public_file().size(); ++i) files_.public_file()[i] = BYTE(i + 1);
        for (std::size_t i = 0; i < files_.private_file().size(); ++i) files_.private_file()[i] = BYTE(i * 7 + 3);
    }

    HostDouble host_;
    ReaderList readers_{host_};
    // Two public records make 64 bytes and sixteen private ones 512, the lengths the image tests
    // compare. The PIN is the one they pass to verify_pin.
    records_card::RecordsFileCard files_{2, 16, "1234"};
    std::unique_ptr<FakeReader> reader_ = std::make_unique<FakeReader>("Reader 0");
    std::unique_ptr<RecordsCard> card_ = std::make_unique<RecordsCard>(&host_);
};

// --- the scan ---

using SmartcardBaseScan = SmartcardBaseTest;

// Covers the three ways a reader is picked: by the default scan, by name and by find_token. The
// same card sits in both readers, so only the reader's name and place in the list decide.
TEST_F(SmartcardBaseScan, ChoosesReadersByNameUsabilityAndCard) {
    FakeReader aks("AKS ifdh 0"), other("Other Reader 1");
    readers_.add(aks);
    readers_.add(other);
    aks.insert(files_);
    other.insert(files_);

    // Without a name the unusable reader is passed over and given back.
    card_->connect_reader(5, 1, nullptr);
    EXPECT_EQ(card_->reader(), &other);
    EXPECT_EQ(readers_.releases(aks), 1);
    // The single entry shows that the card in the unusable reader was never put to accept_card,
    // and that connect_reader hands its user id on as the value.
    EXPECT_EQ(card_->accept_values, std::vector<DWORD>{5});
    EXPECT_EQ(other.protocol(), 3u);
    EXPECT_EQ(other.event_sink(), static_cast<VXLX_event_sink*>(card_.get()));
    EXPECT_EQ(other.event_mask(), 3u);
    EXPECT_EQ(other.event_context(), 0u);

    // Named (control 301), ignoring case: the open reader is given back.
    const std::string name = "aks IFDH 0";
    // The length excludes the terminator, so the token has to go by the size given. A reader asked
    // for by name is taken even though the default scan passed it over.
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_CHOOSE_READER, const_cast<char*>(name.data()),
                             DWORD(name.size()), nullptr, nullptr),
              1);
    EXPECT_EQ(card_->reader(), &aks);
    EXPECT_EQ(readers_.releases(other), 1);

    // find_token tries every reader and passes its flags.
    auto finder = std::make_unique<RecordsCard>(&host_);
    // The finder takes the first reader in the list, the one connect_reader skipped without a
    // name. Its value for accept_card is the flags, not a user id.
    EXPECT_EQ(finder->find_token(0x44), 1);
    EXPECT_EQ(finder->reader(), &aks);
    EXPECT_EQ(finder->accept_values, std::vector<DWORD>{0x44});
    finder.reset();

    // A card the class refuses counts as none.
    auto refusing = std::make_unique<RecordsCard>(&host_);
    refusing->accept = false;
    // A refused card gives the result 0 rather than an exception, and no reader is kept.
    EXPECT_EQ(refusing->find_token(0), 0);
    EXPECT_EQ(refusing->reader(), nullptr);
    card_.reset();  // before the readers it holds
}

// Both ways to end without a card leave the token without a reader. Each case builds its own host
// and list so that the counts start at zero, and the token is declared last so that it is
// destroyed before the reader and the list.
TEST_F(SmartcardBaseScan, NoCardWithoutPromptOrCancelled) {
    struct Case {
        const char* name;
        DWORD no_prompt;
        bool queue_cancel;
        DWORD code;
        std::size_t prompts;
    };
    const Case cases[] = {
        {"no prompt", 1, false, VXLX_CARD_E_NO_CARD, 0},
        {"prompt cancelled", 0, true, E_VX_GEN_USER_ABORTED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostDouble host;
        ReaderList readers(host);
        FakeReader empty("Empty");
        readers.add(empty);
        if (c.queue_cancel) host.queue_prompt({VXLX_PROMPT_CANCEL, u"", u""});
        RecordsCard card(&host);
        EXPECT_EQ(thrown([&] { card.connect_reader(1, c.no_prompt, nullptr); }), c.code);
        EXPECT_EQ(host.prompts().size(), c.prompts);
        // One run past the end of the list means one scan: a cancelled prompt must not start
        // another.
        EXPECT_EQ(readers.past_end_count(), 1);
        EXPECT_EQ(readers.releases(empty), 1);
        EXPECT_EQ(card.reader(), nullptr);
    }
}

// The card arrives between the first scan and the answer to the prompt. The OK must lead to a new
// scan of the readers, since no insertion event has reached the token: its sink is not yet on any
// reader.
TEST_F(SmartcardBaseScan, PromptAnsweredWhileCardGoesInRescans) {
    readers_.add(*reader_);
    host_.queue_prompt({VXLX_PROMPT_OK, u"", u""});
    // Runs when the scan asks for a reader beyond the last one, so reader_ has already been tried
    // and found empty. The has_card test keeps the second scan from inserting again.
    readers_.on_past_end([&] {
        if (!reader_->has_card()) reader_->insert(files_);
    });
    card_->connect_reader(1, 0, nullptr);
    EXPECT_EQ(card_->reader(), reader_.get());
    EXPECT_EQ(host_.prompts(), std::vector<std::string>{"token_insert_prompt"});
    EXPECT_EQ(reader_->event_sink(), static_cast<VXLX_event_sink*>(card_.get()));
    EXPECT_EQ(reader_->event_mask(), 3u);
    // Handed out once for each scan: first empty, then with the card.
    EXPECT_EQ(readers_.handed_out(*reader_), 2);
}

// One failing reader must not end the scan, nor may it be given back twice. The broken readers are
// listed first, as connect() adds reader_ after them, so both have to be passed to reach the good
// one.
TEST_F(SmartcardBaseScan, ThrowingReadersAreSkippedAndGivenBackOnce) {
    FakeReader broken_a("Broken A"), broken_b("Broken B");
    broken_a.insert(files_);
    broken_b.insert(files_);
    broken_a.fail_every_call(0xE0070099);
    broken_b.fail_every_call(0xE0070098);
    readers_.add(broken_a);
    readers_.add(broken_b);
    connect();
    EXPECT_EQ(card_->reader(), reader_.get());
    EXPECT_EQ(readers_.releases(broken_a), 1);
    EXPECT_EQ(readers_.releases(broken_b), 1);
    EXPECT_EQ(readers_.releases(*reader_), 0);

    // The open reader is tried first and kept while it holds the card.
    card_->connect_reader(1, 1, nullptr);
    // Still 1 after the second connect: the token used the reader it had open and did not ask the
    // host for it again.
    EXPECT_EQ(readers_.handed_out(*reader_), 1);
    // The destructor gives it back with its sink cleared.
    card_.reset();
    EXPECT_EQ(readers_.releases(*reader_), 1);
    EXPECT_EQ(reader_->event_sink(), nullptr);
}

// --- control codes ---

using SmartcardBaseControl = SmartcardBaseTest;

// Before the connect each code answers 0, whether for want of a reader or because the code is
// unknown. The steps after that build on each other, each starting from the reader the one before
// left open.
TEST_F(SmartcardBaseControl, ReaderNameAndChoice) {
    char out[64];
    DWORD size = sizeof out;
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_GET_READER_NAME, nullptr, 0, out, &size), 0);
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_CHOOSE_READER, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(card_->control(999, nullptr, 0, nullptr, nullptr), 0);
    connect();
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_CHOOSE_READER, nullptr, 0, nullptr, nullptr), 1);

    struct Case {
        const char* name;
        DWORD size;
        INT result;
        DWORD size_after;
    };
    // "Reader 0" has 8 characters, so the buffer needs 9 bytes. On success the size becomes 8, the
    // length without the terminator; on failure the caller's size stays as it was.
    const Case cases[] = {
        {"room for name and terminator", 9, 1, 8},
        {"size equal to the name's length", 8, 0, 8},
        {"size below it", 3, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a non-zero byte so that the comparison as a string passes only if the call
        // wrote the terminator itself.
        std::memset(out, 'z', sizeof out);
        size = c.size;
        EXPECT_EQ(card_->control(VXLX_CARD_CTL_GET_READER_NAME, nullptr, 0, out, &size), c.result);
        EXPECT_EQ(size, c.size_after);
        if (c.result) {
            EXPECT_STREQ(out, "Reader 0");
        }
    }

    // A 5,000-byte name without terminator is cut at 63 characters.
    const std::string long_name(5000, 'x');
    FakeReader long_reader(long_name);
    long_reader.insert(files_);
    readers_.add(long_reader);
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_CHOOSE_READER, const_cast<char*>(long_name.data()),
                             DWORD(long_name.size()), nullptr, nullptr),
              1);
    EXPECT_EQ(card_->reader(), &long_reader);

    // An unknown name loses the session: no reader matches.
    char unknown[] = {'n', 'o', 'n', 'e'};
    // This also leaves the token without a reader, which matters at the end of the test:
    // long_reader is a local and is gone before the fixture destroys card_.
    EXPECT_EQ(card_->control(VXLX_CARD_CTL_CHOOSE_READER, unknown, sizeof unknown, nullptr, nullptr), 0);
    EXPECT_EQ(card_->reader(), nullptr);
}

// --- slots answered from the card class ---

TEST(SmartcardBaseSlots, CapabilitiesAndHistorySize) {
    HostDouble host;
    RecordsCard card(&host);
    struct Case {
        bool option, change;
        DWORD capabilities;
    };
    // The base value 0x9D0 gains 0x4 for the option and 0x20 for the password change: 0x9D0 | 0x4
    // | 0x20 = 0x9F4.
    for (const Case& c : {Case{false, false, 0x9D0}, Case{true, false, 0x9D4},
                          Case{false, true, 0x9F0}, Case{true, true, 0x9F4}}) {
        card.option = c.option;
        card.change = c.change;
        EXPECT_EQ(card.get_capabilities(), c.capabilities);
    }
    struct History {
        DWORD records;
        INT max_pin;
        DWORD size;
    };
    // The private file less its fixed 144 bytes is divided by the longest PIN: 16 * 32 - 144 =
    // 368, and 368 / 8 = 46. Without a usable limit (-1 or 0) the expected 9 agrees with 368 / 40.
    // Four records give 128 - 144, which is negative and must come out as 0, not as a huge
    // unsigned count. Thirty-two records give 880 / 40 = 22.
    for (const History& h : {History{16, 8, 46}, History{16, -1, 9}, History{16, 0, 9},
                             History{4, 8, 0}, History{32, 40, 22}}) {
        SCOPED_TRACE(h.records * 100 + h.max_pin);
        card.private_records = h.records;
        card.max_pin = h.max_pin;
        EXPECT_EQ(card.get_password_history_size(), h.size);
    }
    EXPECT_EQ(card.get_event_mask(), 3u);
    EXPECT_EQ(card.get_availability(), 0);
    EXPECT_EQ(card.get_type(), 0x01008004u);
    EXPECT_EQ(std::u16string(card.get_prompt_name()), u"Records Card");
    EXPECT_EQ(std::u16string(card.get_list_name()), u"Records Card list");
    EXPECT_EQ(card.get_limits(), 0x00080004u);
}

// --- the transport ---

using SmartcardBaseTransport = SmartcardBaseTest;

TEST_F(SmartcardBaseTransport, StatusWordsAndShortAnswers) {
    Bytes answer;
    // Captured by reference, so each case sets what the card will answer next simply by assigning
    // to answer.
    ResponderCard responder([&](std::span<const std::uint8_t>) { return answer; });
    readers_.add(*reader_);
    reader_->insert(responder);
    card_->connect_reader(1, 1, nullptr);
    reader_->begin_transaction();
    const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x02};

    struct Case {
        Bytes answer;
        DWORD code;
    };
    // Code 0 stands for no exception. The second case carries two data bytes, which shows that the
    // status word is taken from the end of the answer. 61 10 counts as an unknown status and not
    // as success. The last two cases are too short to hold a status word, so they already throw in
    // the transport, before check_status gets a word.
    const Case cases[] = {
        {{0x90, 0x00}, 0},
        {{0x01, 0x02, 0x63, 0xC2}, VXLX_CARD_E_WRONG_PIN},
        {{0x69, 0x82}, VXLX_CARD_E_SECURITY},
        {{0x69, 0x83}, VXLX_CARD_E_REFUSED},
        {{0x6A, 0x82}, VXLX_CARD_E_NOT_FOUND},
        {{0x6A, 0x83}, VXLX_CARD_E_NOT_FOUND},
        {{0x61, 0x10}, VXLX_CARD_E_UNKNOWN_STATUS},
        {{0x6F, 0x00}, VXLX_CARD_E_UNKNOWN_STATUS},
        {{0x90}, VXLX_CARD_E_SHORT_ANSWER},
        {{}, VXLX_CARD_E_SHORT_ANSWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        answer = c.answer;
        EXPECT_EQ(thrown([&] {
                      card_->check_status(card_->send_apdu(command, sizeof command));
                  }),
                  c.code);
    }

    answer = {0xAA, 0xBB, 0xCC, 0x61, 0x05};
    BYTE out[8] = {};
    DWORD status = 0;
    // Five bytes less the two of the status word leave 3. The word is built with its first byte
    // high, 61 05 as 0x6105. exchange_apdu returns that word instead of the length.
    EXPECT_EQ(card_->transmit_apdu(command, sizeof command, out, sizeof out, &status), 3u);
    EXPECT_EQ(status, 0x6105u);
    EXPECT_EQ(card_->exchange_apdu(command, sizeof command, out, sizeof out), 0x6105u);
    // An answer larger than the room is cut by the reader, never read past.
    EXPECT_EQ(card_->transmit_apdu(command, sizeof command, out, 4, &status), 2u);
    EXPECT_EQ(status, 0xCC61u);
}

// --- images, state, policy ---

using SmartcardBaseImages = SmartcardBaseTest;

// A record is written when its image differs from the copy made by the last read. The PIN is
// verified before the read because the private file is included.
TEST_F(SmartcardBaseImages, WritesBackOnlyChangedRecordsUntilTheNextRead) {
    fill_card_files();
    connect();
    card_->verify_pin(u"1234");
    card_->read_card_data(1);
    EXPECT_EQ(0, std::memcmp(card_->public_image(), files_.public_file().data(), 64));
    EXPECT_EQ(0, std::memcmp(card_->private_image(), files_.private_file().data(), 512));

    files_.clear_log();
    card_->write_card_data(1);
    EXPECT_TRUE(files_.log().empty());

    // Byte 5 of record 3, offset 101. Inverting all its bits is certain to change it, whatever the
    // file held.
    card_->private_image()[3 * 32 + 5] ^= 0xFF;
    // The second round writes the same record again: a write does not refresh the last-read copy,
    // so the record goes on counting as changed until the next read.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        files_.clear_log();
        card_->write_card_data(1);
        const std::vector<Bytes> log = files_.log();
        // Two commands only: the selection of the private file and one record update. The
        // unchanged public file is not even selected.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], records_card::select_file(2));
        // 00 DC is the ISO 7816 command UPDATE RECORD, and the third byte is the record's index,
        // 3.
        EXPECT_EQ(count_prefix(log, {0x00, 0xDC, 0x03}), 1);
    }
    EXPECT_EQ(files_.private_file()[3 * 32 + 5], card_->private_image()[3 * 32 + 5]);
    // Without the private flag only the public file is looked at.
    files_.clear_log();
    card_->write_card_data(0);
    EXPECT_TRUE(files_.log().empty());

    // The read brings image and copy together again, so the write after it has nothing to send.
    card_->read_card_data(1);
    files_.clear_log();
    card_->write_card_data(1);
    EXPECT_TRUE(files_.log().empty());
}

// The images hold 512 / 32 = 16 public and 1024 / 32 = 32 private records, so 17 and 33 are each
// one too many. The counts come from the card class and have to be checked before they are used to
// fill or walk the images. The empty log shows that not one command went out first.
TEST_F(SmartcardBaseImages, RecordCountsBeyondTheImagesAreRefusedBeforeAnyRead) {
    connect();
    for (auto [public_records, private_records] : {std::pair{17u, 16u}, std::pair{1u, 33u}}) {
        card_->public_records = public_records;
        card_->private_records = private_records;
        files_.clear_log();
        EXPECT_EQ(thrown([&] { card_->read_card_data(1); }), VXLX_CARD_E_UNKNOWN_STATUS);
        EXPECT_EQ(thrown([&] { card_->write_card_data(1); }), VXLX_CARD_E_UNKNOWN_STATUS);
        EXPECT_TRUE(files_.log().empty());
    }
}

TEST_F(SmartcardBaseImages, CardState) {
    connect();
    struct Case {
        const char* name;
        BYTE marker, state, flags;
        DWORD records, bound, user, code;
    };
    // The locked state is tested before the marker, so a locked card reports that even with a bad
    // marker. The binding counts only with flag bit 2, a non-zero user and more than one public
    // record. The bound user id takes bytes 30 to 33, which run past the first 32-byte record, so
    // a single record cannot hold it.
    const Case cases[] = {
        {"active", 0x5D, 1, 0, 2, 0, 7, 0},
        {"locked with a bad marker", 0x00, 3, 0, 2, 0, 7, VXLX_CARD_E_LOCKED},
        {"marker 5C", 0x5C, 1, 0, 2, 0, 7, VXLX_CARD_E_NOT_FORMATTED},
        {"state 2", 0x5D, 2, 0, 2, 0, 7, VXLX_CARD_E_NOT_FORMATTED},
        {"state 0", 0x5D, 0, 0, 2, 0, 7, VXLX_CARD_E_NOT_FORMATTED},
        {"bound to the user", 0x5D, 1, 2, 2, 7, 7, 0},
        {"bound to another", 0x5D, 1, 2, 2, 8, 7, VXLX_CARD_E_OTHER_USER},
        {"bound, no user asked", 0x5D, 1, 2, 2, 8, 0, 0},
        {"flag without binding bit", 0x5D, 1, 1, 2, 8, 7, 0},
        {"one record is never bound", 0x5D, 1, 2, 1, 8, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card_->public_records = c.records;
        BYTE* image = card_->public_image();
        image[0] = c.marker;
        image[11] = c.state;
        image[25] = c.flags;
        std::memcpy(image + 30, &c.bound, 4);
        EXPECT_EQ(thrown([&] { card_->check_card_state(c.user); }), c.code);
    }
}

TEST_F(SmartcardBaseImages, PasswordPolicyBytes) {
    FakeUser user(3);
    // Each item's low byte is 0x10 plus its number and its higher byte is never zero: item 5 is
    // 0x515 and is stored as 0x15. A byte in the image thus names the item it came from.
    for (DWORD item = 1; item <= 13; ++item) user.set_config_item(item, 0x100 * item + 0x10 + item);
    // Offset 25 lies inside the twelve policy bytes, so the flags set here must be gone
    // afterwards: the eighth expected byte is 0.
    card_->public_image()[25] = 0x03;
    card_->store_password_policy(&user);
    // In order the items 5, 7, none, 6, 3, 2, 1, none, 9, 10, 11 and 12. Item 6 therefore lands at
    // public offset 21 and item 2 at 23, the places named history_depth and max_password.
    const BYTE expected[12] = {0x15, 0x17, 0, 0x16, 0x13, 0x12, 0x11, 0, 0x19, 0x1A, 0x1B, 0x1C};
    EXPECT_EQ(0, std::memcmp(card_->public_image() + 18, expected, 12));
    EXPECT_EQ(0, std::memcmp(card_->private_image() + 4, expected, 12));
    // The bytes just before and after both copies must stay untouched. Private offset 16 is where
    // the password history begins.
    EXPECT_EQ(card_->public_image()[17], 0);
    EXPECT_EQ(card_->public_image()[30], 0);
    EXPECT_EQ(card_->private_image()[3], 0);
    EXPECT_EQ(card_->private_image()[16], 0);

    // A user that cannot answer leaves the images as they were.
    TokenUserDouble refusing(4);
    // Starts from cleared images, so that anything stored before the user's refusal would show.
    card_->reset_session();
    EXPECT_EQ(thrown([&] { card_->store_password_policy(&refusing); }),
              TokenUserDouble::not_supported);
    EXPECT_TRUE(images_clear());
}

// --- events ---

using SmartcardBaseEvents = SmartcardBaseTest;

// The mask governs only what the listener is told. The token needs the removal for itself, so the
// session is reset with insertions alone asked for, and with no sink at all.
TEST_F(SmartcardBaseEvents, ForwardsMaskedRecordsAndResetsOnRemoval) {
    struct Case {
        DWORD mask;
        bool sink;
        DWORD reported;
    };
    const Case cases[] = {{1, true, 1}, {2, true, 2}, {3, true, 3}, {3, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask * 10 + c.sink);
        EventLog log;
        FakeReader reader("R");
        HostDouble host;
        ReaderList readers(host);
        readers.add(reader);
        reader.insert(files_);
        RecordsCard connected(&host);
        connected.set_event_sink(c.mask, c.sink ? &log : nullptr);
        connected.connect_reader(1, 1, nullptr);
        // Puts a marker and a logged-on user in place, so that the checks at the end can tell a
        // reset session from one that was never filled.
        connected.public_image()[0] = 0x5D;
        connected.mark_logged_on(9);
        reader.remove();
        reader.insert(files_);
        std::vector<DWORD> bits;
        for (const auto& seen : log.seen()) {
            EXPECT_EQ(seen.code, VXTOK_EVENT_CARD);
            EXPECT_EQ(seen.size, sizeof(VXTOK_card_event));
            EXPECT_EQ(seen.event.token_type, 0x01008004u);
            // The removal still names the user; the insertion comes after the reset.
            EXPECT_EQ(seen.event.user_id, seen.event.event_bits == 2 ? 9u : 0u);
            EXPECT_EQ(seen.event.zero[0] | seen.event.zero[15], 0);
            bits.push_back(seen.event.event_bits);
        }
        // The card is removed first and then put back, so the removal's bit 2 comes before the
        // insertion's bit 1.
        std::vector<DWORD> expected;
        if (c.reported & 2) expected.push_back(2);
        if (c.reported & 1) expected.push_back(1);
        EXPECT_EQ(bits, expected);
        // The removal reset the session whatever the mask.
        EXPECT_EQ(connected.public_image()[0], 0);
        EXPECT_FALSE(connected.logged_on());
    }
}

// Each refused call differs from a valid one in one point only: the code, the size or the null
// data.
TEST_F(SmartcardBaseEvents, IgnoresOtherCodesAndSizes) {
    EventLog log;
    card_->set_event_sink(3, &log);
    card_->public_image()[0] = 0x5D;
    VXRDR_card_event event{};
    event.event_bits = VXLX_CARD_REMOVED;
    EXPECT_EQ(card_->on_event(0x40002, &event, sizeof event), 0);
    EXPECT_EQ(card_->on_event(VXRDR_EVENT_CARD, &event, sizeof event - 1), 0);
    EXPECT_EQ(card_->on_event(VXRDR_EVENT_CARD, nullptr, sizeof event), 0);
    EXPECT_TRUE(log.seen().empty());
    EXPECT_EQ(card_->public_image()[0], 0x5D);
    // The same record with the right code and size is forwarded and resets the session, so the
    // calls above were refused for the one thing wrong with each.
    EXPECT_EQ(card_->on_event(VXRDR_EVENT_CARD, &event, sizeof event), 0);
    EXPECT_EQ(log.seen().size(), 1u);
    EXPECT_EQ(card_->public_image()[0], 0);
}

// A running operation must be able to finish with the images it has read, although the card is
// gone. The reset waits for the end of the outermost session_hold.
TEST_F(SmartcardBaseEvents, RemovalDuringAnOperationResetsWhenItEnds) {
    fill_card_files();
    connect();
    card_->verify_pin(u"1234");
    BYTE key[128];
    {
        VXLX_smartcard_token::session_hold operation(*card_);
        card_->read_card_data(1);
        // The monitor thread reports the removal; it must not wait for us.
        std::thread([&] { reader_->remove(); }).join();
        // The key is the last 128 bytes of the 512-byte private file, offsets 384 to 511. It is
        // copied after the removal but inside the hold, and compared with the card's file below.
        std::memcpy(key, card_->private_image() + 512 - 128, sizeof key);
        EXPECT_FALSE(images_clear());
    }
    EXPECT_EQ(0, std::memcmp(key, files_.private_file().data() + 512 - 128, sizeof key));
    EXPECT_TRUE(images_clear());

    // Reported on the holder's own thread (a card pulled mid-command), too.
    reader_->insert(files_);
    reader_->begin_transaction();
    card_->verify_pin(u"1234");
    {
        VXLX_smartcard_token::session_hold operation(*card_);
        card_->read_card_data(1);
        // Here the mutex is re-entrant for the calling thread, so trying to take it could not tell
        // that an operation is running. The token has to recognise its own holder and leave the
        // reset to the end of the scope.
        reader_->remove();
        EXPECT_FALSE(images_clear());
    }
    EXPECT_TRUE(images_clear());
}

// No session_hold is open, so the reset runs inside the report itself and is complete when
// remove() returns. The join makes it visible to the checks that follow.
TEST_F(SmartcardBaseEvents, RemovalWhileIdleResetsAtOnce) {
    fill_card_files();
    connect();
    card_->verify_pin(u"1234");
    card_->read_card_data(1);
    EXPECT_FALSE(images_clear());
    std::thread([&] { reader_->remove(); }).join();
    EXPECT_TRUE(images_clear());
}

// Once set_event_sink returns, the caller may destroy the old sink, so it must not return while a
// forward is still inside it. One thread is kept in such a forward while another makes the
// replacement.
TEST_F(SmartcardBaseEvents, SetEventSinkWaitsForARunningForward) {
    connect();
    EventLog old_sink, new_sink;
    old_sink.hold_next();
    card_->set_event_sink(3, &old_sink);
    std::thread monitor([&] { reader_->report(VXLX_CARD_INSERTED); });
    // Makes sure the forward is inside the old sink before the replacement starts. Otherwise there
    // might be nothing to wait for.
    old_sink.wait_held();
    std::atomic<bool> replaced{false};
    std::thread replacing([&] {
        card_->set_event_sink(3, &new_sink);
        replaced = true;
    });
    // Once a report reaches the new sink, the replacement has been made and
    // is waiting for the held forward to the old one.
    while (new_sink.seen().empty()) reader_->report(VXLX_CARD_INSERTED);
    EXPECT_FALSE(replaced);
    // Has to come before the joins: the monitor thread waits for this call, and the replacing
    // thread waits for the monitor's forward to end.
    old_sink.let_go();
    replacing.join();
    monitor.join();
    EXPECT_TRUE(replaced);
}

}  // namespace
