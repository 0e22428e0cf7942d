// The core's Java Card token over the real PC/SC stack: a private pcscd with
// vpcd carrying the card model, the installed PC/SC reader module copied
// into an installation, and the client library's environment as the host,
// whose get_reader lists and opens readers through its reader manager.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

#include "core/java_card_fixture.h"
#include "core/java_card_token.h"
#include "core/token_data.h"
#include "env/environment_test_installation.h"
#include "java_card_model.h"
#include "pcscd_fixture.h"
#include "support/fake_user.h"
#include "vpcd_transport.h"
#include "vxlx/auth_data.h"
#include "vxlx/environment.h"

namespace {

const std::filesystem::path installed_reader_module =
    std::filesystem::path(VX_PRODUCT_INSTALL_DIR) / "VxReaders" / "VxReaderPcSc.DLL";

class JavaCardVpcd : public PcscdFixture {
protected:
    void SetUp() override {
        PcscdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::filesystem::path target = installation_.path("VxReaders/VxReaderPcSc.DLL");
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(installed_reader_module, target);
        environment_ = std::make_unique<VXLX_environment>(installation_.module, nullptr, nullptr);
    }
    void TearDown() override {
        environment_.reset();  // closes the readers and unloads the reader module
        PcscdFixture::TearDown();
    }

    EnvironmentInstallation installation_;
    std::unique_ptr<VXLX_environment> environment_;
};

TEST_F(JavaCardVpcd, LogonWithPinReturnsTheKey) {
    static constexpr char16_t sid[] = u"S-1-5-21-3623811015-3361044348-30300820-1013";
    VXTOK_host& host = *environment_;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0x5A ^ i);
    JavaCardModel card;
    JavaCardPersonalisation::personalise(card, host, u"271828", sid, key);
    VpcdTransport transport(card);
    ASSERT_TRUE(transport.connect(vpcd_port(0)));

    FakeUser user(7);
    user.set_sid_text(sid);
    VXLX_auth_data key_record;
    VXLX_token_data record;
    {
        VXLX_java_card_token token(&host, 0x01008004);
        // The retry flag waits for pcscd to see the card.
        ASSERT_EQ(token.logon_with_pin(&user, u"271828", key_record, true, true, record), 0u);
        EXPECT_EQ(Bytes(key_record.get_data(), key_record.get_data() + key_record.get_length()),
                  Bytes(key.begin(), key.end()));
        EXPECT_FALSE(record.part2().empty());
        EXPECT_EQ(token.logon_with_pin(&user, u"314159", key_record, false, true, record),
                  VXLX_CARD_E_WRONG_PIN);
        EXPECT_EQ(token.tries_left(), 2);
        EXPECT_EQ(key_record.get_length(), 0u);
    }
    transport.disconnect();
}

}  // namespace
