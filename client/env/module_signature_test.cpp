// Module signature verification through the library's entry points: the
// trailer search, signed files of both types made with the build's key,
// tampered and malformed files, and a file signed with another key.

#include "vxlx/module_signature.h"

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "env/module_signature.h"
#include "env/module_signature_key.h"
#include "module_signer.h"
#include "signing_key.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An in-memory file that records any read outside it and can fail reads
// that touch one byte, or every read after a number of them.
struct MemoryFile {
    explicit MemoryFile(Bytes content) : bytes(std::move(content)) {}

    Bytes bytes;
    std::optional<std::uint64_t> bad_byte;
    std::optional<int> reads_before_failure;
    int reads = 0;
    bool read_outside = false;

    // Static, with the file passed as `context`, so that it can serve as the plain reader callback
    // of both the signer and the verifier.
    static bool read(void* context, std::uint64_t offset, std::uint32_t length, void* buffer) {
        auto& self = *static_cast<MemoryFile*>(context);
        ++self.reads;
        // The length is compared with what is left after the offset, as a sum of the two could
        // wrap. In a file of 100 bytes, offset 90 leaves 10, so a length of 11 is refused.
        if (offset > self.bytes.size() || length > self.bytes.size() - offset) {
            // Recorded separately because a refused read only makes verification fail, which many
            // tests expect anyway.
            self.read_outside = true;
            return false;
        }
        // The count already includes this read, so a limit of 2 lets two reads through and fails
        // from the third on.
        if (self.reads_before_failure && self.reads > *self.reads_before_failure) return false;
        if (self.bad_byte && *self.bad_byte >= offset && *self.bad_byte < offset + length)
            return false;
        std::memcpy(buffer, self.bytes.data() + offset, length);
        return true;
    }

    // Gives the offset of the trailer header, or 0 when there is none; the header's content is
    // dropped.
    std::uint64_t find() {
        VXLX_module_signature header{};
        return find_signature_trailer(bytes.size(), read, this, header);
    }
    // Without a key argument the check uses the built-in key; the overload below takes any key.
    bool verify() { return verify_module_signature(bytes.size(), read, this); }
    bool verify(const VXLX_dsa_public_key& key) {
        return verify_module_signature(bytes.size(), read, this, key);
    }
};

// Repeatable content whose neighbouring bytes differ; 7 is odd, so all 256 values appear before
// the sequence starts again.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

void put_marker(Bytes& bytes, std::size_t at) {
    // The 16 bytes include the marker's closing NUL, which one of the tamper cases changes.
    std::memcpy(bytes.data() + at, VXLX_MODULE_SIGNATURE_MARKER, 16);
}

// Low byte first: 204 is stored as CC 00.
void put_le16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

const SigningKey& build_key() {
    // Loaded on first use and then shared. If loading throws, the static stays unset and the next
    // call tries again.
    static const SigningKey key = [] {
        std::string error;
        auto loaded = SigningKey::load(VX_TEST_SIGNING_KEY, error);
        if (!loaded) throw std::runtime_error(error);
        return std::move(*loaded);
    }();
    return key;
}

// `content` with a trailer appended, signed by `key`.
Bytes signed_file(Bytes content, const SigningKey& key, SignOptions options = {}) {
    MemoryFile file{content};
    std::string error;
    auto trailer = make_signature_trailer(content.size(), MemoryFile::read, &file, key, options,
                                          error);
    // This check does not stop the test: without a trailer the content goes back unsigned, and the
    // caller's own checks then fail as well.
    EXPECT_TRUE(trailer) << error;
    if (trailer) content.insert(content.end(), trailer->begin(), trailer->end());
    return content;
}

SignOptions ranges_options() {
    SignOptions options;
    options.type = VXLX_SIGNATURE_TYPE_RANGES;
    // Pairs of offset and length, covering bytes 0 to 99, 3000 to 3999 and 5000. They are out of
    // order and include an empty range on purpose, so a verifier that expects sorted or filled
    // ranges would fail here.
    options.ranges = {{0, 100}, {3000, 1000}, {200, 0}, {5000, 1}};
    return options;
}

TEST(FindSignatureTrailer, FindsTheLastMarkerAtOffsetFiveOrAbove) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> markers;
        std::uint64_t found;
    };
    // A header takes 20 bytes, so the last possible start is size - 20: 80 in a file of 100 bytes,
    // and 4 in one of 24, which is below the lowest accepted offset. The three window cases put
    // the marker at 83610, 83616 and 83615, around the point 16384 bytes before the end.
    const Case cases[] = {
        {"24-byte file", 24, {4}, 0},
        {"marker at 4 only", 100, {4}, 0},
        {"marker at 5", 100, {5}, 5},
        {"25-byte file, marker at 5", 25, {5}, 5},
        {"marker in the last 20 bytes is no candidate", 100, {81}, 0},
        {"marker at size - 20", 100, {80}, 80},
        {"two markers: the later wins", 300, {40, 200}, 200},
        // Windows of the backward search overlap by 19 bytes; a marker
        // straddling or at the edge of one must still be seen.
        {"deep in a large file", 100000, {17}, 17},
        {"across a window edge", 100000, {100000 - 20 - 16364 - 6}, 100000 - 20 - 16364 - 6},
        {"at a window's lowest candidate", 100000, {100000 - 20 - 16364}, 100000 - 20 - 16364},
        {"just below a window", 100000, {100000 - 20 - 16365}, 100000 - 20 - 16365},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero filled, so only the markers placed below can match.
        MemoryFile file{Bytes(c.size, 0)};
        for (std::size_t at : c.markers) put_marker(file.bytes, at);
        EXPECT_EQ(file.find(), c.found);
        EXPECT_FALSE(file.read_outside);
    }
}

TEST(FindSignatureTrailer, SkipsOnlyTheCandidatesAnUnreadableByteTouches) {
    MemoryFile file{Bytes(50000, 0)};
    put_marker(file.bytes, 100);
    put_marker(file.bytes, 40000);
    // The two headers overlap: one takes 40000 to 40019, the other 40016 to 40035. Byte 40025
    // therefore spoils only the second, while 40017 spoils both and leaves the marker at 100.
    put_marker(file.bytes, 40016);
    file.bad_byte = 40025;  // inside the later marker's 20 bytes only
    EXPECT_EQ(file.find(), 40000u);
    file.bad_byte = 40017;  // inside both later candidates' 20 bytes
    EXPECT_EQ(file.find(), 100u);
}

TEST(FindSignatureTrailer, ReadsAnUnsignedFileInFewPieces) {
    MemoryFile file{Bytes(1 << 20, 0)};
    EXPECT_EQ(file.find(), 0u);
    // Windows of about 16 KB need some 65 reads for these 1048576 bytes. A search that reads each
    // candidate by itself would go far over the limit.
    EXPECT_LT(file.reads, 100);
}

TEST(VerifyModuleSignature, SignedFilesOfBothTypesVerifyWithTheBuildKey) {
    struct Case {
        const char* name;
        SignOptions options;
        std::size_t appended;
    };
    const Case cases[] = {
        {"type 1", {}, 0},
        {"type 1, bytes after the header", {}, 37},
        {"type 2", ranges_options(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file{signed_file(pattern(6000), build_key(), c.options)};
        // Added after signing, so the header is no longer at the end of the file and has to be
        // searched for.
        file.bytes.insert(file.bytes.end(), c.appended, 0xEE);
        EXPECT_TRUE(file.verify());
        EXPECT_FALSE(file.read_outside);
    }
}

TEST(VerifyModuleSignature, TamperedType1FilesFail) {
    const Bytes good = signed_file(pattern(6000), build_key());
    // The header starts here, at 6040 of 6060 bytes. Before it lie the two 20-byte signature
    // numbers, r at h - 40 and s at h - 20; inside it the length is at h + 16 and the type at h +
    // 18.
    const std::size_t h = good.size() - 20;
    struct Case {
        const char* name;
        void (*change)(Bytes&, std::size_t h);
    };
    const Case cases[] = {
        {"first byte", [](Bytes& b, std::size_t) { b[0] ^= 1; }},
        {"byte before the signature", [](Bytes& b, std::size_t h) { b[h - 41] ^= 0x80; }},
        {"byte in r", [](Bytes& b, std::size_t h) { b[h - 40] ^= 1; }},
        {"byte in s", [](Bytes& b, std::size_t h) { b[h - 1] ^= 1; }},
        {"marker", [](Bytes& b, std::size_t h) { b[h + 3] ^= 1; }},
        {"marker's NUL", [](Bytes& b, std::size_t h) { b[h + 15] = '!'; }},
        {"L 41", [](Bytes& b, std::size_t h) { put_le16(b, h + 16, 41); }},
        {"L 204 on type 1", [](Bytes& b, std::size_t h) { put_le16(b, h + 16, 204); }},
        {"type 0", [](Bytes& b, std::size_t h) { put_le16(b, h + 18, 0); }},
        {"type 2", [](Bytes& b, std::size_t h) { put_le16(b, h + 18, 2); }},
        {"type 3", [](Bytes& b, std::size_t h) { put_le16(b, h + 18, 3); }},
        {"file cut inside the header", [](Bytes& b, std::size_t) { b.resize(b.size() - 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a new copy, so a failure comes from that one change.
        MemoryFile file{good};
        c.change(file.bytes, h);
        EXPECT_FALSE(file.verify());
        EXPECT_FALSE(file.read_outside);
    }
}

TEST(VerifyModuleSignature, TamperedType2FilesFail) {
    const Bytes good = signed_file(pattern(6000), build_key(), ranges_options());
    // The block of 204 bytes holds a 40-byte signature, a 4-byte count and room for 20 ranges of 8
    // bytes, since 40 + 4 + 160 = 204. A count of 21 would thus run into the header. The first
    // range has its offset at 44 and its length at 48, the second at 52 and 56.
    const std::size_t block = good.size() - 20 - 204;
    struct Case {
        const char* name;
        void (*change)(Bytes&, std::size_t block);
    };
    const Case cases[] = {
        {"byte in a signed range", [](Bytes& b, std::size_t) { b[3500] ^= 1; }},
        {"byte in the signature", [](Bytes& b, std::size_t at) { b[at + 5] ^= 1; }},
        {"count 3", [](Bytes& b, std::size_t at) { put_le32(b, at + 40, 3); }},
        {"count 21", [](Bytes& b, std::size_t at) { put_le32(b, at + 40, 21); }},
        {"count 0xFFFFFFFF", [](Bytes& b, std::size_t at) { put_le32(b, at + 40, 0xFFFFFFFF); }},
        {"a range moved", [](Bytes& b, std::size_t at) { put_le32(b, at + 44, 1); }},
        {"a range past the end",
         [](Bytes& b, std::size_t at) { put_le32(b, at + 48, static_cast<std::uint32_t>(b.size())); }},
        {"offset + length wraps 32 bits",
         [](Bytes& b, std::size_t at) {
             // 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, which would look like a range well inside
             // the file. The bounds check has to be done without that wrap.
             put_le32(b, at + 52, 0xFFFFFF00);
             put_le32(b, at + 56, 0x200);
         }},
        {"L 40 on type 2", [](Bytes& b, std::size_t at) { put_le16(b, at + 204 + 16, 40); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file{good};
        c.change(file.bytes, block);
        EXPECT_FALSE(file.verify());
        EXPECT_FALSE(file.read_outside);
    }
    MemoryFile untouched{good};
    // A type 2 signature covers just its ranges, so a change at 4500, between 3999 and 5000, must
    // not matter.
    untouched.bytes[4500] ^= 1;  // outside every signed range
    EXPECT_TRUE(untouched.verify());
}

TEST(VerifyModuleSignature, MalformedFilesFailWithoutReadingOutside) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t header;
        std::uint16_t length, type;
    };
    // These files have a header but no room for what it announces. With the header at 30 and a
    // length of 40 the signature would start at -10, which in unsigned arithmetic becomes a huge
    // offset; with 40 and 40 it starts at 0 and leaves no content before it.
    const Case cases[] = {
        {"header alone", 20, 0, 40, 1},
        {"L + 20 equals the size", 60, 40, 40, 1},
        {"h below L", 100, 30, 40, 1},
        {"type 2 block cut short", 210, 190, 204, 2},
        {"L 0", 100, 80, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file{pattern(c.size)};
        put_marker(file.bytes, c.header);
        put_le16(file.bytes, c.header + 16, c.length);
        put_le16(file.bytes, c.header + 18, c.type);
        EXPECT_FALSE(file.verify());
        EXPECT_FALSE(file.read_outside);
    }
    // Below 20 bytes, size - 20 would wrap; from 20 to 24 the highest start is at most 4, too low
    // for a header.
    for (std::size_t size = 0; size <= 24; ++size) {
        MemoryFile tiny{Bytes(size, 0)};
        EXPECT_FALSE(tiny.verify()) << size;
    }
}

TEST(VerifyModuleSignature, AReaderThatFailsHalfWayFails) {
    const Bytes good = signed_file(pattern(100000), build_key());
    MemoryFile counted{good};
    // Must hold before the loop, which takes its limits from the number of reads of one complete,
    // successful run.
    ASSERT_TRUE(counted.verify());
    // The last limit lets everything but the final read succeed, so an error at the very end must
    // count as well.
    for (int allowed : {0, 1, 2, counted.reads / 2, counted.reads - 1}) {
        MemoryFile file{good};
        file.reads_before_failure = allowed;
        EXPECT_FALSE(file.verify()) << allowed;
    }
}

TEST(VerifyModuleSignature, SignatureNumbersOutsideOneToQMinusOneFail) {
    const Bytes good = signed_file(pattern(6000), build_key());
    // In the file of 6060 bytes r starts at 6000 and s at 6020, directly after the content.
    const std::size_t r_at = good.size() - 60, s_at = good.size() - 40;
    const auto q = built_in_module_key().q;
    struct Case {
        const char* name;
        std::size_t at;
        Bytes value;
    };
    // DSA accepts r and s only from 1 to q - 1. Zero and q are the nearest values outside on
    // either side, and twenty bytes of 0xFF are the largest number the field can hold.
    const Case cases[] = {
        {"r zero", r_at, Bytes(20, 0)},
        {"s zero", s_at, Bytes(20, 0)},
        {"r = q", r_at, Bytes(q.begin(), q.end())},
        {"s = q", s_at, Bytes(q.begin(), q.end())},
        {"r all ones", r_at, Bytes(20, 0xFF)},
        {"s all ones", s_at, Bytes(20, 0xFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file{good};
        std::memcpy(file.bytes.data() + c.at, c.value.data(), 20);
        EXPECT_FALSE(file.verify());
    }
}

TEST(VerifyModuleSignature, AnotherKeysSignatureFailsAgainstTheBuiltInKey) {
    const auto other = SigningKey::generate();
    ASSERT_TRUE(other);
    MemoryFile file{signed_file(pattern(3000), *other)};
    // Passing with its own key shows the file is well formed, so the failure that follows is due
    // to the key alone.
    EXPECT_TRUE(file.verify(other->public_key().view()));
    EXPECT_FALSE(file.verify());
}

}  // namespace
