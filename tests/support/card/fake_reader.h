#pragma once
// FakeReader: an in-process VXRDR_reader over a SimulatedCard (the Java
// Card model or a test's responder card), for token tests that need a reader
// with a card without pcscd. It keeps the PC/SC module's rules where a token
// relies on them: transactions nest, transmit needs one and a card, answers
// pass through as the card gave them (short ones included), the protocol
// option takes 1-3, and card events reach the sink as 136-byte
// VXRDR_card_event records with the sink's mask and context. Events are
// injected by the test (insert, remove, report) and run on the test's
// thread; set_event_sink returns only when no report to the old sink is
// running (unless called from inside that report). Thread-safe.
//
// Not the loadable fake reader module of support/fakes, whose readers never
// hold a card.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulated_card.h"
#include "vxlx/reader.h"

class FakeReader final : public VXRDR_reader {
public:
    // What the PC/SC reader module throws in the same situations.
    static constexpr DWORD error_bad_value = 0xE0070007;     // option value, no connection
    static constexpr DWORD error_no_card = 0xE007000B;
    static constexpr DWORD error_card_removed = 0xE0070010;

    // Names longer than 63 characters are cut there.
    explicit FakeReader(std::string name);
    ~FakeReader();
    FakeReader(const FakeReader&) = delete;
    FakeReader& operator=(const FakeReader&) = delete;

    // --- the test's side ---
    // The card (borrowed until removed or the reader goes) is reset and
    // goes in; an insertion is reported.
    void insert(SimulatedCard& card);
    // The card comes out; a removal is reported. Nothing when empty.
    void remove();
    // Reports `bits` as a monitor would, leaving the card as it is.
    void report(DWORD bits);
    // Every call but the four constant ones (version, type, flags, event
    // mask) throws `code` from now on; nullopt ends that.
    void fail_every_call(std::optional<DWORD> code);

    bool has_card() const;
    int transaction_depth() const;
    DWORD protocol() const;  // the protocol option, 3 until set
    DWORD event_mask() const;
    VXLX_event_sink* event_sink() const;
    DWORD event_context() const;

    // --- VXRDR_reader ---
    DWORD get_version() override { return 0x01010000; }
    DWORD get_reader_type() override { return VXRDR_CLASS_PCSC; }
    DWORD get_reader_flags() override { return 0; }
    const WCHAR* get_display_name() override;
    const WCHAR* get_list_name() override;
    const char* get_name() override;
    INT is_reader_present() override;
    INT get_card_status(WCHAR* atr_text) override;
    void set_option(DWORD option, const void* value, DWORD size) override;
    INT begin_transaction() override;
    void end_transaction() override;
    void set_power(BOOL on) override;
    DWORD warm_reset(BYTE* atr) override;
    DWORD transmit(const BYTE* command, WORD length, BYTE* answer, WORD answer_size) override;
    DWORD get_event_mask() override { return VXLX_CARD_INSERTED | VXLX_CARD_REMOVED; }
    void set_event_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) override;
    DWORD control(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) override;

private:
    void check_failure() const;  // with mutex_ held
    SimulatedCard& card_or_throw(DWORD code) const;
    // Returns when no report to the old sink runs (but on a reporting thread).
    void replace_sink(DWORD mask, VXLX_event_sink* sink, DWORD context);

    mutable std::mutex mutex_;
    std::condition_variable reports_done_;
    char name_[VXRDR_NAME_CHARS] = {};
    std::u16string display_name_;
    SimulatedCard* card_ = nullptr;
    int depth_ = 0;
    DWORD protocol_ = 3;
    DWORD mask_ = 0;
    VXLX_event_sink* sink_ = nullptr;
    DWORD context_ = 0;
    std::optional<DWORD> failure_;
    std::vector<std::thread::id> reporting_;  // threads inside a sink call
};
