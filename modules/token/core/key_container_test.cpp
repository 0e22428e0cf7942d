// The key container: the key search over payloads as stored or as a wrong
// password leaves them, and the lengths of a protected blob from outside.

#include "core/key_container.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/key_container_test_blobs.h"
#include "support/call_outcome.h"
#include "support/host_double.h"

namespace {

using namespace token_test;

// A wrong password ends in this code too: the blob format holds no password check of its own, so
// it shows only when the decrypted bytes break a payload rule.
constexpr DWORD bad_container = 0xE0010004;
constexpr DWORD wrong_form = 0xE0010000;

// Runs the search through a plain-form container and copies the key into an ordinary vector, so
// that it can be compared with the expected bytes.
Bytes get_key(const Bytes& plain) {
    HostDouble host;
    const VXLX_key_container container(&host, plain.data(), DWORD(plain.size()), false);
    const vxlx::SecureBytes key = container.get_key();
    return Bytes(key.begin(), key.end());
}

TEST(KeyContainer, KeySearch) {
    const Bytes k44 = key_bytes(44), k43 = key_bytes(43), k45 = key_bytes(45), k64 = key_bytes(64);
    const Entry skip0{0, Bytes(5, 0xEE)}, skip2{2, Bytes(3, 0xDD)};
    // With the key pushed behind them the list holds 32 entries, the highest count accepted, so a
    // search that stopped one entry early would miss the key.
    std::vector<Entry> thirty_one_skips(31, skip0);
    thirty_one_skips.push_back({1, k43});

    struct Case {
        const char* name;
        Bytes plain;
        std::optional<Bytes> key;  // none: the search throws 0xE0010004
    };
    // An expected key that is present but empty means the search succeeds and yields nothing; only
    // nullopt stands for a throw. The 43, 44 and 45 byte cases pin down that the 12-byte skip (44
    // - 32) applies to exactly one length.
    const Case cases[] = {
        {"count 0: no key", payload({}), Bytes{}},
        {"44 bytes: the last 32", payload({{1, k44}}), Bytes(k44.begin() + 12, k44.end())},
        {"43 bytes: all", payload({{1, k43}}), k43},
        {"45 bytes: all", payload({{1, k45}}), k45},
        {"64 bytes: all", payload({{1, k64}}), k64},
        {"empty key entry", payload({{1, {}}}), Bytes{}},
        {"65 bytes", payload({{1, key_bytes(65)}}), std::nullopt},
        {"types 0 and 2 stepped over", payload({skip0, skip2, {1, k43}}), k43},
        {"type 3", payload({{3, k43}, {1, k43}}), std::nullopt},
        {"counted entries without a key", [&] {
             // The two entries end at offset 4 + (4 + 5) + (4 + 3) = 20. The added byte keeps the
             // last one from ending exactly at the payload's end, which the next case shows to be
             // refused.
             Bytes p = payload({skip0, skip2});
             p.push_back(0);
             return p;
         }(), Bytes{}},
        {"type 0 ending at the end", payload({skip0}), std::nullopt},
        {"second byte not read", payload({{1, k43}}, {}, 1, 0xFF), k43},
        {"version 2", payload({{1, k43}}, {}, 2), std::nullopt},
        {"version 0", payload({{1, k43}}, {}, 0), std::nullopt},
        {"count 33", payload({{1, k43}}, 33), std::nullopt},
        {"count 32, key last", payload(thirty_one_skips), k43},
        {"entry header past the end", payload({skip0}, 2), std::nullopt},
        {"header cut short", [&] {
             Bytes p = payload({{1, k43}});
             // Six bytes keep the payload header (4) and half of the first entry's 4-byte header.
             p.resize(6);
             return p;
         }(), std::nullopt},
        {"key data past the end", payload({{1, Bytes(10, 1), 11}}), std::nullopt},
        {"entry length near 2^16", payload({{0, Bytes(3, 1), 0xFFFF}, {1, k43}}), std::nullopt},
        {"empty payload", Bytes{}, std::nullopt},
        {"header of 3 bytes", Bytes{1, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key) {
            EXPECT_EQ(get_key(c.plain), *c.key);
        } else {
            EXPECT_EQ(thrown([&] { return get_key(c.plain); }), bad_container);
        }
    }
}

TEST(KeyContainer, ProtectedBlobLengthsAreCheckedAgainstTheBlob) {
    HostDouble host;
    const Bytes salt = key_bytes(8, 0x90), body = key_bytes(20, 0x10);
    // The blob is 2 + 4 + 8 + 4 + 20 = 38 bytes: salt length at offset 2, salt at 6, payload
    // length at 14, payload at 18. The cases below patch these offsets.
    const Bytes whole = protected_blob(salt, body);
    const auto with_u32 = [&](std::size_t at, std::uint32_t v) {
        Bytes b = whole;
        for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> 8 * i);
        return b;
    };
    struct Case {
        const char* name;
        Bytes blob;
        bool kept;
    };
    // A salt length of 29 ends at 6 + 29 = 35 and leaves 3 bytes where the payload length needs 4.
    // The lengths near 2^32 catch sums done in 32 bits: 18 + 0xFFFFFFF7 wraps to 9, which would
    // look as if it fitted. The blob with empty salt and payload is 2 + 4 + 4 = 10 bytes, the
    // shortest one accepted.
    const Case cases[] = {
        {"whole", whole, true},
        {"bytes behind the payload", [&] {
             Bytes b = whole;
             b.push_back(7);
             return b;
         }(), true},
        {"empty salt and payload", protected_blob({}, {}), true},
        {"9 bytes", Bytes(9, 0), false},
        {"0 bytes", Bytes{}, false},
        {"payload one byte short", Bytes(whole.begin(), whole.end() - 1), false},
        {"salt past the end", with_u32(2, 0x40), false},
        {"salt near 2^32", with_u32(2, 0xFFFFFFFF), false},
        {"salt ends on the payload length", with_u32(2, 8 + 4 + 20 - 3), false},
        {"payload past the end", with_u32(6 + 8, 21), false},
        {"payload near 2^32", with_u32(6 + 8, 0xFFFFFFF7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction alone is under test, so the lambda returns a dummy value and a kept blob
        // has to give 0.
        const DWORD code = thrown([&] {
            const VXLX_key_container container(&host, c.blob.data(), DWORD(c.blob.size()), true);
            return 0;
        });
        EXPECT_EQ(code, c.kept ? 0u : bad_container);
    }
}

TEST(KeyContainer, FormsAndTheSaltTheyUse) {
    HostDouble host;
    const Bytes plain = payload({{1, key_bytes(44)}});
    const VXLX_key_container as_plain(&host, plain.data(), DWORD(plain.size()), false);
    EXPECT_EQ(thrown([&] { return as_plain.unwrap_key(u"pw").size(); }), wrong_form);
    EXPECT_EQ(thrown([&] { return as_plain.decrypt_payload(u"pw").size(); }), wrong_form);

    // The salt travels inside the blob, so opening works only if the container derives with the
    // same bytes the sealing used, an empty salt included.
    for (const Bytes& salt : {Bytes{}, key_bytes(16, 0x77)}) {
        SCOPED_TRACE(salt.size());
        const Bytes blob = sealed_container(host, u"pass word", salt, plain);
        const VXLX_key_container sealed(&host, blob.data(), DWORD(blob.size()), true);
        EXPECT_EQ(thrown([&] { return sealed.get_key().size(); }), wrong_form);
        const vxlx::SecureBytes key = sealed.unwrap_key(u"pass word");
        // The key starts behind the payload header (4), the entry header (4) and the 12 skipped
        // bytes: of 52 bytes the last 32 remain.
        EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(plain.begin() + 8 + 12, plain.end()));
        const vxlx::SecureBytes opened = sealed.decrypt_payload(u"pass word");
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
        // One changed letter derives another key. The throw depends on the resulting bytes
        // breaking a payload rule, so new test data could in rare cases decrypt to something the
        // search accepts.
        EXPECT_EQ(thrown([&] { return sealed.unwrap_key(u"pass wore").size(); }), bad_container);
    }
}

}  // namespace
