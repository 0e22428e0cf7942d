// A fake reader module of class 1: it lists a settable number of readers
// named after its module letter (VXFAKE_READER_LETTER) and opens reader
// objects that never hold a card.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fake_exports.h"
#include "vxlx/reader.h"

#ifndef VXFAKE_READER_LETTER
// Has to be a string literal, since reader_name appends it to a std::string.
#define VXFAKE_READER_LETTER "A"
#endif

namespace {

// Both counters belong to the module, so all its drivers and readers share them.
std::atomic<DWORD> reader_count{VXFAKE_DEFAULT_READER_COUNT};
std::atomic<DWORD> open_readers{0};

// With the default letter, index 0 gives "Fake Reader A0".
std::string reader_name(DWORD index) {
    return std::string(VXFAKE_READER_PREFIX) + VXFAKE_READER_LETTER + std::to_string(index);
}

class FakeReader final : public VXRDR_reader {
public:
    explicit FakeReader(const char* name) {
        // The array starts zeroed and its last byte is never written, so even a cut-off name ends
        // in NUL. A null name becomes an empty one.
        std::strncpy(name_, name != nullptr ? name : "", sizeof name_ - 1);
        for (std::size_t i = 0; i < sizeof name_ && name_[i] != '\0'; ++i) {
            // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9
            // becomes 0x00E9, not 0xFFE9.
            display_name_[i] = char16_t(static_cast<unsigned char>(name_[i]));
        }
        ++open_readers;
    }
    ~FakeReader() { --open_readers; }

    DWORD get_version() override { return 0x01010000; }
    DWORD get_reader_type() override { return VXRDR_CLASS_PCSC; }
    DWORD get_reader_flags() override { return 0; }
    const WCHAR* get_display_name() override { return display_name_; }
    const WCHAR* get_list_name() override { return display_name_; }
    const char* get_name() override { return name_; }
    INT is_reader_present() override { return 1; }
    INT get_card_status(WCHAR*) override { return 0; }
    void set_option(DWORD, const void*, DWORD) override {}
    // Answers the nesting depth including this call: 1, then 2 for a second one inside it.
    INT begin_transaction() override { return ++transactions_; }
    // Stops at 0, so an end without a begin does not make the next begin answer 0.
    void end_transaction() override { transactions_ = std::max(transactions_ - 1, 0); }
    void set_power(BOOL) override {}
    DWORD warm_reset(BYTE*) override { return 0; }
    DWORD transmit(const BYTE*, WORD, BYTE*, WORD) override { return 0; }
    DWORD get_event_mask() override { return VXLX_CARD_INSERTED | VXLX_CARD_REMOVED; }
    void set_event_sink(DWORD, VXLX_event_sink*, DWORD) override {}
    DWORD control(DWORD, void*, DWORD, void*, DWORD*) override { return 0; }

private:
    char name_[VXRDR_NAME_CHARS + 1] = {};
    WCHAR display_name_[VXRDR_NAME_CHARS + 1] = {};
    INT transactions_ = 0;
};

class FakeDriver final : public VXRDR_driver {
public:
    explicit FakeDriver(VXRDR_host* host) : host_(host) {}

    DWORD get_version() override { return 0x05010800; }
    const WCHAR* get_description() override { return u"Fake smart card readers"; }
    DWORD get_reader_class() override { return VXRDR_CLASS_PCSC; }
    DWORD reserved_slot_3() override { return 0; }

    DWORD enumerate_readers(VXRDR_reader_entry* entries, DWORD maximum) override {
        // Read once, so a count changed during the call cannot alter it halfway.
        const DWORD count = reader_count;
        if (entries == nullptr) {
            return count;
        }
        // Without a buffer the answer is the full count; with one it is the number written. Two
        // readers and room for one give 1.
        const DWORD filled = std::min(count, maximum);
        for (DWORD i = 0; i < filled; ++i) {
            entries[i].reader_class = VXRDR_CLASS_PCSC;
            // The name is copied without its terminator, so the zeroed rest of the field supplies
            // it.
            std::memset(entries[i].name, 0, sizeof entries[i].name);
            const std::string name = reader_name(i);
            std::memcpy(entries[i].name, name.data(), std::min(name.size(), sizeof entries[i].name));
        }
        return filled;
    }

    VXRDR_reader* open_reader(const char* name) override { return new FakeReader(name); }

    // Deleting as FakeReader runs the destructor that lowers open_readers, so only readers from
    // open_reader may be passed.
    void close_reader(VXRDR_reader* reader) override { delete static_cast<FakeReader*>(reader); }

private:
    [[maybe_unused]] VXRDR_host* host_;
};

}  // namespace

extern "C" {

// Gives null instead of throwing when memory runs out.
VXRDR_driver* VXRDR_new(VXRDR_host* host) { return new (std::nothrow) FakeDriver(host); }

void VXRDR_delete(VXRDR_driver* driver) { delete static_cast<FakeDriver*>(driver); }

void VXFAKE_set_reader_count(DWORD count) {
    // Capped at 30, so a request for 50 lists 30.
    reader_count = std::min(count, VXFAKE_MAX_READERS);
}

DWORD VXFAKE_open_readers() { return open_readers; }

}  // extern "C"
