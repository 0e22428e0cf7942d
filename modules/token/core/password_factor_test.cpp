// The password factor: a container the suite sealed opens with the right
// password; any other answer leaves the key and the logon payload as they
// were and is reported to the user.

#include "core/password_factor.h"

#include <gtest/gtest.h>

#include "core/key_container_test_blobs.h"
#include "core/token_data.h"
#include "support/fake_user.h"
#include "support/freed_block_watch.h"
#include "support/host_double.h"
#include "vxlx/auth_data.h"

namespace {

using namespace token_test;

// Holds one sealed-container recipe (salt, key entry, payload) that the tests share.
class PasswordFactor : public ::testing::Test {
protected:
    Bytes bytes_of(VXLX_auth_data& data) {
        return Bytes(data.get_data(), data.get_data() + data.get_length());
    }
    Bytes part2() const { return Bytes(record_.part2().begin(), record_.part2().end()); }

    HostDouble host_;
    FakeUser user_{5};
    VXLX_password_factor factor_{host_, 0x01008004};
    VXLX_token_data record_;
    const Bytes salt_ = key_bytes(16, 0xA0);
    const Bytes key_ = key_bytes(44, 0x30);
    // The search has to step over the type 2 entry to reach the key. The type 0 entry ends exactly
    // at the payload's end, which is refused once the search gets there; the key in front of it
    // stops the search earlier.
    const Bytes plain_ = payload({{2, Bytes(6, 0x11)}, {1, key_}, {0, Bytes(9, 0x22)}});
};

TEST_F(PasswordFactor, OpensTheContainerAndKeepsThePayload) {
    EXPECT_EQ(factor_.get_capabilities(), 0x1F7u);
    record_.set_part1(sealed_container(host_, u"Secret 1", salt_, plain_));
    record_.set_part2(Bytes(30, 0x99));
    // Has to be set up before the logon, while the old part 2 still exists, because the logon
    // replaces that block. Its 0x99 fill makes a wiped block distinguishable from an untouched
    // one.
    const FreedBlockWatch old_payload(record_.part2().data(), record_.part2().size());
    VXLX_auth_data key;

    EXPECT_EQ(factor_.logon(&user_, u"Secret 1", record_, key), 0u);
    // The entry has 44 bytes, so the first 12 are dropped and 32 arrive.
    EXPECT_EQ(bytes_of(key), Bytes(key_.begin() + 12, key_.end()));
    EXPECT_EQ(part2(), plain_);
    EXPECT_TRUE(user_.events().empty());
    EXPECT_TRUE(user_.state_calls().empty());
    if (FreedBlockWatch::available()) {
        EXPECT_TRUE(old_payload.freed_zeroed());
    }
}

TEST_F(PasswordFactor, PayloadWithoutKeyPassesWithAnEmptyKey) {
    const Bytes no_key = payload({});
    record_.set_part1(sealed_container(host_, u"pw", {}, no_key));
    VXLX_auth_data key;
    // An old value shows that success replaces the key with an empty one and does not merely leave
    // it alone.
    key.set_data("old", 3);
    EXPECT_EQ(factor_.logon(&user_, u"pw", record_, key), 0u);
    EXPECT_EQ(key.get_length(), 0u);
    EXPECT_EQ(part2(), no_key);
}

TEST_F(PasswordFactor, FailuresChangeNothingAndAreReported) {
    struct Case {
        const char* name;
        Bytes part1;
        const char16_t* password;
        DWORD code;
    };
    // The first case fails in the key search after decryption; the other two are under 10 bytes
    // and fail when the container is built.
    const Case cases[] = {
        {"wrong password", sealed_container(host_, u"Secret 1", salt_, plain_), u"Secret 2", 0xE0010004},
        {"damaged container", Bytes(9, 0), u"Secret 1", 0xE0010004},
        {"no container", Bytes{}, u"Secret 1", 0xE0010004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user for each case, since events gathered from an earlier case would break the
        // exact comparisons below.
        FakeUser user(5);
        record_.set_part1(c.part1);
        record_.set_part2(Bytes(12, 0x99));
        VXLX_auth_data key;
        key.set_data("kept", 4);

        EXPECT_EQ(factor_.logon(&user, c.password, record_, key), c.code);
        // The outer parentheses are needed because the macro would otherwise split its arguments
        // at the commas inside the braces.
        EXPECT_EQ(bytes_of(key), (Bytes{'k', 'e', 'p', 't'}));
        EXPECT_EQ(part2(), Bytes(12, 0x99));
        EXPECT_EQ(user.events(), (std::vector<FakeUser::Event>{{0x8000001, 0}}));
        EXPECT_EQ(user.state_calls(), (std::vector<FakeUser::StateCall>{{2, 2}}));
    }
}

}  // namespace
