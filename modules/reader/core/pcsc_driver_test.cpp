// The driver: waiting for the smart card service, counting and listing the
// readers into bounded name fields, and the objects it opens.

#include <cstring>
#include <string>
#include <vector>

#include "reader_errors.h"
#include "reader_test_fixture.h"
#include "vxlx/error.h"
#include "win32/clock_test_hooks.h"

namespace {

// A fake clock that remembers every sleep.
class SleepLog final : public win32::FakeClock {
public:
    void sleep(DWORD ms) override {
        sleeps.push_back(ms);
        FakeClock::sleep(ms);
    }
    std::vector<DWORD> sleeps;
};

using ReaderPcscDriver = ReaderCoreTest;

// Each NO_SERVICE answer costs one pause, the last one included, so the expected sleeps equal the
// failures: 40 failed tries give 40 pauses of 250 ms, ten seconds, and 0 readers. After 6 failures
// the seventh try succeeds, and both readers are counted.
TEST_F(ReaderPcscDriver, WaitsTenSecondsForTheService) {
    struct Case {
        const char* name;
        int failures;
        DWORD readers, sleeps;
    };
    const Case cases[] = {
        {"service never comes", 40, 0, 40},
        {"service back at the seventh try", 6, 2, 6},
        {"service running", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake and driver for each case, so that no scripted failures carry over into the next.
        FakePcsc pcsc;
        pcsc.set_readers({"Fake PCD 0", "Fake PCD 1"});
        pcsc.fail_establish(VXLX_SCARD_E_NO_SERVICE, c.failures);
        VXRDR_pcsc_driver driver(&host_, pcsc);
        SleepLog clock;
        win32::ScopedClock use(clock);
        EXPECT_EQ(driver.enumerate_readers(nullptr, 0), c.readers);
        // The literal 250 pins the pause: changing VXRDR_SERVICE_RETRY_MS alone fails here.
        EXPECT_EQ(clock.sleeps, std::vector<DWORD>(c.sleeps, 250));
        EXPECT_EQ(pcsc.open_contexts(), 0);
    }
}

TEST_F(ReaderPcscDriver, OtherFailuresCountNoReadersAtOnce) {
    SleepLog clock;
    win32::ScopedClock use(clock);
    // Used up by one call: the next enumeration gets its context and fails only at list_readers,
    // where the context must still be released.
    pcsc_.fail_establish(0x80100006, 1);
    EXPECT_EQ(driver_.enumerate_readers(nullptr, 0), 0u);
    pcsc_.fail("list_readers", VXLX_SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(driver_.enumerate_readers(nullptr, 0), 0u);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(pcsc_.open_contexts(), 0);
}

TEST_F(ReaderPcscDriver, CountsWithoutAnArrayAndFillsAtMostTheMaximum) {
    pcsc_.set_readers({"Fake PCD 0", "Fake PCD 1", "Fake PCD 2"});
    // A null array asks for the full count; the maximum of 0 plays no part.
    EXPECT_EQ(driver_.enumerate_readers(nullptr, 0), 3u);

    VXRDR_reader_entry entries[3];
    // The fill pattern tells bytes the driver wrote from those it left alone.
    std::memset(entries, 0xCC, sizeof entries);
    EXPECT_EQ(driver_.enumerate_readers(entries, 2), 2u);
    EXPECT_EQ(entries[0].reader_class, VXRDR_CLASS_PCSC);
    EXPECT_STREQ(entries[1].name, "Fake PCD 1");
    EXPECT_EQ(entries[1].name[sizeof entries[1].name - 1], '\0');  // zero-padded
    EXPECT_EQ(entries[1].module_index, 0xCCCCCCCCu);                // the manager's field
    EXPECT_EQ(entries[2].reader_class, 0xCCCCCCCCu);                // past the maximum
    // With an array, a maximum of 0 is a real limit and gives 0, not the count of 3.
    EXPECT_EQ(driver_.enumerate_readers(entries, 0), 0u);
}

TEST_F(ReaderPcscDriver, NamesFitTheirFieldWithATerminator) {
    struct Case {
        const char* name;
        std::size_t length, kept;
    };
    // The field has 64 bytes, the last kept for the terminator: 63 characters just fit, 64 lose
    // one.
    const Case cases[] = {
        {"63 characters", 63, 63},
        {"64 characters", 64, 63},
        {"200 characters", 200, 63},
        {"short", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name(c.length, 'R');
        pcsc_.set_readers({name});
        VXRDR_reader_entry entry;
        std::memset(&entry, 0xCC, sizeof entry);
        ASSERT_EQ(driver_.enumerate_readers(&entry, 1), 1u);
        EXPECT_EQ(std::string(entry.name), name.substr(0, c.kept));
        for (std::size_t i = c.kept; i < sizeof entry.name; ++i) EXPECT_EQ(entry.name[i], '\0') << i;
    }
}

TEST_F(ReaderPcscDriver, WalksAListOnlyAsFarAsItGoes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> listed;
    };
    // The explicit lengths keep the embedded zeros, which would otherwise end the literal. An
    // empty name ends the list, so the A behind it is not listed.
    const Case cases[] = {
        {"no final terminator", std::string("A\0B", 3), {"A", "B"}},
        {"no terminator at all", "Lonely", {"Lonely"}},
        {"empty first name", std::string("\0A\0\0", 4), {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_.set_list_bytes(c.bytes);
        EXPECT_EQ(driver_.enumerate_readers(nullptr, 0), c.listed.size());
        // More room than any case has names, so the list and not the maximum sets the count.
        VXRDR_reader_entry entries[4] = {};
        ASSERT_EQ(driver_.enumerate_readers(entries, 4), c.listed.size());
        for (std::size_t i = 0; i < c.listed.size(); ++i) EXPECT_EQ(entries[i].name, c.listed[i]);
    }
}

TEST_F(ReaderPcscDriver, OpensReadersUnderTheirFullNames) {
    const std::string long_name = std::string(65, 'L') + "-reader";  // 72 characters
    pcsc_.set_readers({"Fake PCD 0", long_name});
    pcsc_.insert_card({0x3B, 0x00});

    VXRDR_reader_entry entries[2];
    ASSERT_EQ(driver_.enumerate_readers(entries, 2), 2u);
    // The entry holds only the first 63 of the 72 characters. Opening by that cut name makes the
    // reader's constructor search the list for the full one.
    Reader reader = open(std::string(entries[1].name, strnlen(entries[1].name, VXRDR_NAME_CHARS)));
    EXPECT_EQ(std::string(reader->get_name()), long_name.substr(0, 63));
    // The display name is built from the full name found, while get_name stays cut to its field.
    // Widening character by character works because the name is ASCII.
    EXPECT_EQ(std::u16string(reader->get_display_name()),
              std::u16string(long_name.begin(), long_name.end()) + u" (PC/SC)");
    EXPECT_EQ(reader->is_reader_present(), 1);
    reader->begin_transaction();
    EXPECT_EQ(pcsc_.count("connect"), 1) << "connected under the full name";
    reader->end_transaction();

    // Too short to have been cut, so the constructor takes the name as it is, without a context or
    // a look at the list.
    Reader short_one = open("Fake PCD 0");
    EXPECT_STREQ(short_one->get_name(), "Fake PCD 0");
    EXPECT_EQ(std::u16string(short_one->get_list_name()), u"Fake PCD 0 (PC/SC)");
    driver_.close_reader(nullptr);
}

TEST_F(ReaderPcscDriver, ACutNameThatMatchesNoneOrSeveralReadersIsRefused) {
    // Exactly 63 characters, the shortest length treated as possibly cut.
    const std::string prefix(63, 'P');
    struct Case {
        const char* name;
        std::vector<std::string> readers;
        DWORD code;
    };
    // An exact match wins over a longer name that starts the same, so the third case opens.
    const Case cases[] = {
        {"two readers share the prefix", {prefix + "-one", prefix + "-two"}, VXRDR_ERROR_NO_READER},
        {"no reader has it", {"Fake PCD 0"}, VXRDR_ERROR_NO_READER},
        {"one is the prefix itself", {prefix, prefix + "-longer"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_.set_readers(c.readers);
        // Stays null when open_reader throws, which makes the close below harmless.
        VXRDR_reader* reader = nullptr;
        EXPECT_EQ(VXLX_run_boundary([&] { reader = driver_.open_reader(prefix.c_str()); }), c.code);
        if (reader) {
            EXPECT_EQ(std::string(reader->get_name()), prefix);
        }
        driver_.close_reader(reader);
        // After a refusal the constructor itself must have released its context, as no destructor
        // runs for an object whose constructor threw. After a successful open, close_reader does
        // it.
        EXPECT_EQ(pcsc_.open_contexts(), 0);
    }
}

}  // namespace
