#pragma once
// VXLX_java_card_token: the card class of the suite's Java Card, and the
// card factor of the token object. Applets by AID (public file …79 02 82,
// private file and card directory …79 02 81, PIN applet …79 03 00, card
// manager A0 00 00 00 03 00 00); PINs go to the card as 8-byte PIN blocks.
// The card is read-only here: record writes, PIN reset and personalisation
// are refused with 0xE0010003.
//
// Threads: as the base; logon_with_pin holds the session for its whole run.

#include "core/card_directory.h"
#include "core/card_settings.h"
#include "core/smartcard_token.h"
#include "core/token_parts.h"
#include "core/token_tracer.h"

inline constexpr DWORD VXLX_JAVA_CARD_VERSION = 0x01000000;
inline constexpr DWORD VXLX_JAVA_CARD_LIMITS = 0x000A000A;
inline constexpr INT VXLX_JAVA_CARD_MAX_PIN = 8;
inline constexpr DWORD VXLX_CARD_E_PIN_TOO_SHORT = 0xE0010010;
inline constexpr DWORD VXLX_CARD_E_PIN_TOO_LONG = 0xE0010011;
inline constexpr DWORD VXLX_CARD_E_WRONG_DATA = 0xE0010013;
inline constexpr DWORD VXLX_CARD_E_NOT_USERS_CARD = 0xE080002A;
// The datastore attribute of the user's SID text (UTF-16 with its NUL).
inline constexpr DWORD VXLX_USER_SID_TEXT_ATTRIBUTE = 0x00408002;

class VXLX_java_card_token final : public VXLX_smartcard_token,
                                   public VXLX_card_part,
                                   public VXLX_card_file_source {
public:
    struct pin_policy {
        DWORD minimum, maximum, block_length;
    };

    // The host is borrowed for the object's life.
    VXLX_java_card_token(VXTOK_host* host, DWORD token_type);
    ~VXLX_java_card_token() override = default;

    // --- VXLX_card_part (the base's slots, and the logon) ---
    DWORD get_capabilities() override { return VXLX_smartcard_token::get_capabilities(); }
    INT find_token(DWORD flags) override { return VXLX_smartcard_token::find_token(flags); }
    DWORD get_event_mask() override { return VXLX_smartcard_token::get_event_mask(); }
    void set_event_sink(DWORD mask, VXLX_event_sink* sink) override {
        VXLX_smartcard_token::set_event_sink(mask, sink);
    }
    // 0 with the key from the card and its key container in part 2 of
    // `record`, or the first error's code; never throws.
    DWORD logon_with_pin(VXTOK_user* user, const WCHAR* pin, VXLX_auth_data& key, bool retry,
                         bool no_prompt, VXLX_token_data& record) override;
    INT tries_left() override { return tries_left_; }

    // --- slot 0 and the card slots ---
    DWORD get_version() override { return VXLX_JAVA_CARD_VERSION; }
    HMODULE get_module_handle() override;
    int get_icon_id() override { return 0; }
    bool capability_option() override { return false; }
    bool can_change_password() override { return true; }
    INT get_max_pin_length() override { return VXLX_JAVA_CARD_MAX_PIN; }
    const WCHAR* get_card_name() override;
    const WCHAR* get_card_list_name() override;
    const WCHAR* get_card_default_password() override;
    DWORD get_protocol() override { return 1; }
    DWORD get_public_record_count() override { return 1; }
    DWORD get_private_record_count() override { return 16; }
    DWORD get_card_limits() override { return VXLX_JAVA_CARD_LIMITS; }
    DWORD select_applet(BYTE n) override;
    DWORD select_card_manager() override;
    DWORD reserved_slot_35() override { return 0; }
    void select_public_file() override;
    void select_private_file() override;
    // Zeros for any answer but 61 20; never throws for a status.
    DWORD read_record(DWORD index, BYTE* out) override;
    void write_record(DWORD index, const BYTE* record) override;
    bool accept_card(const WCHAR*, DWORD) override { return true; }
    void verify_pin(const WCHAR* pin) override;
    void change_pin(const WCHAR* old_pin, const WCHAR* new_pin) override;
    void reset_pin(const BYTE* key_data, const WCHAR* new_pin) override;
    void reserved_slot_44() override;
    void begin_personalisation(const BYTE* key_data, const WCHAR* password) override;
    void finish_personalisation(const BYTE* key_data) override;
    void select_card() override;
    // 61 xx passes; other words as the base.
    DWORD check_status(DWORD status_word) override;

    // --- the card's own operations ---
    // 0 or 0xE0010000 (a null out).
    DWORD get_pin_policy(DWORD* minimum, DWORD* maximum, DWORD* block_length);
    DWORD send_verify(const WCHAR* pin, DWORD minimum, DWORD maximum, DWORD block_length);
    DWORD map_status_word(DWORD status_word);
    DWORD read_card_file(DWORD offset, BYTE* out, DWORD count, BYTE type) override;

    DWORD selected_file() const { return selected_file_; }

private:
    void select_pin_applet();
    void connect_with_retries(VXTOK_user* user, bool retry, bool no_prompt);
    void check_identity(VXTOK_user* user, const VXLX_card_directory& directory);

    VXLX_host_tracer tracer_;
    INT tries_left_ = -1;
    DWORD selected_file_ = 0;
    WCHAR default_pin_[VXLX_CARD_PIN_DIGITS + 1] = {};
};
