// The boot record rules: which installed versions are supported, how the
// version and chain are read from a signed sector, and what commit builds.

#include "disk/boot_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Sector = std::array<std::uint8_t, 512>;

// The step of 3 is odd, so no value repeats within 256 bytes. Two sectors with different seeds
// differ at every index, which lets a test tell which source a byte came from.
Sector filled(std::uint8_t seed) {
    Sector s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(seed + i * 3);
    return s;
}

TEST(BootRecord, SupportedVersionsAreFiveZeroToFiveTwo) {
    struct Case {
        DWORD version;
        bool supported;
    };
    // The rows sit on both sides of each limit: minor 2 against 3, and major 5 against 4 and 6.
    // 0x0502FFFF shows that the low word does not matter.
    const Case cases[] = {
        {0x05000000, true},  {0x05010000, true},  {0x05020000, true},  {0x0502FFFF, true},
        {0x05030000, false}, {0x05FF0000, false}, {0x04000000, false}, {0x04020000, false},
        {0x06000000, false}, {0x00000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(VXLX_is_supported_boot_version(c.version), c.supported);
    }
}

TEST(BootRecord, VersionAndChainAreReadOnlyBehindTheSignature) {
    Sector sector = filled(1);
    EXPECT_FALSE(VXLX_has_boot_signature(sector));
    EXPECT_EQ(VXLX_boot_record_version(sector), 0u);
    EXPECT_EQ(VXLX_boot_record_chain(sector), 0u);
    // The explicit NUL is the tenth character, so the copy covers the whole signature field, bytes
    // 3 to 12.
    std::memcpy(sector.data() + 3, "Vaultrix \0", 10);
    sector[13] = 5;
    sector[14] = 1;
    const std::uint64_t chain = 0x0000000123456789ULL;
    std::memcpy(sector.data() + 20, &chain, 8);
    EXPECT_TRUE(VXLX_has_boot_signature(sector));
    EXPECT_EQ(VXLX_boot_record_version(sector), 0x05010000u);
    EXPECT_EQ(VXLX_boot_record_chain(sector), chain);
    // Byte 12 is the last of the signature field, so this changes only the terminator.
    sector[12] = ' ';  // no terminator: not ours
    EXPECT_FALSE(VXLX_has_boot_signature(sector));
}

TEST(BootRecord, BuiltRecordKeepsTheTemplateAndTheReplacedTable) {
    const Sector boot_template = filled(0x10);
    const Sector current = filled(0x80);
    const Sector record = VXLX_build_boot_record(boot_template, current, 0x1122334455ULL, 77);
    for (std::size_t i = 0; i < 512; ++i) {
        SCOPED_TRACE(i);
        // Signature and version (3 to 15) and the two 64-bit fields (20 to 35) are filled in by
        // the builder and checked after the loop. Bytes 16 to 19 between them are still compared
        // with the template.
        if (i >= 3 && i < 16) continue;
        if (i >= 20 && i < 36) continue;
        const bool kept = i >= 440 && i < 510;
        EXPECT_EQ(record[i], kept ? current[i] : boot_template[i]);
    }
    // Thirteen bytes take in the ten of the signature and then major 5, minor 2 and build 0.
    EXPECT_EQ(0, std::memcmp(record.data() + 3, "Vaultrix \0\x05\x02\x00", 13));
    std::uint64_t chain = 0, info = 0;
    std::memcpy(&chain, record.data() + 20, 8);
    std::memcpy(&info, record.data() + 28, 8);
    EXPECT_EQ(chain, 0x1122334455ULL);
    EXPECT_EQ(info, 77u);
}

}  // namespace
