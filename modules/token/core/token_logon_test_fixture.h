#pragma once
// A token with the real password factor, a card double and (when a test
// asks) the real TPM object, a FakeUser 5 whose stored record holds a key
// container and an unlock secret sealed under the container's key, and a
// scripted logon callback that fills one request per attempt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/key_container_test_blobs.h"
#include "core/token.h"
#include "core/token_test_parts.h"
#include "support/call_outcome.h"
#include "support/fake_user.h"
#include "support/host_double.h"
#include "vxlx/token_logon.h"

namespace token_test {

// What the callback puts into the request for one attempt.
struct Fill {
    const char16_t* password = u"";
    const char16_t* pin = u"";
    DWORD user_id = 5;
    const char16_t* user_name = u"";
    bool third_factor = false;
    bool direct_key = false;
    DWORD direct_factors = 0;
    bool marker = false;
    bool password_suffices = false;
    const Bytes* key = nullptr;  // the third-factor or direct key; null: the fixture's
};

// What the callback saw when it was called.
struct Seen {
    DWORD attempt, factors_passed;
    INT card_tries_left;
    std::u16string user_name;
};

// Over ::testing::Test, or over another fixture (TpmFixture) as `Base`.
template <class Base = ::testing::Test>
class LogonFixtureOn : public Base {
public:
    static constexpr const char16_t* password = u"Secret 1";

protected:
    LogonFixtureOn() {
        current_ = this;
        user_.set_token_key(token_key_.data(), DWORD(token_key_.size()));
        user_.key_record().set_data(user_key_.data(), DWORD(user_key_.size()));
        user_.set_unlock_secret(unlock_.data(), DWORD(unlock_.size()));
    }
    ~LogonFixtureOn() override { current_ = nullptr; }

    // Makes the token; parts added to factory_ before this go to it.
    void make_token() {
        factory_.add_password_factor();
        card_ = factory_.add_card();
        card_->key = key_;
        card_->payload = Bytes(12, 0xCA);
        token_ = std::make_unique<VXLX_token>(&host_, factory_);
        token_->set_logon_callback(&LogonFixtureOn::callback);
    }

    // Enrols user 5 and stores its record with `properties`, the container
    // sealed under `password` and the unlock secret sealed under `key`.
    void store_record(DWORD properties, const Bytes& key) {
        user_.open(5);
        token_->enrol(&user_, u"", 0);
        token_->load_token_data(&user_);
        VXLX_token_data& r = token_->record();
        r.properties = properties;
        r.set_part1(sealed_container(host_, password, salt_, payload({{1, container_entry(key)}})));
        std::memcpy(r.unlock_secret, unlock_.data(), unlock_.size());
        r.unlock_secret_length = std::uint16_t(unlock_.size());
        r.sealed = 0;
        VXLX_auth_data sealing_key = auth(key);
        token_->seal_logon_secret(sealing_key);
        token_->save_token_data(&user_);
        token_->clear_token_data();
    }
    void store_record(DWORD properties) { store_record(properties, key_); }

    // Changes the stored record's property flags behind the token's back.
    void set_stored_properties(DWORD properties) {
        token_->load_token_data(&user_);
        token_->record().properties = properties;
        token_->save_token_data(&user_);
        token_->clear_token_data();
    }

    DWORD logon() {
        return outcome([&] { return token_->logon(&user_, 0); });
    }

    static VXLX_auth_data auth(const Bytes& bytes) {
        VXLX_auth_data data;
        data.set_data(bytes.data(), DWORD(bytes.size()));
        return data;
    }
    // The container's 44-byte key entry yields its last 32 bytes: `key`.
    static Bytes container_entry(const Bytes& key) {
        Bytes entry(12, 0x11);
        entry.insert(entry.end(), key.begin(), key.end());
        return entry;
    }

    // The stored record, decoded (the user's current bytes).
    VXLX_token_fields stored() const {
        VXLX_token_data data;
        data.decode(user_.token_data_of(5));
        return data;
    }

    Bytes stored_part2() const {
        VXLX_token_data data;
        data.decode(user_.token_data_of(5));
        return Bytes(data.part2().begin(), data.part2().end());
    }

    std::deque<Fill> fills_;  // one per attempt; none left cancels
    // Runs on the request after each fill.
    std::function<void(VXTOK_logon_request&)> after_fill_;
    std::vector<Seen> seen_;
    VXTOK_logon_request* last_request_ = nullptr;

    HostDouble host_;
    FakeUser user_{5};
    PartFactory factory_;
    CardDouble* card_ = nullptr;
    std::unique_ptr<VXLX_token> token_;
    const Bytes salt_ = key_bytes(16, 0xA0);
    const Bytes key_ = key_bytes(32, 0x30);        // the factors' key, which seals the secret
    const Bytes unlock_ = key_bytes(40, 0x90);     // unlocks user 5
    const Bytes token_key_ = key_bytes(24, 0x60);  // protects the stored key record
    const Bytes user_key_ = unlock_;               // the user's key record, as once unlocked

private:
    static int callback(VXTOK_host*, VXTOK_logon_request* request) {
        LogonFixtureOn& self = *current_;
        self.last_request_ = request;
        self.seen_.push_back({request->attempt, request->factors_passed, request->card_tries_left,
                              request->user_name});
        if (self.fills_.empty()) return VXTOK_LOGON_CANCEL;
        const Fill fill = self.fills_.front();
        self.fills_.pop_front();
        const auto copy = [](WCHAR* out, std::size_t capacity, const char16_t* text) {
            const std::u16string value(text);
            std::memset(out, 0, capacity * sizeof(WCHAR));
            std::memcpy(out, value.data(), std::min(value.size(), capacity) * sizeof(WCHAR));
        };
        copy(request->password, VXTOK_LOGON_PASSWORD_CHARS, fill.password);
        copy(request->pin, VXTOK_LOGON_PIN_CHARS, fill.pin);
        copy(request->user_name, VXTOK_LOGON_NAME_CHARS, fill.user_name);
        request->user_id = fill.user_id;
        request->third_factor = fill.third_factor;
        request->direct_key = fill.direct_key;
        request->marker = fill.marker;
        request->password_suffices = fill.password_suffices;
        VXLX_auth_data key = auth(fill.key ? *fill.key : self.key_);
        if (fill.third_factor) request->third_factor_key = *key.get_record();
        if (fill.direct_key) {
            request->direct_key_record = *key.get_record();
            request->factors_passed = fill.direct_factors;
        }
        if (self.after_fill_) self.after_fill_(*request);
        return 1;
    }

    static inline LogonFixtureOn* current_ = nullptr;
};

using LogonFixture = LogonFixtureOn<>;

}  // namespace token_test
