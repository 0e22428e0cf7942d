// The FIPS 186-2 generator and key generation: the published example, the
// window rule, the start-up reseed, entropy.bin and provider bytes mixed in.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/alg_module_fixture.h"
#include "core/alg_test_hooks.h"
#include "core/evp_reference.h"
#include "core/fips186.h"
#include "core/temp_folder.h"
#include "util/trace_scope_sink.h"
#include "vxlx/alg.h"
#include "win32/file_names.h"

namespace vxalg {
namespace {

using test::Bytes;

// Reads two digits per byte, so "2070" gives 0x20, 0x70; an odd last digit is dropped.
Bytes hex(const char* text) {
    Bytes out;
    for (std::size_t i = 0; text[i] && text[i + 1]; i += 2) {
        out.push_back(std::uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return out;
}

// Byte i is seed + 13 * i modulo 256, so pattern(3, 1) is 1, 14, 27. Neighbouring bytes differ,
// which shows up shifted or misplaced data.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + 13 * i);
    return b;
}

// `bytes` must hold at least 20 bytes, since the copy length comes from the state.
Fips186Generator::State state_of(const Bytes& bytes) {
    Fips186Generator::State s{};
    std::memcpy(s.data(), bytes.data(), s.size());
    return s;
}

// A zero seed makes the first XVAL equal to XKEY, and 40 bytes are exactly one window. The second
// half therefore checks the XKEY update as well as G.
TEST(Fips186, PublishedExampleGivesItsTwoOutputs) {
    Fips186Generator generator(state_of(hex("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6")));
    const Bytes seed(20, 0);
    Bytes out(40);
    ASSERT_TRUE(generator.generate(seed.data(), seed.size(), out.data(), out.size()));
    EXPECT_EQ(out, hex("2070b3223dba372fde1c0ffc7b2e3b498b260614"
                       "3c6c18bacb0f6c55babb13788e20d737a3275116"));
}

// Each call gets a new generator at the same XKEY, so only the seed can change the result. A
// 32-byte key needs one window, which reads seed bytes 0 to 19: flipping everything from byte 20
// on must change nothing, while one bit of byte 19 must.
TEST(Fips186, ShortKeyUsesOnlyTheFirstWindowOfTheSeed) {
    const Fips186Generator::State start = state_of(pattern(20, 3));
    const Bytes seed = pattern(128, 1);
    Bytes key(32);
    Fips186Generator(start).generate(seed.data(), seed.size(), key.data(), key.size());

    Bytes changed_late = seed;
    for (std::size_t i = 20; i < changed_late.size(); ++i) changed_late[i] ^= 0xFF;
    Bytes same(32);
    Fips186Generator(start).generate(changed_late.data(), 128, same.data(), same.size());
    EXPECT_EQ(same, key);

    Bytes changed_early = seed;
    changed_early[19] ^= 1;
    Bytes other(32);
    Fips186Generator(start).generate(changed_early.data(), 128, other.data(), other.size());
    EXPECT_NE(other, key);

    // The 32 bytes are the head of the window's 40.
    Bytes forty(40);
    Fips186Generator(start).generate(seed.data(), seed.size(), forty.data(), forty.size());
    EXPECT_EQ(Bytes(forty.begin(), forty.begin() + 32), key);
}

// A zero output length succeeds before the pointers are looked at, hence the null seed. The second
// call has a valid pointer but length 0, which must be refused before it becomes the divisor in
// the seed's wrap-round.
TEST(Fips186, EmptySeedFailsOnlyWhenOutputIsAsked) {
    Fips186Generator generator;
    std::uint8_t out[4] = {};
    EXPECT_TRUE(generator.generate(nullptr, 0, out, 0));
    EXPECT_FALSE(generator.generate(out, 0, out, sizeof out));
}

// Collects trace lines while alive.
class TraceLines : public VXLX_trace_sink {
public:
    // Clearing the sink in the destructor keeps the module from calling an object that is gone. It
    // sets null and not the earlier sink, so these objects do not nest.
    TraceLines() { VXLX_set_trace_sink(this); }
    ~TraceLines() { VXLX_set_trace_sink(nullptr); }
    void trace(std::uint32_t, const char* format, va_list args) override {
        // Longer lines are cut to 1023 characters; formatting happens before the lock, which
        // covers only the shared list.
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    bool has(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class KeyGeneration : public test::StartedModule {
protected:
    // The order of these two members matters: beside_ needs the folder's path when it is built,
    // and it is destroyed first, so the override ends before the folder is deleted.
    test::TempFolder folder_;
    test::ScopedExecutableFolder beside_{folder_.windows()};

    // The key behind a handle, compared through a block it encrypts.
    static void expect_key(DWORD handle, const Bytes& key) {
        // Encrypts a known 32-byte pattern in place through the handle and expects what the
        // reference gives with the same key and 16 zero bytes. A failed ASSERT leaves only this
        // helper, not the calling test.
        Bytes data = pattern(32, 0);
        ASSERT_EQ(VXALG_crypt(1, handle, 0, nullptr, 32, data.data()), VXALG_OK);
        const std::uint8_t zero[16] = {};
        EXPECT_EQ(data, test::evp_crypt(true, key.data(), zero, pattern(32, 0)));
    }
};

// Both checks come before any mixing, so a refused call must not have altered the caller's bytes.
// 33 is the smallest length that a 32-byte buffer cannot hold.
TEST_F(KeyGeneration, KeyLongerThanTheBufferLeavesItUntouched) {
    Bytes buffer = pattern(32, 1);
    DWORD handle = 5;
    EXPECT_EQ(VXALG_generate_key(0, buffer.data(), 32, 33, &handle), VXALG_E_KEY_TOO_LONG);
    EXPECT_EQ(buffer, pattern(32, 1));
    EXPECT_EQ(VXALG_generate_key(0, nullptr, 32, 32, &handle), VXALG_E_BAD_FLAGS);
    EXPECT_EQ(VXALG_generate_key(0, buffer.data(), 32, 32, nullptr), VXALG_E_BAD_FLAGS);
}

TEST_F(KeyGeneration, BufferHoldsTheNewKeyAndItsHandleUsesIt) {
    const Bytes given = pattern(128, 1);
    Bytes buffer = given;
    DWORD handle = 0;
    ASSERT_EQ(VXALG_generate_key(0, buffer.data(), 128, 32, &handle), VXALG_OK);
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(std::equal(buffer.begin(), buffer.begin() + 32, given.begin()));
    // Without providers or entropy.bin the bytes past the key stay as given.
    EXPECT_TRUE(std::equal(buffer.begin() + 32, buffer.end(), given.begin() + 32));
    expect_key(handle, Bytes(buffer.begin(), buffer.begin() + 32));
    EXPECT_EQ(VXALG_release_key(handle), VXALG_OK);
}

// With a 64-byte buffer, the 40-byte file reaches bytes 32 to 39 of the tail, the 100-byte file
// reaches all of it, and the empty one changes nothing but must still be deleted.
TEST_F(KeyGeneration, EntropyFileIsMixedOverAtMostTheBufferThenGone) {
    struct Case {
        const char* name;
        std::size_t file_bytes;
    };
    const Case cases[] = {{"shorter than the buffer", 40}, {"longer than the buffer", 100},
                          {"empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes entropy = pattern(c.file_bytes, 0x5A);
        folder_.write("entropy.bin", entropy);
        const Bytes given = pattern(64, 2);
        Bytes buffer = given;
        DWORD handle = 0;
        ASSERT_EQ(VXALG_generate_key(0, buffer.data(), 64, 32, &handle), VXALG_OK);
        // Only the tail can be predicted from the input, as the first 32 bytes were replaced by
        // generator output. For byte 32 of the 40-byte case, given 0xA2 and file byte 0xFA make
        // 0x58.
        for (std::size_t i = 32; i < 64; ++i) {
            const std::uint8_t mixed = i < c.file_bytes ? entropy[i] : 0;
            EXPECT_EQ(buffer[i], std::uint8_t(given[i] ^ mixed)) << "byte " << i;
        }
        // The buffer's key already has the file mixed in, so this also proves that the handle was
        // made after that step.
        expect_key(handle, Bytes(buffer.begin(), buffer.begin() + 32));
        EXPECT_FALSE(folder_.exists("entropy.bin"));
        VXALG_release_key(handle);
    }
}

TEST_F(KeyGeneration, EntropyThatCannotBeWipedIsTracedAndTheKeyStillMade) {
    // A read-only file opens for reading but refuses the wipe's writes.
    folder_.write("entropy.bin", pattern(16, 1));
    SetFileAttributesW(folder_.windows("entropy.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    // The sink must be in place before the call, because the failed wipe shows only in the trace
    // and not in the return code.
    TraceLines trace;
    Bytes buffer = pattern(32, 1);
    DWORD handle = 0;
    EXPECT_EQ(VXALG_generate_key(0, buffer.data(), 32, 32, &handle), VXALG_OK);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(trace.has("not wiped"));

    // A folder of that name is neither read nor wiped.
    std::filesystem::remove(folder_.path() / "entropy.bin");
    std::filesystem::create_directory(folder_.path() / "entropy.bin");
    // CreateFileW does not open a directory without backup semantics, so the mixing step returns
    // before it gets to the wipe.
    EXPECT_EQ(VXALG_generate_key(0, buffer.data(), 32, 32, &handle), VXALG_OK);
    EXPECT_TRUE(folder_.exists("entropy.bin"));
}

TEST_F(KeyGeneration, ProviderBytesAreMixedIntoTheWholeBuffer) {
    static constexpr BYTE kProviderByte = 0x3C;
    // Lambdas without captures convert to the table's function pointers; they can still use
    // kProviderByte because it is a static constant.
    static constexpr CryptProviderTable fixed = {
        [](HCRYPTPROV* context, LPCSTR, LPCSTR, DWORD, DWORD) -> BOOL { return *context = 1, TRUE; },
        [](HCRYPTPROV, DWORD length, BYTE* buffer) -> BOOL {
            std::memset(buffer, kProviderByte, length);
            return TRUE;
        },
        [](HCRYPTPROV, DWORD) -> BOOL { return TRUE; }};
    folder_.write("TPMCSPS.LST", "1,Fixed\n");
    test::ScopedCryptProviders providers(fixed);
    const Bytes given = pattern(64, 9);
    Bytes buffer = given;
    DWORD handle = 0;
    ASSERT_EQ(VXALG_generate_key(0, buffer.data(), 64, 32, &handle), VXALG_OK);
    // Provider bytes go in before the generator runs, and it then rewrites the first 32 bytes, so
    // only the tail shows them plainly: byte 32 is 0xA9 ^ 0x3C = 0x95.
    for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(buffer[i], given[i] ^ kProviderByte);
}

}  // namespace
}  // namespace vxalg
