// The in-process reader reports card events as the PC/SC module does and
// refuses what the module refuses.

#include "fake_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "java_card_model.h"
#include "vxlx/error.h"

namespace {

// Keeps a copy of each record, because the one passed in lives on the stack of FakeReader::report
// and is gone after the call.
class RecordingEventSink final : public VXLX_event_sink {
public:
    struct Event {
        DWORD code, size;
        VXRDR_card_event record;
    };

    INT on_event(DWORD code, const void* data, DWORD size) override {
        Event event{code, size, {}};
        // The smaller of the two sizes bounds the copy, so an event of another size overruns
        // neither side; the true size is kept for the test to check.
        std::memcpy(&event.record, data, std::min<std::size_t>(size, sizeof event.record));
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        return 0;
    }
    // Empties the list as it returns it, so each check sees only the events since the previous
    // take.
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Nullopt means the call returned normally. Exceptions other than VXLX_error pass through and fail
// the test.
std::optional<DWORD> thrown_code(const std::function<void()>& call) {
    try {
        call();
    } catch (const VXLX_error& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace

TEST(FakeReader, CardEventsReachTheSinkMaskedWithItsContext) {
    // Card and sink are declared before the reader and so outlive it, as the reader only borrows
    // them.
    JavaCardModel card;
    RecordingEventSink sink;
    FakeReader reader("Virtual PCD 00 00");
    reader.set_event_sink(3, &sink, 0x77);
    reader.insert(card);
    reader.remove();
    const auto events = sink.take();
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].code, VXRDR_EVENT_CARD);
        EXPECT_EQ(events[i].size, 136u);
        EXPECT_EQ(events[i].record.event_bits, i == 0 ? VXLX_CARD_INSERTED : VXLX_CARD_REMOVED);
        EXPECT_EQ(events[i].record.context, 0x77u);
        EXPECT_STREQ(events[i].record.reader_name, "Virtual PCD 00 00");
        EXPECT_EQ(events[i].record.reserved[0] | events[i].record.reserved[63], 0);
    }

    // With the removal bit alone in the mask, the insertion below sends nothing, the two-bit
    // report arrives with one bit, and the removal is the second event.
    reader.set_event_sink(VXLX_CARD_REMOVED, &sink, 5);
    reader.insert(card);
    reader.report(VXLX_CARD_INSERTED | VXLX_CARD_REMOVED);
    reader.remove();
    const auto removals = sink.take();
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_EQ(removals[0].record.event_bits, VXLX_CARD_REMOVED) << "masked";
    EXPECT_EQ(removals[1].record.context, 5u);

    reader.set_event_sink(3, nullptr, 0);
    reader.insert(card);
    EXPECT_TRUE(sink.take().empty());
}

TEST(FakeReader, TransmitNeedsATransactionAndACard) {
    const Bytes& select = java_card_apdu::select_pin_applet;
    BYTE answer[4];
    JavaCardModel card;
    FakeReader reader("Virtual PCD 00 00");
    // Returns the byte count when called directly; thrown_code drops the count and looks only at
    // the exception.
    auto transmit = [&] { return reader.transmit(select.data(), static_cast<WORD>(select.size()), answer, sizeof answer); };
    WCHAR atr[256];
    EXPECT_EQ(reader.get_card_status(atr), 0);
    EXPECT_EQ(thrown_code([&] { reader.begin_transaction(); }), FakeReader::error_no_card);

    reader.insert(card);
    ASSERT_EQ(reader.get_card_status(atr), 1);
    EXPECT_EQ(std::u16string(atr), u"3b021450");
    EXPECT_EQ(thrown_code(transmit), FakeReader::error_bad_value) << "outside a transaction";
    EXPECT_EQ(reader.begin_transaction(), 1);
    EXPECT_EQ(reader.begin_transaction(), 2);
    EXPECT_EQ(transmit(), 2u);
    EXPECT_EQ(answer[0], 0x61);
    EXPECT_EQ(answer[1], 0x0D);

    reader.remove();
    // Two transactions are still open here, so the call gets past the transaction check and fails
    // on the missing card.
    EXPECT_EQ(thrown_code(transmit), FakeReader::error_card_removed);
    reader.end_transaction();
    reader.end_transaction();
    // One end more than there were begins: the depth stays at 0 instead of going negative.
    reader.end_transaction();
    EXPECT_EQ(reader.transaction_depth(), 0);

    // A card leaving mid-command is reported and the command refused.
    RecordingEventSink sink;
    // The sink is attached only now, so the two events expected below are this insertion and the
    // removal during the command.
    reader.set_event_sink(3, &sink, 0);
    reader.insert(card);
    // The card model answers this command with nullopt, which the reader turns into a removal
    // event followed by the exception.
    card.remove_on(select);
    reader.begin_transaction();
    EXPECT_EQ(thrown_code(transmit), FakeReader::error_card_removed);
    EXPECT_FALSE(reader.has_card());
    const auto events = sink.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].record.event_bits, VXLX_CARD_REMOVED);
}

TEST(FakeReader, PassesShortAnswersAndKeepsTheProtocolOption) {
    // Answers with the first byte of the command, or with nothing for an empty one. Both are
    // shorter than a status word, and the reader must hand them on without padding the count.
    ResponderCard card([](std::span<const std::uint8_t> command) -> std::optional<Bytes> {
        return Bytes(command.begin(), command.begin() + std::min<std::size_t>(command.size(), 1));
    });
    FakeReader reader("Reader");
    reader.insert(card);
    reader.begin_transaction();
    BYTE answer[8];
    // The second array has an element only because C++ has no empty arrays; it is sent with length
    // 0.
    const BYTE one[] = {0x90}, none[] = {0};
    EXPECT_EQ(reader.transmit(one, 1, answer, sizeof answer), 1u);
    EXPECT_EQ(reader.transmit(none, 0, answer, sizeof answer), 0u);

    struct Case {
        DWORD option;
        std::optional<DWORD> value;
        DWORD size;
        std::optional<DWORD> thrown;
        DWORD protocol;
    };
    // The cases run in order on one reader, and the last column is the protocol left after each.
    // The second case sets 2, and every later one must leave it there: values 4 and 0 are out of
    // range, size 3 is no DWORD, an absent value is passed as null, and option 2 is ignored
    // without an error.
    const Case cases[] = {
        {1, 1, 4, {}, 1}, {1, 2, 4, {}, 2}, {1, 4, 4, FakeReader::error_bad_value, 2},
        {1, 0, 4, FakeReader::error_bad_value, 2}, {1, 3, 3, FakeReader::error_bad_value, 2},
        {1, {}, 4, FakeReader::error_bad_value, 2}, {2, 1, 4, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.option << "/" << c.value.value_or(99) << "/" << c.size);
        EXPECT_EQ(thrown_code([&] { reader.set_option(c.option, c.value ? &*c.value : nullptr, c.size); }),
                  c.thrown);
        EXPECT_EQ(reader.protocol(), c.protocol);
    }

    reader.fail_every_call(0xE0070005);
    EXPECT_EQ(thrown_code([&] { reader.get_name(); }), 0xE0070005u);
    // A null buffer would normally just ask for presence; the injected failure comes first.
    EXPECT_EQ(thrown_code([&] { reader.get_card_status(nullptr); }), 0xE0070005u);
    // The version is a constant that does not consult the injected failure.
    EXPECT_EQ(reader.get_version(), 0x01010000u);
    reader.fail_every_call(std::nullopt);
    EXPECT_STREQ(reader.get_name(), "Reader");
}
