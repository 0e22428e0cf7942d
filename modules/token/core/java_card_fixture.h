#pragma once
// For tests: the Java Card token over FakeReader with the suite's card model,
// personalised for one user: a PIN block from make_pin_block, the public
// record, and the private applet's value buffer holding the 16 private
// records and, behind them, the card directory with the user's record (the
// SID text as its name, a plain key container as its data).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>

#include "card_builders.h"
#include "core/java_card_token.h"
#include "core/pin_block.h"
#include "fake_reader.h"
#include "java_card_model.h"
#include "support/fake_user.h"
#include "support/host_double.h"
#include "support/reader_list.h"

// The card of one user: PIN block, public record, and the private applet's
// value buffer with the 16 private records and the directory behind them.
struct JavaCardPersonalisation {
    static constexpr std::size_t private_file_bytes = 512;

    static void set_pin(JavaCardModel& model, VXTOK_host& host, const std::u16string& pin) {
        JavaCardModel::PinBlock block{};
        ASSERT_EQ(make_pin_block(&host, pin.c_str(), block.data()), 8u);
        model.set_pin_block(block);
    }
    static void set_public_record(JavaCardModel& model, std::uint8_t failures) {
        Bytes record(32, 0);
        record[0] = 0x5D;
        record[16] = failures;
        model.set_buffers(JavaCardModel::Applet::public_file, {}, record);
    }
    static void set_directory(JavaCardModel& model, const Bytes& directory,
                              DirectoryPlacement placement = {}) {
        placement.before.insert(placement.before.begin(), TagEntry{0x01, private_file_bytes});
        const CardBuffers buffers = card_buffers(directory, placement);
        model.set_buffers(JavaCardModel::Applet::private_file, buffers.tag, buffers.value);
    }
    static std::string narrow(std::u16string_view text) { return {text.begin(), text.end()}; }
    // The user's record: the SID text as its name, a key container whose
    // 44-byte entry carries `key`.
    static void personalise(JavaCardModel& model, VXTOK_host& host, const std::u16string& pin,
                            std::u16string_view sid, std::span<const std::uint8_t, 32> key) {
        set_pin(model, host, pin);
        set_public_record(model, 0);
        set_directory(model, DirectoryBuilder()
                                 .user(narrow(sid), plain_key_container({key_entry_44(key)}))
                                 .build());
    }
};

class JavaCardFixture : public ::testing::Test {
protected:
    static constexpr char16_t sid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";

    JavaCardFixture() {
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = std::uint8_t(0xC0 + i);
        user_.set_sid_text(sid);
        readers_.add(reader_);
        JavaCardPersonalisation::personalise(model_, host_, u"1234", sid, key_);
    }

    static std::string narrow(std::u16string_view text) { return JavaCardPersonalisation::narrow(text); }
    Bytes container() const { return plain_key_container({key_entry_44(key_)}); }

    void set_public_record(std::uint8_t failures) {
        JavaCardPersonalisation::set_public_record(model_, failures);
    }
    void set_directory(const Bytes& directory, DirectoryPlacement placement = {}) {
        JavaCardPersonalisation::set_directory(model_, directory, placement);
    }
    void insert() { reader_.insert(model_); }
    // Connected, in a transaction, with the private applet selected.
    void open_private() {
        insert();
        card_->connect_reader(1, 1, nullptr);
        reader_.begin_transaction();
        card_->select_private_file();
    }
    void TearDown() override {
        card_.reset();
        while (reader_.transaction_depth() > 0) reader_.end_transaction();
    }

    HostDouble host_;
    ReaderList readers_{host_};
    JavaCardModel model_;
    FakeReader reader_{"Virtual PCD 00 00"};
    FakeUser user_{1};
    std::array<std::uint8_t, 32> key_{};
    std::unique_ptr<VXLX_java_card_token> card_ =
        std::make_unique<VXLX_java_card_token>(&host_, 0x01008004);
};
