// The in-process reader. Card calls and sink calls run outside the reader's
// mutex, so a card that blocks (a test holding an operation) or a sink that
// calls back never stops the test from removing the card.

#include "fake_reader.h"

#include <algorithm>
#include <cstring>

#include "vxlx/error.h"

namespace {

constexpr std::size_t max_atr_text_bytes = 127;  // 254 digits + NUL in 256 units

}  // namespace

// The display name is built from the name after the cut, so both always carry the same text. name_
// starts out zeroed and its last byte is never written, which keeps it terminated.
FakeReader::FakeReader(std::string name) {
    name.resize(std::min(name.size(), sizeof name_ - 1));
    std::memcpy(name_, name.data(), name.size());
    // Going through unsigned char keeps a byte such as 0xE9 at U+00E9 where char is signed; a
    // direct widening would give U+FFE9.
    for (char c : name) display_name_.push_back(char16_t(static_cast<unsigned char>(c)));
    display_name_ += u" (PC/SC)";
}

// Waits for reports on other threads, which still need the mutex after their sink returns. It
// bypasses set_event_sink because a failure set by fail_every_call would throw out of the
// destructor.
FakeReader::~FakeReader() { replace_sink(0, nullptr, 0); }

void FakeReader::insert(SimulatedCard& card) {
    card.reset();
    {
        std::lock_guard lock(mutex_);
        card_ = &card;
    }
    report(VXLX_CARD_INSERTED);
}

// The transaction depth stays as it is, so a transmit inside an open transaction fails with
// error_card_removed and not with error_bad_value.
void FakeReader::remove() {
    {
        std::lock_guard lock(mutex_);
        if (card_ == nullptr) return;
        card_ = nullptr;
    }
    report(VXLX_CARD_REMOVED);
}

void FakeReader::report(DWORD bits) {
    VXRDR_card_event record{};
    VXLX_event_sink* sink;
    {
        std::lock_guard lock(mutex_);
        if (sink_ == nullptr || (bits & mask_) == 0) return;
        sink = sink_;
        record.event_bits = bits & mask_;
        record.context = context_;
        std::memcpy(record.reader_name, name_, sizeof name_);
        // Registered under the same lock that read sink_, so replace_sink either finds this report
        // and waits for it, or has already swapped the sink this report picks up.
        reporting_.push_back(std::this_thread::get_id());
    }
    sink->on_event(VXRDR_EVENT_CARD, &record, sizeof record);
    std::lock_guard lock(mutex_);
    // Erases one entry only: a sink that triggers another report on this thread has two, and the
    // outer call still needs its own.
    reporting_.erase(std::find(reporting_.begin(), reporting_.end(), std::this_thread::get_id()));
    reports_done_.notify_all();
}

void FakeReader::fail_every_call(std::optional<DWORD> code) {
    std::lock_guard lock(mutex_);
    failure_ = code;
}

bool FakeReader::has_card() const {
    std::lock_guard lock(mutex_);
    return card_ != nullptr;
}

int FakeReader::transaction_depth() const {
    std::lock_guard lock(mutex_);
    return depth_;
}

DWORD FakeReader::protocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

DWORD FakeReader::event_mask() const {
    std::lock_guard lock(mutex_);
    return mask_;
}

VXLX_event_sink* FakeReader::event_sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

DWORD FakeReader::event_context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

void FakeReader::check_failure() const {
    if (failure_) VXLX_throw(*failure_);
}

// Call with mutex_ held. An injected failure wins over the missing card, and the caller picks the
// code for an empty reader.
SimulatedCard& FakeReader::card_or_throw(DWORD code) const {
    check_failure();
    if (card_ == nullptr) VXLX_throw(code);
    return *card_;
}

// The text never changes after construction, so the returned pointer stays valid without the lock
// for as long as the reader lives.
const WCHAR* FakeReader::get_display_name() {
    std::lock_guard lock(mutex_);
    check_failure();
    return display_name_.c_str();
}

const WCHAR* FakeReader::get_list_name() { return get_display_name(); }

const char* FakeReader::get_name() {
    std::lock_guard lock(mutex_);
    check_failure();
    return name_;
}

INT FakeReader::is_reader_present() {
    std::lock_guard lock(mutex_);
    check_failure();
    return 1;
}

// Returns 0 for an empty reader and leaves the buffer alone; a null buffer asks for presence only.
// Otherwise the ATR is written as lower-case hex, so 3B 02 14 50 becomes "3b021450".
INT FakeReader::get_card_status(WCHAR* atr_text) {
    SimulatedCard* card;
    {
        std::lock_guard lock(mutex_);
        check_failure();
        card = card_;
    }
    if (card == nullptr) return 0;
    if (atr_text == nullptr) return 1;
    const Bytes atr = card->atr();
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t count = std::min(atr.size(), max_atr_text_bytes);
    for (std::size_t i = 0; i < count; ++i) {
        *atr_text++ = char16_t(digits[atr[i] >> 4]);
        *atr_text++ = char16_t(digits[atr[i] & 0xF]);
    }
    *atr_text = 0;
    return 1;
}

void FakeReader::set_option(DWORD option, const void* value, DWORD size) {
    std::lock_guard lock(mutex_);
    check_failure();
    if (option != VXRDR_OPTION_PROTOCOL) return;
    // Stays 0 when the value is null or not DWORD-sized, so the range check below refuses those
    // too and the old protocol is kept.
    DWORD protocol = 0;
    if (value != nullptr && size == sizeof protocol) std::memcpy(&protocol, value, sizeof protocol);
    if (protocol < 1 || protocol > 3) VXLX_throw(error_bad_value);
    protocol_ = protocol;
}

INT FakeReader::begin_transaction() {
    std::lock_guard lock(mutex_);
    check_failure();
    // Only the outermost transaction needs a card; a nested one still opens after the card has
    // gone.
    if (depth_ == 0 && card_ == nullptr) VXLX_throw(error_no_card);
    return ++depth_;
}

void FakeReader::end_transaction() {
    std::lock_guard lock(mutex_);
    check_failure();
    depth_ = std::max(depth_ - 1, 0);
}

void FakeReader::set_power(BOOL) {
    SimulatedCard* card;
    {
        std::lock_guard lock(mutex_);
        card = &card_or_throw(error_no_card);
    }
    card->reset();
}

DWORD FakeReader::warm_reset(BYTE* atr) {
    SimulatedCard* card;
    {
        std::lock_guard lock(mutex_);
        card = &card_or_throw(error_no_card);
    }
    card->reset();
    const Bytes bytes = card->atr();
    // The caller's buffer must have room for the whole ATR, up to 256 bytes, since no size is
    // passed in.
    const std::size_t count = std::min<std::size_t>(bytes.size(), 256);
    std::copy_n(bytes.begin(), count, atr);
    return static_cast<DWORD>(count);
}

DWORD FakeReader::transmit(const BYTE* command, WORD length, BYTE* answer, WORD answer_size) {
    SimulatedCard* card;
    {
        std::lock_guard lock(mutex_);
        check_failure();
        if (depth_ == 0) VXLX_throw(error_bad_value);  // no connection outside a transaction
        card = &card_or_throw(error_card_removed);
    }
    std::optional<Bytes> reply = card->transmit({command, length});
    if (!reply) {
        bool removed_here = false;
        {
            std::lock_guard lock(mutex_);
            // The test may have removed or swapped the card while the command ran. Only a card
            // that is still in place is taken out and reported, so one removal is not reported
            // twice.
            if (card_ == card) {
                card_ = nullptr;
                removed_here = true;
            }
        }
        if (removed_here) report(VXLX_CARD_REMOVED);
        VXLX_throw(error_card_removed);
    }
    // Clears the whole buffer, so bytes past a short answer read as zero; a longer answer is cut
    // to answer_size.
    std::memset(answer, 0, answer_size);
    const std::size_t count = std::min<std::size_t>(reply->size(), answer_size);
    std::copy_n(reply->begin(), count, answer);
    return static_cast<DWORD>(count);
}

// The failure check has a scope of its own because replace_sink locks the same mutex again.
void FakeReader::set_event_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) {
    {
        std::lock_guard lock(mutex_);
        check_failure();
    }
    replace_sink(mask, sink, context);
}

void FakeReader::replace_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) {
    std::unique_lock lock(mutex_);
    mask_ = mask;
    sink_ = sink;
    context_ = context;
    const auto self = std::this_thread::get_id();
    // The new sink is already in place while this waits. A thread that is itself inside a report
    // does not wait, since its own entry would never leave the list.
    reports_done_.wait(lock, [&] {
        return reporting_.empty() ||
               std::find(reporting_.begin(), reporting_.end(), self) != reporting_.end();
    });
}

DWORD FakeReader::control(DWORD, void*, DWORD, void*, DWORD*) {
    std::lock_guard lock(mutex_);
    check_failure();
    return 0;
}
