// The card monitor: reports of insertion and removal through the sink, the
// mask, an unplugged reader, and stopping it while it waits or reports.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "reader_errors.h"
#include "reader_test_fixture.h"
#include "support/recording_event_sink.h"
#include "vxlx/error.h"

namespace {

using namespace std::chrono_literals;

// Each test scripts status changes into FakePcsc, whose endless wait hands them one at a time to
// the monitor thread, and reads the outcome from a recording sink. Reports come from that other
// thread, so a test first waits for the sink or for the fake to settle. The monitor reports before
// it waits again, so a new wait with an empty queue means that every pushed status has been dealt
// with. This is what lets a test claim that no report came.
constexpr std::uint32_t present = VXLX_SCARD_STATE_PRESENT;
constexpr std::uint32_t empty = VXLX_SCARD_STATE_EMPTY;

using ReaderPcscMonitor = ReaderCoreTest;

TEST_F(ReaderPcscMonitor, ReportsAnInsertionThenARemoval) {
    Reader reader = open();
    RecordingEventSink sink;
    reader->set_event_sink(3, &sink, 77);
    // The upper half is the event count, here 1. The monitor knows of no card yet, so this empty
    // state gives no report, and three statuses make only two.
    pcsc_.push_status(0, empty | 0x10000);
    pcsc_.push_status(0, present | 0x20000);
    pcsc_.push_status(0, empty | 0x30000);
    ASSERT_TRUE(sink.wait_for(2));
    // The second report comes before the monitor's fourth wait, and wait_states below needs that
    // wait on record.
    ASSERT_TRUE(pcsc_.wait_until_waiting());
    const std::vector<RecordingEventSink::Report> reports = sink.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const RecordingEventSink::Report& report : reports) {
        EXPECT_EQ(report.code, VXRDR_EVENT_CARD);
        EXPECT_EQ(report.size, sizeof(VXRDR_card_event));
        EXPECT_EQ(report.context, 77u);
        EXPECT_EQ(report.name, "Fake PCD 0");
    }
    EXPECT_EQ(sink.bits(), (std::vector<DWORD>{VXLX_CARD_INSERTED, VXLX_CARD_REMOVED}));
    // Each wait starts from the whole state the last one gave, count included.
    EXPECT_EQ(pcsc_.wait_states(), (std::vector<std::uint32_t>{VXLX_SCARD_STATE_UNAWARE, empty | 0x10000,
                                                               present | 0x20000, empty | 0x30000}));
}

TEST_F(ReaderPcscMonitor, ReportsOnlyWhatTheMaskAndSinkAllow) {
    struct Case {
        const char* name;
        DWORD mask;
        bool sink;
        std::vector<DWORD> bits;
    };
    // The mask filters reports, not the monitor's view of the card: in the first case the masked
    // insertion must still be noted, or the removal would not be reported.
    const Case cases[] = {
        {"removal only", VXLX_CARD_REMOVED, true, {VXLX_CARD_REMOVED}},
        {"insertion only", VXLX_CARD_INSERTED, true, {VXLX_CARD_INSERTED}},
        {"nothing", 0, true, {}},
        {"no sink", 3, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader = open();
        RecordingEventSink sink;
        reader->set_event_sink(c.mask, c.sink ? &sink : nullptr, 1);
        pcsc_.push_status(0, present);
        pcsc_.push_status(0, empty);
        ASSERT_TRUE(pcsc_.wait_until_waiting()) << "both states seen";
        EXPECT_EQ(sink.bits(), c.bits);
    }
}

TEST_F(ReaderPcscMonitor, AnUnpluggedReaderIsARemovalAndEndsTheMonitor) {
    struct Case {
        const char* name;
        std::uint32_t result, state;
        std::vector<DWORD> bits;
    };
    // The removal is reported although no insertion came before it. A lost service says nothing
    // about the card, so the monitor ends without a report.
    const Case cases[] = {
        {"no readers left", VXLX_SCARD_E_NO_READERS_AVAILABLE, 0, {VXLX_CARD_REMOVED}},
        {"reader unknown", VXLX_SCARD_E_UNKNOWN_READER, 0, {VXLX_CARD_REMOVED}},
        {"state unknown", 0, VXLX_SCARD_STATE_UNKNOWN | 0x2, {VXLX_CARD_REMOVED}},
        {"service gone", VXLX_SCARD_E_NO_SERVICE, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake for each case, so the call and context counts below start at zero.
        FakePcsc pcsc;
        VXRDR_pcsc_driver driver(&host_, pcsc);
        VXRDR_reader* reader = driver.open_reader("Fake PCD 0");
        RecordingEventSink sink;
        reader->set_event_sink(3, &sink, 1);
        pcsc.push_status(c.result, c.state);
        if (!c.bits.empty()) {
            ASSERT_TRUE(sink.wait_for(1));
        }
        EXPECT_TRUE(pcsc.wait_until_idle()) << "the monitor still waits";
        // Closing joins the monitor thread, so the reports and counts read afterwards are final.
        driver.close_reader(reader);
        EXPECT_EQ(sink.bits(), c.bits);
        // The fake also looks idle for a moment between two waits, so it is this count that shows
        // no second wait was made.
        EXPECT_EQ(pcsc.count("get_status_change"), 1) << "the monitor waited no more";
        EXPECT_EQ(pcsc.open_contexts(), 0);
    }
}

TEST_F(ReaderPcscMonitor, ClosingWhileItWaitsCancelsAndJoins) {
    // Declared outside the block so that it outlives the reader and can be read after the close.
    RecordingEventSink sink;
    {
        Reader reader = open();
        reader->set_event_sink(3, &sink, 1);
        reader->set_event_sink(3, &sink, 2);  // one monitor per reader
        // Without this, closing could set the stop flag before the first wait, and the single
        // get_status_change counted below would not be certain.
        ASSERT_TRUE(pcsc_.wait_until_waiting());
    }
    EXPECT_GE(pcsc_.count("cancel"), 1);
    EXPECT_EQ(pcsc_.count("establish_context"), 1);
    EXPECT_EQ(pcsc_.open_contexts(), 0);
    pcsc_.push_status(0, present);
    EXPECT_EQ(pcsc_.count("get_status_change"), 1);
    EXPECT_TRUE(sink.reports().empty());
}

TEST_F(ReaderPcscMonitor, ReplacingOrClosingWaitsForAReportInProgress) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "set_event_sink(null)");
        auto reader = std::make_shared<Reader>(open());
        RecordingEventSink sink;
        sink.hold();
        (*reader)->set_event_sink(3, &sink, 1);
        pcsc_.push_status(0, present);
        ASSERT_TRUE(sink.wait_for(1));
        // On a thread of its own because the call has to block: replacing waits until no sink call
        // is running, and closing joins the monitor, which is still inside the sink.
        auto replaced = std::async(std::launch::async, [&] {
            if (closing) reader->reset();
            else (*reader)->set_event_sink(3, nullptr, 0);
        });
        EXPECT_EQ(replaced.wait_for(50ms), std::future_status::timeout) << "returned while reporting";
        sink.release();
        replaced.get();
        if (!closing) {
            // The sink is now null, so this removal must leave the list below at the one
            // insertion.
            pcsc_.push_status(0, empty);
            ASSERT_TRUE(pcsc_.wait_until_waiting());
        }
        EXPECT_EQ(sink.bits(), std::vector<DWORD>{VXLX_CARD_INSERTED});
    }
}

TEST_F(ReaderPcscMonitor, ASinkMayReplaceItselfFromItsReport) {
    Reader reader = open();
    RecordingEventSink first, second;
    // This runs on the monitor thread in the middle of a report. set_event_sink recognises the
    // thread and skips its wait for running reports, which would otherwise wait for this very
    // call.
    first.on_report = [&] { reader->set_event_sink(3, &second, 9); };
    reader->set_event_sink(3, &first, 1);
    pcsc_.push_status(0, present);
    pcsc_.push_status(0, empty);
    // Whether a card is known belongs to the monitor and not to the sink, so the second sink gets
    // the removal of a card whose insertion only the first one saw.
    ASSERT_TRUE(second.wait_for(1));
    EXPECT_EQ(first.bits(), std::vector<DWORD>{VXLX_CARD_INSERTED});
    EXPECT_EQ(second.reports().at(0).bits, VXLX_CARD_REMOVED);
    EXPECT_EQ(second.reports().at(0).context, 9u);
}

TEST_F(ReaderPcscMonitor, NoContextForTheMonitorIsRefusedAndLeavesNone) {
    Reader reader = open();
    RecordingEventSink sink;
    pcsc_.fail_establish(VXLX_SCARD_E_NO_SERVICE, 1);
    EXPECT_EQ(VXLX_run_boundary([&] { reader->set_event_sink(3, &sink, 1); }), VXRDR_ERROR_NO_CONTEXT);
    EXPECT_EQ(pcsc_.count("get_status_change"), 0);
    // The refused call left the monitor marked as not started, so this one asks for a context
    // again and starts it.
    reader->set_event_sink(3, &sink, 1);
    pcsc_.push_status(0, present);
    EXPECT_TRUE(sink.wait_for(1));
}

}  // namespace
