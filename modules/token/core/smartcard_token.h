#pragma once
// VXLX_smartcard_token: the abstract smart card token. One reader session
// (a reader from the host, kept open between operations), the images of the
// card's public and private files of 32-byte records with their last-read
// copies, the APDU transport, and card events from the reader's monitor
// thread. A derived card class supplies slot 0 and slots 21-47.
//
// Threads: every operation that uses the reader, the images or the
// logged-on state holds the session mutex (re-entrant for its holder).
// on_event never waits for it: a removal resets the session at once when the
// mutex is free, else the holder resets it before it lets go. Lock order:
// the token module's lock, then the session mutex, then the host's
// environment and reader-manager mutexes. The event mask and sink sit under
// a lock of their own; set_event_sink and the destructor return only when no
// forward to the old sink runs (except on the forwarding thread itself).
// A listener must not wait on the token from inside its on_event: closing a
// reader waits for the monitor thread that runs it.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "vxlx/event_sink.h"
#include "vxlx/token.h"

class VXRDR_reader;

// Card and session errors.
inline constexpr DWORD VXLX_CARD_E_UNKNOWN_STATUS = 0xE0010000;
inline constexpr DWORD VXLX_CARD_E_SECURITY = 0xE0010001;       // 69 82
inline constexpr DWORD VXLX_CARD_E_WRONG_PIN = 0xE0010002;      // 63 xx
inline constexpr DWORD VXLX_CARD_E_NOT_SUPPORTED = 0xE0010003;
inline constexpr DWORD VXLX_CARD_E_NOT_FORMATTED = 0xE0010004;
inline constexpr DWORD VXLX_CARD_E_LOCKED = 0xE0010005;
inline constexpr DWORD VXLX_CARD_E_REFUSED = 0xE0010006;        // 69 83
inline constexpr DWORD VXLX_CARD_E_OTHER_USER = 0xE0010022;
inline constexpr DWORD VXLX_CARD_E_NOT_FOUND = 0xE0010044;      // 6A 82, 6A 83
inline constexpr DWORD VXLX_CARD_E_NO_CARD = 0xE0010045;
inline constexpr DWORD VXLX_CARD_E_SHORT_ANSWER = 0xE007000D;
// Errors of the token operations.
inline constexpr DWORD VXLX_CARD_E_NOT_LOGGED_ON = 0xE0010001;
inline constexpr DWORD VXLX_CARD_E_PASSWORD_EXPIRED = 0xE0010014;
inline constexpr DWORD VXLX_CARD_E_CHANGE_REQUIRED = 0xE0010015;
inline constexpr DWORD VXLX_CARD_E_CHANGE_REFUSED = 0xE0010016;
inline constexpr DWORD VXLX_CARD_E_DELAY_PENDING = 0xE0010017;
inline constexpr DWORD VXLX_CARD_E_NO_READER = 0xE0070008;

// Control codes of slot 20.
inline constexpr DWORD VXLX_CARD_CTL_GET_READER_NAME = 300;
inline constexpr DWORD VXLX_CARD_CTL_CHOOSE_READER = 301;

// The card's files: records of 32 bytes, at most 16 public and 32 private.
inline constexpr std::size_t VXLX_CARD_RECORD_SIZE = 32;
inline constexpr std::size_t VXLX_CARD_PUBLIC_SIZE = 512;
inline constexpr std::size_t VXLX_CARD_PRIVATE_SIZE = 1024;
// The private file: 16 bytes of header (last change time, the policy words),
// the password history, and the user's 128-byte key at the end.
inline constexpr std::size_t VXLX_CARD_HISTORY_OFFSET = 16;
inline constexpr std::size_t VXLX_CARD_KEY_SIZE = 128;
inline constexpr long long VXLX_CARD_PRIVATE_FIXED = VXLX_CARD_HISTORY_OFFSET + VXLX_CARD_KEY_SIZE;
// The checksums a password change checks a new password against, at most.
inline constexpr std::size_t VXLX_CARD_HISTORY_VALUES = 220;
inline constexpr BYTE VXLX_CARD_FORMAT_MARKER = 0x5D;
inline constexpr BYTE VXLX_CARD_STATE_ACTIVE = 1;
inline constexpr BYTE VXLX_CARD_STATE_LOCKED = 3;
inline constexpr DWORD VXLX_CARD_CAPABILITIES = 0x9D0;
inline constexpr DWORD VXLX_CARD_CAP_OPTION = 0x4;
inline constexpr DWORD VXLX_CARD_CAP_CHANGE_PASSWORD = 0x20;

// Public file offsets.
namespace vxlx_card_public {
inline constexpr std::size_t marker = 0, token_type = 3, format_time = 7, state = 11,
                             reinit_time = 12, failures = 16, delay = 17, policy = 18,
                             card_flags = 25, bound_user = 30;
// Policy items 6 (history depth) and 2 (maximum password length) in the words.
inline constexpr std::size_t history_depth = 21, max_password = 23;
}  // namespace vxlx_card_public
inline constexpr BYTE VXLX_CARD_FLAG_CHECKSUMS = 0x1;
inline constexpr BYTE VXLX_CARD_FLAG_BOUND = 0x2;

// Card fields are little-endian.
inline DWORD VXLX_card_u32(const BYTE* at) {
    return DWORD(at[0]) | DWORD(at[1]) << 8 | DWORD(at[2]) << 16 | DWORD(at[3]) << 24;
}
inline void VXLX_put_card_u32(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = BYTE(value >> (8 * i));
}

class VXLX_smartcard_token : public VXTOK_token, public VXLX_event_sink {
public:
    VXLX_smartcard_token(VXTOK_host* host, DWORD token_type);
    VXLX_smartcard_token(const VXLX_smartcard_token&) = delete;
    VXLX_smartcard_token& operator=(const VXLX_smartcard_token&) = delete;

    // --- VXTOK_token, slots 0-20 (slot 0 is the card class's) ---
    DWORD get_type() override;
    DWORD get_capabilities() override;
    const WCHAR* get_prompt_name() override;
    const WCHAR* get_list_name() override;
    void* get_icon(void* reserved) override;
    INT get_max_password_length() override;
    DWORD get_password_history_size() override;
    DWORD get_limits() override;
    const WCHAR* get_default_password() override;
    // 1 when a reader holds a card the class accepts (that reader is kept).
    INT find_token(DWORD flags) override;
    INT get_availability() override;
    void enrol(VXTOK_user* user, const WCHAR* password, DWORD flags) override;
    void reserved_slot_13(DWORD value) override;
    DWORD logon(VXTOK_user* user, DWORD flags) override;
    void logon_with_password(VXTOK_user* user, DWORD user_id, const WCHAR* password,
                             const WCHAR* new_password, DWORD flags, DWORD* delay) override;
    void reinitialise(VXTOK_user* user, VXLX_auth_data* key, const WCHAR* password,
                      DWORD flags) override;
    void reserved_slot_17(DWORD a, DWORD b, DWORD c) override;
    DWORD get_event_mask() override;
    void set_event_sink(DWORD mask, VXLX_event_sink* sink) override;
    // 300: the open reader's narrow name; 301: choose a reader by name.
    INT control(DWORD code, void* in, DWORD in_size, void* out, DWORD* out_size) override;

    // --- slots 21-47: the card class ---
    virtual HMODULE get_module_handle() = 0;
    virtual int get_icon_id() = 0;
    virtual bool capability_option() = 0;
    virtual bool can_change_password() = 0;
    virtual INT get_max_pin_length() = 0;                  // -1: no limit
    virtual const WCHAR* get_card_name() = 0;
    virtual const WCHAR* get_card_list_name() = 0;
    virtual const WCHAR* get_card_default_password() = 0;
    virtual DWORD get_protocol() = 0;                       // 1 T=0, 2 T=1, 3 either
    virtual DWORD get_public_record_count() = 0;            // nA
    virtual DWORD get_private_record_count() = 0;           // nB
    virtual DWORD get_card_limits() = 0;
    virtual DWORD select_applet(BYTE n) = 0;
    virtual DWORD select_card_manager() = 0;
    virtual DWORD reserved_slot_35() = 0;
    virtual void select_public_file() = 0;
    virtual void select_private_file() = 0;
    virtual DWORD read_record(DWORD index, BYTE* out) = 0;  // 32 bytes
    virtual void write_record(DWORD index, const BYTE* record) = 0;
    virtual bool accept_card(const WCHAR* atr_text, DWORD value) = 0;
    virtual void verify_pin(const WCHAR* pin) = 0;
    virtual void change_pin(const WCHAR* old_pin, const WCHAR* new_pin) = 0;
    virtual void reset_pin(const BYTE* key_data, const WCHAR* new_pin) = 0;
    virtual void reserved_slot_44() = 0;
    virtual void begin_personalisation(const BYTE* key_data, const WCHAR* password) = 0;
    virtual void finish_personalisation(const BYTE* key_data) = 0;
    virtual void select_card() = 0;

    // --- slots 48-58: the base's card work ---
    // Returns 90 00; any other word throws its code.
    virtual DWORD check_status(DWORD status_word);
    // The status word; the answer is dropped.
    virtual DWORD send_apdu(const BYTE* command, DWORD length);
    virtual DWORD exchange_apdu(const BYTE* command, DWORD length, BYTE* answer, DWORD size);
    // The answer's length without the status word (the last two bytes, the
    // first high); fewer than two bytes throw 0xE007000D.
    virtual DWORD transmit_apdu(const BYTE* command, DWORD length, BYTE* answer, DWORD size,
                                DWORD* status_word);
    virtual bool is_reader_usable(const char* reader_name);
    // Opens the session: the open reader first, then the host's readers by
    // index; prompts for a card unless `no_prompt` (then 0xE0010045).
    virtual void connect_reader(DWORD user_id, DWORD no_prompt, const char* reader_name);
    virtual void write_card_data(DWORD with_private);
    virtual void read_card_data(DWORD with_private);
    virtual void check_card_state(DWORD user_id);
    virtual void reserved_slot_57(DWORD value);
    virtual void store_password_policy(VXTOK_user* user);

    // --- slots 59-68: the token operations on the card (smartcard_ops.cpp) ---
    // crc_text of the current password, then those of the history; `out`
    // holds VXLX_CARD_HISTORY_VALUES. Returns the count.
    virtual DWORD get_password_history(const WCHAR* current_password, DWORD* out);
    virtual void convert_password_history();
    virtual void add_password_history(const WCHAR* password);
    virtual DWORD check_password_expiry(VXTOK_user* user, const WCHAR* password, DWORD no_prompt);
    virtual void record_logon_failure(VXTOK_user* user);
    virtual void apply_logon_delay(VXTOK_user* user, DWORD refuse);
    virtual void finish_logon(VXTOK_user* user, const WCHAR* password, VXLX_auth_data* key);
    virtual void prompt_password_change(const WCHAR* old_password, VXTOK_user* user,
                                        DWORD reasons);
    virtual void change_password(const WCHAR* old_password, const WCHAR* new_password,
                                 VXTOK_user* user, DWORD flags);
    virtual void verify_password(WCHAR* password, DWORD throw_on_failure);

    // --- slot 69 ---
    // Clears the logged-on state and cleanses the four images.
    virtual void reset_session();

    // --- VXLX_event_sink: the reader's card events ---
    INT on_event(DWORD code, const void* data, DWORD size) override;

    // Holds the session mutex for its scope; a removal reported meanwhile
    // resets the session when the outermost hold ends.
    class session_hold {
    public:
        explicit session_hold(VXLX_smartcard_token& token);
        ~session_hold();
        session_hold(const session_hold&) = delete;
        session_hold& operator=(const session_hold&) = delete;

    private:
        VXLX_smartcard_token& token_;
    };

    VXTOK_host* host() const { return host_; }
    VXRDR_reader* reader() const { return reader_; }
    BYTE* public_image() { return public_image_.data(); }
    BYTE* private_image() { return private_image_.data(); }
    bool logged_on() const { return logged_on_.load() != 0; }
    DWORD logged_on_user() const { return logged_on_user_.load(); }
    DWORD last_change_time() const { return last_change_time_; }

protected:
    // Cleanses the images; gives the reader back (its sink cleared first),
    // ignoring errors of both; waits for forwards to our sink.
    ~VXLX_smartcard_token();

    void set_logged_on(DWORD user_id);

private:
    // nA and nB, checked against the images (else 0xE0010000).
    std::pair<DWORD, DWORD> record_counts();
    // One step of the scan: true when `reader` matches and holds an accepted
    // card (then it is the session's reader, our sink registered).
    bool try_reader(VXRDR_reader* reader, DWORD value, bool scan_all, const char* name);
    bool scan(DWORD value, bool scan_all, const char* name);
    void give_back(VXRDR_reader* reader) noexcept;
    void clear_session() noexcept;
    // Runs the removal's reset when the session mutex can be had without
    // waiting; else leaves it to the holder.
    void settle_removal() noexcept;
    void release_session() noexcept;
    void forward(const VXTOK_card_event& event);

    VXTOK_host* host_;
    VXRDR_reader* reader_ = nullptr;
    DWORD token_type_;
    std::array<BYTE, VXLX_CARD_PUBLIC_SIZE> public_image_{};
    std::array<BYTE, VXLX_CARD_PRIVATE_SIZE> private_image_{};
    std::array<BYTE, VXLX_CARD_PUBLIC_SIZE> public_read_{};
    std::array<BYTE, VXLX_CARD_PRIVATE_SIZE> private_read_{};
    std::atomic<DWORD> logged_on_{0};
    std::atomic<DWORD> logged_on_user_{0};
    DWORD last_change_time_ = 0;

    // The session mutex, re-entrant for its holder, who is known so that a
    // removal reported on the holder's own thread is left to it.
    std::mutex session_mutex_;
    std::atomic<std::thread::id> session_owner_{};
    int session_depth_ = 0;
    std::atomic<bool> removed_{false};

    // The event mask and sink, and the threads forwarding to the sink.
    std::mutex sink_mutex_;
    std::condition_variable forwards_done_;
    DWORD event_mask_ = 0;
    VXLX_event_sink* event_sink_ = nullptr;
    std::vector<std::thread::id> forwarding_;
};
