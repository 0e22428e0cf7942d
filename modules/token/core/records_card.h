#pragma once
// For the token's tests: RecordsCard, a card class on the smart card base
// whose card slots send simple APDUs, and RecordsFileCard, the card that
// answers them (a SimulatedCard for FakeReader) with two writable files of
// 32-byte records and a PIN. The base's session, transport, images and
// events can so be driven without the suite's Java Card.
//
// Commands (answers end in 90 00 unless noted):
//   SELECT card    00 A4 04 00 04 'R' 'E' 'C' 'S'
//   SELECT applet  00 A4 04 00 01 n
//   SELECT file    00 A4 00 00 02 00 f   (f 1 public, 2 private; 69 82 before the PIN)
//   READ RECORD    00 B2 i 04 20         (32 bytes; 6A 83 past the file)
//   UPDATE RECORD  00 DC i 04 20 + 32 bytes
//   VERIFY         00 20 00 00 n + PIN   (63 Cx with the tries left, 69 83 once blocked)
//   CHANGE         00 24 00 00 n + u8 old length, old PIN, new PIN
//   RESET          00 2C 00 00 n + new PIN
// A test may answer any command itself first (`intercept`).

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/smartcard_token.h"
#include "simulated_card.h"
#include "vxlx/error.h"

namespace records_card {

inline const Bytes select_card{0x00, 0xA4, 0x04, 0x00, 0x04, 'R', 'E', 'C', 'S'};
inline Bytes select_file(std::uint8_t file) { return {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, file}; }
inline Bytes read_record(std::uint8_t index) { return {0x00, 0xB2, index, 0x04, 0x20}; }
inline const Bytes update_prefix{0x00, 0xDC};
inline const Bytes verify_prefix{0x00, 0x20};

class RecordsFileCard final : public SimulatedCard {
public:
    // (command, answer out) -> true when the test answered.
    using Intercept = std::function<bool(std::span<const std::uint8_t>, Bytes&)>;

    RecordsFileCard(std::size_t public_records, std::size_t private_records, std::string pin)
        : public_(32 * public_records), private_(32 * private_records), pin_(std::move(pin)) {}

    Bytes& public_file() { return public_; }
    Bytes& private_file() { return private_; }
    void set_intercept(Intercept intercept) {
        std::lock_guard lock(mutex_);
        intercept_ = std::move(intercept);
    }
    std::vector<Bytes> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    int tries_left() const { return tries_; }

    Bytes atr() const override { return {0x3B, 0x02, 0x14, 0x50}; }
    void reset() override { verified_ = false; }
    std::optional<Bytes> transmit(std::span<const std::uint8_t> command) override {
        std::unique_lock lock(mutex_);
        log_.emplace_back(command.begin(), command.end());
        if (intercept_) {
            Intercept intercept = intercept_;
            lock.unlock();
            Bytes answer;
            if (intercept(command, answer)) return answer;
            lock.lock();
        }
        return handle(command);
    }

private:
    static Bytes status(std::uint16_t sw) { return {std::uint8_t(sw >> 8), std::uint8_t(sw)}; }

    Bytes handle(std::span<const std::uint8_t> c) {
        if (c.size() < 5) return status(0x6700);
        const std::span<const std::uint8_t> data = c.subspan(5);
        const std::string text(data.begin(), data.end());
        switch (c[1]) {
        case 0xA4:
            if (c[2] == 0x04) return status(0x9000);
            if (data.size() != 2 || data[1] < 1 || data[1] > 2) return status(0x6A82);
            if (data[1] == 2 && !verified_) return status(0x6982);
            selected_ = data[1] == 1 ? &public_ : &private_;
            return status(0x9000);
        case 0xB2: {
            if (selected_ == nullptr || 32u * (c[2] + 1u) > selected_->size()) return status(0x6A83);
            Bytes answer(selected_->begin() + 32 * c[2], selected_->begin() + 32 * (c[2] + 1));
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        }
        case 0xDC:
            if (selected_ == nullptr || data.size() != 32 || 32u * (c[2] + 1u) > selected_->size()) {
                return status(0x6A83);
            }
            std::memcpy(selected_->data() + 32 * c[2], data.data(), 32);
            return status(0x9000);
        case 0x20:
            return check_pin(text);
        case 0x24: {
            if (data.empty() || data[0] + 1u > data.size()) return status(0x6700);
            const Bytes answer = check_pin(text.substr(1, data[0]));
            if (answer == status(0x9000)) pin_ = text.substr(1 + data[0]);
            return answer;
        }
        case 0x2C:
            pin_ = text;
            tries_ = 3;
            return status(0x9000);
        default:
            return status(0x6D00);
        }
    }

    Bytes check_pin(const std::string& pin) {
        if (tries_ == 0) return status(0x6983);
        if (pin == pin_) {
            tries_ = 3;
            verified_ = true;
            return status(0x9000);
        }
        --tries_;
        return status(std::uint16_t(0x63C0 | tries_));
    }

    mutable std::mutex mutex_;
    Bytes public_, private_;
    Bytes* selected_ = nullptr;
    std::string pin_;
    int tries_ = 3;
    bool verified_ = false;
    Intercept intercept_;
    std::vector<Bytes> log_;
};

}  // namespace records_card

// The card class. Its limits and names are fields a test may change.
class RecordsCard final : public VXLX_smartcard_token {
public:
    DWORD public_records = 2;
    DWORD private_records = 16;
    INT max_pin = 8;
    bool option = false;
    bool change = true;
    // accept_card's answer, and the values it was asked with.
    bool accept = true;
    std::vector<DWORD> accept_values;

    explicit RecordsCard(VXTOK_host* host, DWORD token_type = 0x01008004)
        : VXLX_smartcard_token(host, token_type) {}

    // What a logon of the token operations leaves.
    void mark_logged_on(DWORD user_id) { set_logged_on(user_id); }

    DWORD get_version() override { return 0x01000000; }
    HMODULE get_module_handle() override { return nullptr; }
    int get_icon_id() override { return 0; }
    bool capability_option() override { return option; }
    bool can_change_password() override { return change; }
    INT get_max_pin_length() override { return max_pin; }
    const WCHAR* get_card_name() override { return u"Records Card"; }
    const WCHAR* get_card_list_name() override { return u"Records Card list"; }
    const WCHAR* get_card_default_password() override { return u"1234"; }
    DWORD get_protocol() override { return 3; }
    DWORD get_public_record_count() override { return public_records; }
    DWORD get_private_record_count() override { return private_records; }
    DWORD get_card_limits() override { return 0x00080004; }
    DWORD select_applet(BYTE n) override {
        const BYTE command[] = {0x00, 0xA4, 0x04, 0x00, 0x01, n};
        return send_apdu(command, sizeof command);
    }
    DWORD select_card_manager() override {
        return send_apdu(records_card::select_card.data(), DWORD(records_card::select_card.size()));
    }
    DWORD reserved_slot_35() override { return 0; }
    void select_public_file() override { select_file(1); }
    void select_private_file() override { select_file(2); }
    DWORD read_record(DWORD index, BYTE* out) override {
        const Bytes command = records_card::read_record(std::uint8_t(index));
        BYTE answer[258];
        const DWORD length = transmit_apdu(command.data(), DWORD(command.size()), answer,
                                           sizeof answer, &last_status_);
        check_status(last_status_);
        std::memset(out, 0, 32);
        std::memcpy(out, answer, std::min<DWORD>(length, 32));
        return last_status_;
    }
    void write_record(DWORD index, const BYTE* record) override {
        Bytes command{0x00, 0xDC, BYTE(index), 0x04, 0x20};
        command.insert(command.end(), record, record + 32);
        check_status(send_apdu(command.data(), DWORD(command.size())));
    }
    bool accept_card(const WCHAR*, DWORD value) override {
        accept_values.push_back(value);
        return accept;
    }
    void verify_pin(const WCHAR* pin) override { send_text(0x20, {}, narrow(pin)); }
    void change_pin(const WCHAR* old_pin, const WCHAR* new_pin) override {
        const std::string old_text = narrow(old_pin);
        send_text(0x24, {BYTE(old_text.size())}, old_text + narrow(new_pin));
    }
    void reset_pin(const BYTE*, const WCHAR* new_pin) override { send_text(0x2C, {}, narrow(new_pin)); }
    void reserved_slot_44() override { VXLX_throw(VXLX_CARD_E_NOT_SUPPORTED); }
    // Personalising sets the card's PIN to the password.
    void begin_personalisation(const BYTE*, const WCHAR* password) override {
        select_card();
        send_text(0x2C, {}, narrow(password));
    }
    void finish_personalisation(const BYTE*) override { select_card(); }
    void select_card() override { check_status(select_card_manager()); }

private:
    static std::string narrow(const WCHAR* text) {
        std::string out;
        for (; text != nullptr && *text != 0; ++text) out.push_back(char(*text));
        return out;
    }
    void select_file(BYTE file) {
        const Bytes command = records_card::select_file(file);
        check_status(send_apdu(command.data(), DWORD(command.size())));
    }
    void send_text(BYTE instruction, Bytes prefix, const std::string& text) {
        Bytes command{0x00, instruction, 0x00, 0x00, BYTE(prefix.size() + text.size())};
        command.insert(command.end(), prefix.begin(), prefix.end());
        command.insert(command.end(), text.begin(), text.end());
        check_status(send_apdu(command.data(), DWORD(command.size())));
    }

    DWORD last_status_ = 0;
};
