// The TPM access object on FakeTpm: the result table, presence on both
// Windows lines, the key operations with their room checks, and wiping on
// every path.

#include "core/token_tpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/token_tracer.h"
#include "support/call_outcome.h"
#include "support/host_double.h"
#include "support/temp_machine.h"
#include "tpm/tpm_test_hooks.h"

namespace {

using tpm::FakeTpm;
using tpm::TpmCall;
using Bytes = std::vector<std::uint8_t>;

// Expected both when an output buffer is too small and when the usage secret is empty or null, so
// this code alone doesn't tell the two apart.
constexpr DWORD no_room = 0xE0010003;
// The exact length create_wrap_key returns here. One byte less is used below as the largest room
// that must be refused.
constexpr DWORD key_blob_size = 559;
constexpr DWORD bound_size = 256;

class TpmAccess : public ::testing::Test {
protected:
    void SetUp() override { tpm_.set_tracer(&tracer_); }

    // Matches a whole trace, newline included. The host collects traces for the length of one
    // test, so a match may come from any earlier call in it.
    bool traced(const std::string& line) const {
        const auto lines = host_.traces();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Checks both halves of the cleanup: the fake holds no secret any more, and each buffer it
    // recorded as wiped really was zero.
    void expect_wiped(const FakeTpm& fake) {
        EXPECT_EQ(fake.secrets_held(), 0u);
        for (const tpm::WipedBuffer& w : fake.wiped()) EXPECT_TRUE(w.zeroed);
    }

    // Declaration order matters: the tracer borrows the host and the access object is given the
    // tracer in SetUp, so destruction in reverse order ends each user before what it points to.
    HostDouble host_;
    VXLX_host_tracer tracer_{&host_};
    VXLX_tpm tpm_;
};

TEST_F(TpmAccess, MapTpmError) {
    struct Row {
        std::uint32_t result;
        DWORD code;
    };
    // Each row pairs a raw result with its expected code. For example, 0x3011 must give 0xE007000D
    // just as 0xE0283011 does, and 0x00040001 must give 0xE0010002 because its low 16 bits are 1.
    const Row rows[] = {
        {0, 0},
        {0xE0283005, 0xE0000001}, {0xE0283111, 0xE0010001}, {0xE0283112, 0xE0010001},
        {0xE0283113, 0xE0010002}, {0xE0283114, 0xE0010002}, {0xE0283124, 0xE0010002},
        {0xE0283006, 0xE0010003}, {0xE0283014, 0xE0010003}, {0xE0283110, 0xE0010004},
        {0xE0283010, 0xE0070005}, {0xE0283003, 0xE0070007}, {0xE0283008, 0xE0070007},
        {0xE0283105, 0xE0070007}, {0xE0283107, 0xE0070007}, {0xE0283109, 0xE0070007},
        {0xE028310C, 0xE0070007}, {0xE028310E, 0xE0070007}, {0xE028310F, 0xE0070007},
        {0xE0283117, 0xE0070007}, {0xE0283118, 0xE0070007}, {0xE0283120, 0xE0070007},
        {0xE0283123, 0xE0070007}, {0xE0283126, 0xE0070007}, {0xE0283012, 0xE0070009},
        {0xE0283102, 0xE007000B}, {0xE0283104, 0xE007000B}, {0xE0283011, 0xE007000D},
        // Neighbours of the ranges and unknown layer results.
        {0xE0283101, 0xE0010000}, {0xE0283108, 0xE0010000}, {0xE028310D, 0xE0010000},
        {0xE0283119, 0xE0010000}, {0xE0283125, 0xE0010000}, {0xE0283004, 0xE0010000},
        // A layer result without the stack's prefix is read with it.
        {0x3000, 0xE0010000}, {0x3011, 0xE007000D}, {0x3113, 0xE0010002},
        // TPM results by their low 16 bits.
        {1, 0xE0010002}, {3, 0xE0070007}, {7, 0xE0010045}, {8, 0xE0010003}, {10, 0xE0010003},
        {0x2E, 0xE0010003}, {12, 0xE0010044}, {13, 0xE0010044}, {0x12, 0xE0010044},
        {0x1F, 0xE007000D}, {0x00040001, 0xE0010002}, {2, 0xE0010000}, {0x804, 0xE0010000},
        // Thrown at once.
        {6, 0xE0010006}, {0x803, 0xE0010017},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.result);
        const DWORD expected = r.code;
        // These two codes leave map_tpm_error as an exception, so a plain comparison of the return
        // value would never be reached for them.
        if (expected == 0xE0010006 || expected == 0xE0010017) {
            EXPECT_EQ(thrown([&] { return tpm_.map_tpm_error(r.result); }), expected);
        } else {
            EXPECT_EQ(tpm_.map_tpm_error(r.result), expected);
        }
    }
    // The trace carries the raw result in eight hex digits, not the mapped code, and is written
    // even though this result ends in a throw.
    EXPECT_TRUE(traced("TPM error 00000803\n"));
}

TEST_F(TpmAccess, PresenceOnBothWindowsLines) {
    struct Row {
        const char* name;
        bool no_stack, disabled, deactivated, owned, present;
    };
    // The first three rows keep the TPM owned, so only the named condition can make the answer
    // false.
    const Row rows[] = {
        {"no stack", true, false, false, true, false},
        {"disabled", false, true, false, true, false},
        {"deactivated", false, false, true, true, false},
        {"not owned", false, false, false, false, false},
        {"owned", false, false, false, true, true},
    };
    for (const char* version : {"5.1.2600", "6.1.7601"}) {
        TempMachine machine(std::string("[machine]\nVersion = ") + version + "\n");
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(version) + " " + r.name);
            // The fake is never passed to tpm_; it takes effect by existing, so it has to be
            // constructed before the call. A new one per row keeps flags from carrying over.
            FakeTpm fake;
            fake.set_disabled(r.disabled);
            fake.set_deactivated(r.deactivated);
            fake.set_owned(r.owned);
            // A failed connect has to come back as a plain false, not as an exception.
            if (r.no_stack) fake.fail_at(TpmCall::connect, tpm::tss_comm_failure);
            EXPECT_EQ(tpm_.is_present(), r.present);
        }
    }
    EXPECT_TRUE(traced("TPM: is_present\n"));
    EXPECT_TRUE(traced("TPM: version = 01.01 found\n"));
    EXPECT_TRUE(traced("TPM: Disabled status = 00000000\n"));
}

TEST_F(TpmAccess, DeactivatedAndFailedSelfTestThrowBeforeWindows6) {
    for (const std::uint32_t result : {6u, 0x803u}) {
        SCOPED_TRACE(result);
        FakeTpm fake;
        fake.fail_at(TpmCall::status, result);
        {
            // The inner block ends the 5.1 machine before the 6.1 one is set up, while the fake
            // and its status failure stay in force for both calls.
            TempMachine xp("[machine]\nVersion = 5.1.2600\n");
            EXPECT_EQ(thrown([&] { return tpm_.is_present(); }), result == 6 ? 0xE0010006 : 0xE0010017);
        }
        TempMachine seven("[machine]\nVersion = 6.1.7601\n");
        EXPECT_FALSE(tpm_.is_present());
    }
}

TEST_F(TpmAccess, KeyBindsAndUnbindsWithItsSecret) {
    FakeTpm fake;
    Bytes key(1024), bound(1024), secret(128), back(128);
    // Multiplying by 3 modulo 256 gives 128 distinct bytes (index 85 wraps to 0), so shifted or
    // misplaced data can't compare equal.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 3 + 1);

    const DWORD key_length = tpm_.create_wrap_key(u"usage text", key.data(), DWORD(key.size()));
    ASSERT_EQ(key_length, key_blob_size);
    EXPECT_EQ((Bytes(key.begin(), key.begin() + 4)), (Bytes{1, 1, 0, 0}));
    ASSERT_EQ(tpm_.encrypt(key.data(), key_length, secret.data(), 100, bound.data(), DWORD(bound.size())),
              bound_size);
    // The return value is the length of the original secret, 100, not the 256 bytes of the bound
    // block.
    ASSERT_EQ(tpm_.decrypt(u"usage text", key.data(), key_length, bound.data(), bound_size, back.data(),
                           DWORD(back.size())),
              100u);
    EXPECT_TRUE(std::equal(secret.begin(), secret.begin() + 100, back.begin()));
    // The secret differs only in the case of its last letter. The stack answers 1, which maps to
    // 0xE0010002 and leaves the "TPM error 00000001" trace checked below.
    EXPECT_EQ(thrown([&] {
                  return tpm_.decrypt(u"usage texT", key.data(), key_length, bound.data(), bound_size,
                                      back.data(), DWORD(back.size()));
              }),
              0xE0010002u);
    for (const char* line : {"TPM: create_wrap_key\n", "TPM: encrypt\n", "TPM: decrypt\n", "TPM error 00000001\n"})
        EXPECT_TRUE(traced(line)) << line;

    // One byte short of room: refused, nothing written.
    struct Room {
        const char* name;
        std::function<DWORD(BYTE*)> call;
    };
    // The rooms offered are 558, 255 and 99 bytes. The other arguments are those that succeeded
    // above, so only the room can cause the refusal.
    const Room rooms[] = {
        {"create_wrap_key", [&](BYTE* out) { return tpm_.create_wrap_key(u"usage text", out, key_blob_size - 1); }},
        {"encrypt", [&](BYTE* out) {
             return tpm_.encrypt(key.data(), key_length, secret.data(), 100, out, bound_size - 1);
         }},
        {"decrypt", [&](BYTE* out) {
             return tpm_.decrypt(u"usage text", key.data(), key_length, bound.data(), bound_size, out, 99);
         }},
    };
    for (const Room& r : rooms) {
        SCOPED_TRACE(r.name);
        // The real buffer is far larger than the room stated, so a write past the limit shows up
        // as a changed 0xEE byte instead of damaging memory.
        Bytes out(1024, 0xEE);
        EXPECT_EQ(thrown([&] { return r.call(out.data()); }), no_room);
        EXPECT_EQ(out, Bytes(1024, 0xEE));
    }
    expect_wiped(fake);
}

TEST_F(TpmAccess, EmptyUsageSecretNeverReachesTheStack) {
    FakeTpm fake;
    // The key and bound blocks are only zeros of the right size; the refusal must come before
    // their content matters.
    Bytes out(1024), blob(key_blob_size), bound(bound_size);
    EXPECT_EQ(thrown([&] { return tpm_.create_wrap_key(u"", out.data(), 1024); }), no_room);
    EXPECT_EQ(thrown([&] { return tpm_.create_wrap_key(nullptr, out.data(), 1024); }), no_room);
    EXPECT_EQ(thrown([&] {
                  return tpm_.decrypt(u"", blob.data(), key_blob_size, bound.data(), bound_size, out.data(), 1024);
              }),
              no_room);
    // No connect at all shows that the secret is checked before the stack is opened.
    EXPECT_EQ(fake.calls(TpmCall::connect), 0u);
}

TEST_F(TpmAccess, FailureAtEachCallIsMappedAndLeavesNothingBehind) {
    FakeTpm fake;
    // The key and bound data are made before any failure is set, so later failures come only from
    // the row's own call.
    Bytes key(1024), bound(1024), out(1024);
    const DWORD key_length = tpm_.create_wrap_key(u"usage", key.data(), DWORD(key.size()));
    const DWORD bound_length = tpm_.encrypt(key.data(), key_length, out.data(), 64, bound.data(), 1024);
    struct Row {
        TpmCall call;
        std::uint32_t result;
        DWORD code;
    };
    const Row rows[] = {
        {TpmCall::connect, tpm::tss_comm_failure, 0xE007000D},
        {TpmCall::create_bind_key, 0xE0283113, 0xE0010002},
        {TpmCall::bind, 0xE0283005, 0xE0000001},
        {TpmCall::unbind, 0xE0283113, 0xE0010002},
        {TpmCall::unbind, 0x803, 0xE0010017},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.result);
        // The failure stays set until cleared, which is why the connect row can expect all three
        // operations to fail.
        fake.fail_at(r.call, r.result);
        const auto calls = [&] {
            // A braced list is evaluated left to right, so the indexes are 0 for create_wrap_key,
            // 1 for encrypt and 2 for decrypt. The buffer out is scratch space whose content isn't
            // checked.
            return std::vector<DWORD>{
                thrown([&] { return tpm_.create_wrap_key(u"usage", out.data(), 1024); }),
                thrown([&] { return tpm_.encrypt(key.data(), key_length, out.data(), 64, out.data(), 1024); }),
                thrown([&] {
                    return tpm_.decrypt(u"usage", key.data(), key_length, bound.data(), bound_length, out.data(),
                                        1024);
                }),
            };
        }();
        // Picks the one operation that uses the failing call. A connect row also lands on 2, but
        // the test below expects its code from every operation.
        const std::size_t failing = r.call == TpmCall::create_bind_key ? 0 : r.call == TpmCall::bind ? 1 : 2;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (r.call == TpmCall::connect || i == failing) {
                EXPECT_EQ(calls[i], r.code) << i;
            } else {
                // thrown gives 0 when nothing was thrown, not the operation's length, so this
                // proves that the other operations still succeed.
                EXPECT_EQ(calls[i], 0u) << i;
            }
        }
        // Result 0 clears the failure; left in place, a connect failure would hide the calls the
        // later rows aim at.
        fake.fail_at(r.call, 0);
        expect_wiped(fake);
    }
}

}  // namespace
