#pragma once
// A reader object over one PC/SC reader: card status, nested transactions
// with the card connected, power, warm reset, command exchange and card
// events from a monitor thread of its own.
//
// Callers use one reader from one thread at a time; the monitor thread shares
// only the sink, mask and context value with them, under a mutex, and calls
// the sink outside it. set_event_sink and the destructor return only once no
// call into the sink they replace is running (unless called from the monitor
// thread itself, inside the sink: set_event_sink then returns at once; the
// destructor must not be called there). Failures are thrown as VXLX_error.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pcsc_api.h"
#include "vxlx/host.h"
#include "vxlx/reader.h"

inline constexpr DWORD VXRDR_PCSC_READER_VERSION = 0x01010000;
inline constexpr std::size_t VXRDR_DISPLAY_NAME_CHARS = 256;
// ATR bytes get_card_status writes as text into the callers' 256 characters.
inline constexpr std::uint32_t VXRDR_ATR_TEXT_BYTES = 127;
// The most command bytes transmit takes (the original 512-byte request less
// its 8-byte header).
inline constexpr WORD VXRDR_COMMAND_MAX = 504;

class VXRDR_pcsc_reader final : public VXRDR_reader {
public:
    // `name` is what the list gave, possibly cut to 63 characters: such a
    // name is looked up (see VXRDR_pcsc_driver::open_reader). `host` and
    // `api` are borrowed. Throws 0xE0070006 or 0xE0070008 for a cut name
    // that cannot be found.
    VXRDR_pcsc_reader(VXRDR_host* host, VXLX_pcsc_api& api, const char* name);
    // Ends an open transaction, stops the monitor (cancel, join), disconnects
    // and releases the contexts. Never throws.
    ~VXRDR_pcsc_reader();
    VXRDR_pcsc_reader(const VXRDR_pcsc_reader&) = delete;
    VXRDR_pcsc_reader& operator=(const VXRDR_pcsc_reader&) = delete;

    DWORD get_version() override { return VXRDR_PCSC_READER_VERSION; }
    DWORD get_reader_type() override { return VXRDR_CLASS_PCSC; }
    DWORD get_reader_flags() override { return 0; }
    const WCHAR* get_display_name() override { return display_name_; }
    const WCHAR* get_list_name() override { return display_name_; }
    // At most 63 characters, terminated.
    const char* get_name() override { return name_; }
    // 1 while PC/SC lists the reader; 0 also for any PC/SC failure.
    INT is_reader_present() override;
    // 1 with a card in the reader and the ATR as lower-case hex in `atr_text`
    // (null: not written; at most 127 bytes, 255 characters and a NUL).
    // 0 without a card and for any PC/SC failure.
    INT get_card_status(WCHAR* atr_text) override;
    // Option 1, the protocols to connect with: 4 bytes of 1, 2 or 3, else
    // 0xE0070007. Other options are ignored.
    void set_option(DWORD option, const void* value, DWORD size) override;
    // The first connects and begins a PC/SC transaction; the new count.
    INT begin_transaction() override;
    // The last ends it and disconnects; without a transaction nothing.
    void end_transaction() override;
    void set_power(BOOL on) override;
    // The ATR after a warm reset into `atr` (256 bytes of room); its length.
    DWORD warm_reset(BYTE* atr) override;
    // Inside a transaction. Commands of 1 to 504 bytes (else 0xE0070007);
    // the answer (data and status bytes) cut to `answer_size`, its length
    // returned; fewer than 2 bytes back is 0xE007000D.
    DWORD transmit(const BYTE* command, WORD length, BYTE* answer, WORD answer_size) override;
    DWORD get_event_mask() override { return VXLX_CARD_INSERTED | VXLX_CARD_REMOVED; }
    // Starts the monitor on the first call (0xE0070006 when it gets no
    // context); a null sink silences the reports.
    void set_event_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) override;
    DWORD control(DWORD, void*, DWORD, void*, DWORD*) override { return 0; }

private:
    void establish_context();
    void connect_card(std::uint32_t protocols);
    void disconnect_card(std::uint32_t disposition = VXLX_SCARD_LEAVE_CARD) noexcept;
    void release_context() noexcept;
    bool reader_listed();

    void card_monitor_thread() noexcept;
    void watch_card_events();
    void notify_card_event(DWORD bits);
    void stop_monitor() noexcept;

    VXRDR_host* host_;
    VXLX_pcsc_api& api_;
    VXLX_scard_context context_ = 0;
    VXLX_scard_handle card_ = 0;
    std::uint32_t active_protocol_ = 0;
    std::string full_name_;              // as PC/SC knows the reader
    char name_[VXRDR_NAME_CHARS] = {};   // at most 63 characters, terminated
    WCHAR display_name_[VXRDR_DISPLAY_NAME_CHARS] = {};
    std::uint32_t protocol_option_ = VXLX_SCARD_PROTOCOL_ANY;
    INT nesting_ = 0;

    // Shared with the monitor thread.
    std::mutex sink_mutex_;
    std::condition_variable sink_idle_;
    VXLX_event_sink* sink_ = nullptr;
    DWORD event_mask_ = 0;
    DWORD event_context_ = 0;
    int sink_calls_ = 0;                 // calls into a sink running now

    // The monitor waits on a context of its own: a wait on context_ would
    // hold it, and a caller's connect on it would never return.
    VXLX_scard_context monitor_context_ = 0;
    std::thread monitor_;
    std::atomic<bool> stopping_{false};
    std::mutex monitor_mutex_;
    std::condition_variable monitor_ended_;
    bool monitor_started_ = false;       // under monitor_mutex_, as are the next two
    bool monitor_running_ = false;
};
