// The token object: its picture, what it asks of its card and TPM parts as
// the record's property flags say, the inert slots, the entry points,
// and the module-wide record and count across two live objects.

#include "core/token.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/token_icon.h"
#include "core/token_module_state.h"
#include "core/token_test_parts.h"
#include "support/call_outcome.h"
#include "support/fake_user.h"
#include "support/host_double.h"
#include "vxlx/event_sink.h"

namespace {

using token_test::CardDouble;
using token_test::PartFactory;
using token_test::TpmDouble;

// CardDouble merely stores and compares this pointer, so the address need not lead to a real sink;
// a test must not call through it.
VXLX_event_sink* some_sink() { return reinterpret_cast<VXLX_event_sink*>(std::uintptr_t(0x1000)); }

class TokenObject : public ::testing::Test {
protected:
    // Building a token empties the factory, because make_parts moves its parts out. Doubles must
    // therefore be added before the make() that should receive them, and a further make() without
    // a new add gets a token with no parts.
    std::unique_ptr<VXLX_token> make() { return std::make_unique<VXLX_token>(&host_, factory_); }

    HostDouble host_;
    PartFactory factory_;
};

TEST_F(TokenObject, Icon) {
    auto token = make();
    int pointer_sized = 0;
    // With the UI flag set, both forms of the call answer null; the built-in image appears further
    // down, where the flag is clear and the argument is null.
    host_.set_flags(VXLX_HOST_UI);
    EXPECT_EQ(token->get_icon(&pointer_sized), nullptr);
    EXPECT_EQ(token->get_icon(nullptr), nullptr);  // no User32 on this platform

    host_.set_flags(0);
    EXPECT_EQ(token->get_icon(&pointer_sized), nullptr);
    const auto* image = static_cast<const VXLX_token_image*>(token->get_icon(nullptr));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, sizeof(VXLX_token_image));
    EXPECT_EQ(image->bits_per_pixel, 24);
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 64);
    EXPECT_EQ(image->zero, 0);
    EXPECT_EQ(image->count, 1u);
    ASSERT_NE(image->pixels, nullptr);
    EXPECT_EQ(image->pixels[VXLX_TOKEN_IMAGE_PIXEL_BYTES - 1], 0xFF);  // the whole block is there
}

TEST_F(TokenObject, CapabilitiesAllowPasswordLogonAndAddTheCards) {
    auto plain = make();
    EXPECT_EQ(plain->get_capabilities(), 0x1F7u);
    EXPECT_TRUE(plain->get_capabilities() & VXTOK_CAP_LOGON_WITH_PASSWORD);
    // The card's bits join the token's own: 0x1F7 with 0x800 gives 0x9F7. The record's properties
    // are still zero here, so the card counts even while its factor is off.
    factory_.add_card()->capabilities = 0x800;
    auto with_card = make();
    EXPECT_EQ(with_card->get_capabilities(), 0x9F7u);
    EXPECT_EQ(factory_.made_for_type, VXTOK_TYPE_MULTI_FACTOR);
}

TEST_F(TokenObject, CardSlotsFollowTheRecordsCardBit) {
    CardDouble* card = factory_.add_card();
    auto token = make();

    // Cleared at construction: the card factor is off.
    EXPECT_EQ(token->find_token(0x21), 1);
    // The double would answer 7 and 0x30, so 1 and 0 must come from the token itself. The empty
    // vectors checked below confirm that neither the search nor the sink reached the card.
    EXPECT_EQ(token->get_event_mask(), 0u);
    token->set_event_sink(0x30, some_sink());
    EXPECT_TRUE(card->find_flags.empty());
    EXPECT_TRUE(card->sinks.empty());

    token->record().properties = VXLX_TOKEN_PROP_CARD;
    EXPECT_EQ(token->find_token(0x21), 7);
    EXPECT_EQ(card->find_flags, std::vector<DWORD>{0x21});
    EXPECT_EQ(token->get_event_mask(), 0x30u);
    token->set_event_sink(0x10, some_sink());
    ASSERT_EQ(card->sinks.size(), 1u);
    EXPECT_EQ(card->sinks[0].first, 0x10u);
    EXPECT_EQ(card->sinks[0].second, some_sink());

    // From here the double throws from its search, mask and sink calls. The token turns a failed
    // mask into 0 and swallows a failed sink, but lets the code of a failed search reach the
    // caller.
    card->failure = 0xE0010013;
    EXPECT_EQ(token->get_event_mask(), 0u);
    EXPECT_NO_THROW(token->set_event_sink(0x10, some_sink()));
    EXPECT_EQ(thrown([&] { return token->find_token(0); }), 0xE0010013u);
}

TEST_F(TokenObject, WithoutACardPartTheEnabledCardIsNotThere) {
    auto token = make();
    token->record().properties = VXLX_TOKEN_PROP_CARD;
    // An enabled card with no part behind it answers 0, distinct from the 1 given when the card
    // factor is off.
    EXPECT_EQ(token->find_token(0), 0);
    EXPECT_EQ(token->get_event_mask(), 0u);
    EXPECT_NO_THROW(token->set_event_sink(1, some_sink()));
}

TEST_F(TokenObject, Availability) {
    struct Case { const char* name; bool has_tpm, present; DWORD properties; INT answer; };
    const Case cases[] = {
        {"no TPM part", false, false, VXTOK_PROP_TPM_PROTECTION, 0},
        {"TPM absent", true, false, VXTOK_PROP_TPM_PROTECTION, 0},
        {"TPM present, protection off", true, true, 0, 1},
        {"TPM present, protection on", true, true, VXTOK_PROP_TPM_PROTECTION, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row's make() emptied the factory, so a row gets a TPM part only if it adds
        // one. Each row's token is also destroyed before the next is made, which clears the shared
        // record between rows.
        if (c.has_tpm) factory_.add_tpm()->present = c.present;
        auto token = make();
        token->record().properties = c.properties;
        EXPECT_EQ(token->get_availability(), c.answer);
    }
    TpmDouble* failing = factory_.add_tpm();
    failing->presence_failure = 0xE0010006;
    auto token = make();
    // A presence check that throws is not read as an absent TPM: the code passes through
    // get_availability unchanged, even with protection off.
    EXPECT_EQ(thrown([&] { return token->get_availability(); }), 0xE0010006u);
}

TEST_F(TokenObject, TheTpmPartTracesThroughItsToken) {
    TpmDouble* tpm = factory_.add_tpm();
    auto token = make();
    EXPECT_EQ(tpm->tracer, &token->tracer());
}

TEST_F(TokenObject, TheInertSlotsDoNothing) {
    auto token = make();
    FakeUser user;
    // An arbitrary mark, so that any write to the delay by the password logon would show.
    DWORD delay = 77;
    token->reserved_slot_13(1);
    token->logon_with_password(&user, 1, u"pw", nullptr, 0, &delay);
    token->reinitialise(&user, nullptr, nullptr, 0);
    token->reserved_slot_17(1, 2, 3);
    EXPECT_EQ(delay, 77u);
    EXPECT_EQ(user.token_data_writes(), 0);
    EXPECT_EQ(std::u16string(token->get_default_password()), u"80619");  // the host's setting
}

TEST_F(TokenObject, EntryPoints) {
    VXTOK_delete(nullptr);
    // This entry point takes no factory, so the doubles play no part here; what it returns must go
    // back through VXTOK_delete.
    VXTOK_token* made = VXTOK_new(&host_);
    ASSERT_NE(made, nullptr);
    auto* token = static_cast<VXLX_token*>(made);
    ASSERT_NE(token->logon_callback(), nullptr);
    EXPECT_EQ(token->logon_callback()(&host_, nullptr), 2);
    EXPECT_EQ(made->get_type(), VXTOK_TYPE_MULTI_FACTOR);
    VXTOK_delete(made);
}

TEST_F(TokenObject, ASecondObjectKeepsItsOwnPartsWhenTheFirstGoes) {
    factory_.add_card();
    auto first = make();
    CardDouble* second_card = factory_.add_card();
    // Differs from the first card's default 0x800, so the sum shows whose card answers: 0x1F7 with
    // 0x1000 is 0x11F7, where the first card would give 0x9F7.
    second_card->capabilities = 0x1000;
    auto second = make();
    first.reset();

    second->record().properties = VXLX_TOKEN_PROP_CARD;
    EXPECT_EQ(second->get_capabilities(), 0x11F7u);
    EXPECT_EQ(second->find_token(4), 7);
    EXPECT_EQ(second->get_event_mask(), 0x30u);
    second->set_event_sink(0x10, some_sink());
    EXPECT_EQ(second_card->sinks.size(), 1u);
}

TEST_F(TokenObject, TheRecordIsClearedByTheFirstAndTheLastObject) {
    VXLX_token_data& record = VXLX_token_module().record;
    // Set before a token exists, so the zero seen after the first make() can only come from that
    // construction.
    record.properties = 0x44;  // left over from an earlier token's work
    auto first = make();
    EXPECT_EQ(record.properties, 0u);

    record.properties = 0x44;
    auto second = make();
    EXPECT_EQ(record.properties, 0x44u);
    // One token is still alive, so destroying the second must leave the shared record alone; the
    // clearing happens when the count falls from 1 to 0.
    second.reset();
    EXPECT_EQ(record.properties, 0x44u);
    EXPECT_EQ(VXLX_token_module().instance_count, 1u);
    first.reset();
    EXPECT_EQ(record.properties, 0u);
    EXPECT_EQ(VXLX_token_module().instance_count, 0u);
}

}  // namespace
