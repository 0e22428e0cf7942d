#pragma once
// Doubles of the token's parts for its tests, and a factory that hands a
// token object the doubles a test prepared (each used once). The doubles
// record what reached them; a test scripts their answers or a code they
// throw.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/password_factor.h"
#include "core/token.h"
#include "core/token_parts.h"
#include "core/token_tpm.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"

namespace token_test {

class TpmDouble : public VXLX_tpm_part {
public:
    bool present = false;
    std::optional<DWORD> presence_failure;
    VXLX_tracer* tracer = nullptr;

    void set_tracer(VXLX_tracer* t) override { tracer = t; }
    bool is_present() override {
        if (presence_failure) VXLX_throw(*presence_failure);
        return present;
    }
    DWORD create_wrap_key(const WCHAR*, BYTE*, DWORD) override { return 0; }
    DWORD encrypt(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD) override { return 0; }
    DWORD decrypt(const WCHAR*, const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD) override {
        return 0;
    }
};

class CardDouble : public VXLX_card_part {
public:
    DWORD capabilities = 0x800;
    INT found = 7;
    DWORD event_mask = 0x30;
    std::optional<DWORD> failure;  // thrown by every call
    std::vector<DWORD> find_flags;
    std::vector<std::pair<DWORD, VXLX_event_sink*>> sinks;

    DWORD get_capabilities() override { return capabilities; }
    INT find_token(DWORD flags) override {
        fail();
        find_flags.push_back(flags);
        return found;
    }
    DWORD get_event_mask() override {
        fail();
        return event_mask;
    }
    void set_event_sink(DWORD mask, VXLX_event_sink* sink) override {
        fail();
        sinks.emplace_back(mask, sink);
    }
    // The PIN that passes (with `key` and `payload`), the answer to any
    // other, and the tries the card reports left.
    std::u16string right_pin = u"1234";
    std::vector<std::uint8_t> key, payload;
    DWORD wrong_pin_result = 0xE0010002;
    INT tries = -1;
    struct PinCall {
        std::u16string pin;
        bool retry, no_prompt;
    };
    std::vector<PinCall> pin_calls;

    DWORD logon_with_pin(VXTOK_user*, const WCHAR* pin, VXLX_auth_data& out, bool retry,
                         bool no_prompt, VXLX_token_data& record) override {
        pin_calls.push_back({pin, retry, no_prompt});
        if (pin != right_pin) return wrong_pin_result;
        out.set_data(key.data(), DWORD(key.size()));
        record.set_part2(payload);
        return 0;
    }
    INT tries_left() override { return tries; }

private:
    void fail() const {
        if (failure) VXLX_throw(*failure);
    }
};

// Hands out the parts set in it, once; an empty factory makes no parts.
class PartFactory : public VXLX_token_part_factory {
public:
    TpmDouble* add_tpm() { return keep(parts_.tpm); }
    CardDouble* add_card() { return keep(parts_.card); }
    // The module's own TPM object (on FakeTpm in tests) and password factor.
    void add_real_tpm() { parts_.tpm = std::make_unique<VXLX_tpm>(); }
    void add_password_factor() { password_factor_ = true; }

    VXLX_token_parts make_parts(VXTOK_host& host, DWORD token_type) override {
        made_for_type = token_type;
        if (password_factor_) parts_.password = std::make_unique<VXLX_password_factor>(host, token_type);
        password_factor_ = false;
        return std::move(parts_);
    }

    DWORD made_for_type = 0;

private:
    template <class Part, class Base>
    Part* keep(std::unique_ptr<Base>& slot) {
        auto part = std::make_unique<Part>();
        Part* raw = part.get();
        slot = std::move(part);
        return raw;
    }
    TpmDouble* keep(std::unique_ptr<VXLX_tpm_part>& slot) { return keep<TpmDouble>(slot); }
    CardDouble* keep(std::unique_ptr<VXLX_card_part>& slot) { return keep<CardDouble>(slot); }

    VXLX_token_parts parts_;
    bool password_factor_ = false;
};

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(seed + 7 * i);
    return bytes;
}

// A record as enrolment would leave it for user 5 (algorithm 0x12), with a
// value in every field and parts of 10 and 20 bytes.
inline void fill_record(VXLX_token_data& r) {
    r.version = VXLX_TOKEN_DATA_VERSION;
    r.token_type = VXTOK_TYPE_MULTI_FACTOR;
    r.user_id = 5;
    r.enrol_time = 0x11223344;
    r.last_logon_time = 0x55667788;
    r.algorithm_id = 0x12;
    r.constant_30 = VXLX_TOKEN_CONSTANT_30;
    r.constant_34 = VXLX_TOKEN_CONSTANT_34;
    r.state = VXLX_TOKEN_STATE_HOST_KEY;
    std::memset(r.key_record, 0xA5, sizeof r.key_record);
    r.properties = 0x8004;
    r.factors_tried = 0x7;
    r.factors_passed = 0x3;
    r.wrapped_key_length = 559;
    r.wrapped_key[558] = 0x5A;
    r.bound_secret_length = 256;
    r.bound_secret[255] = 0x6B;
    r.unlock_secret_length = 128;
    r.unlock_secret[127] = 0x7C;
    r.sealed = 1;
    r.set_part1(pattern(10, 1));
    r.set_part2(pattern(20, 2));
    r.reserved_2453[0] = 1;  // part 2 as stored protected
}

}  // namespace token_test
