// The key map: the built-in United States layout alone, a loaded map file
// over it (its tables, dead keys and plain-only flag), the files it refuses,
// and how a loaded scan-code table narrows the built-in fallback.

#include "manager/key_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/key_map_tables.h"
#include "support/file_bytes.h"
#include "support/key_map_file.h"
#include "support/temp_machine.h"

namespace {

// Checks VXLX_key_map from outside: a test loads a map, usually from bytes that KeyMapFile builds
// and the fixture writes to disk, and then asks which characters or passwords can be typed. The
// file's tables a, b, c and d hold scan codes and the plain, Shift and AltGr characters, like the
// built-in ones. Many probe characters can come from one source only, so the answer shows whether
// that source was read. Several tests load repeatedly into the same map and so also rely on each
// load replacing the last.
constexpr std::uint32_t kAcuteBit = 0x4;

class KeyMap : public ::testing::Test {
protected:
    TempMachine machine_;

    // Writes `bytes` as a map file and loads it into `map_`.
    DWORD load(const std::string& bytes) {
        write_file(machine_.path("map.kbd"), bytes);
        return map_.load_key_map(machine_.wide("map.kbd").c_str());
    }

    // googletest builds a new fixture for each test, so the map starts unloaded there, but all
    // loads within a test go to this one object.
    VXLX_key_map map_;
};

TEST_F(KeyMap, TheBuiltInLayoutAlone) {
    EXPECT_EQ(map_.can_type_password(u"a"), 0u) << "nothing is loaded yet";
    // A null file name asks for the built-in layout alone.
    ASSERT_EQ(map_.load_key_map(nullptr), 1u);
    struct Case { const char* name; std::u16string password; DWORD typeable; };
    // One character that cannot be typed fails the whole password, as the sharp s does between
    // typeable letters. Surrogates are tried alone and as a pair.
    const Case cases[] = {
        {"letters, digits and shifted digits", u"Passw0rd!@#$", 1},
        {"every shifted punctuation key", u"~_+{}|:\"<>?", 1},
        {"control keys", u"\t\r\b\x1B ", 1},
        {"euro sign with AltGr", u"\u20AC", 1},
        {"empty", u"", 1},
        {"sharp s", u"stra\u00DFe", 0},
        {"e with acute: no dead keys without a map", u"\u00E9", 0},
        {"lone high surrogate", u"a\xD800", 0},
        {"lone low surrogate", u"\xDC00z", 0},
        {"a pair no key types", u"\xD83D\xDE00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_.can_type_password(c.password.c_str()), c.typeable);
    }
    // Character 0 is refused, whereas the empty password above counts as typeable.
    EXPECT_EQ(map_.can_type_char(0), 0u);
    EXPECT_EQ(map_.can_type_password(nullptr), 0u);
}

TEST_F(KeyMap, DeadKeysOfTheLoadedFlags) {
    struct Case { const char* name; std::uint32_t flags; char16_t character; DWORD typeable; };
    // The flags follow kDeadKeys: 0x10 is the circumflex, and 'g' after it gives U+011D. 0x7FFFFC
    // sets all 21 bits, so U+021B is found only if the search gets as far as the low quotation
    // mark, the 16th dead key.
    const Case cases[] = {
        {"acute gives e with acute", kAcuteBit, u'\u00E9', 1},
        {"acute does not give e with grave", kAcuteBit, u'\u00E8', 0},
        {"acute types the accent itself", kAcuteBit, u'\u00B4', 1},
        {"circumflex gives g with circumflex", 0x10, u'\u011D', 1},
        {"caron gives c with caron", 0x80, u'\u010D', 1},
        {"apostrophe gives c with cedilla", 0x100, u'\u00E7', 1},
        {"degree sign gives a with ring", 0x4000, u'\u00E5', 1},
        {"tonos gives alpha with tonos", 0x8000, u'\u03AC', 1},
        {"quotation mark gives a with diaeresis", 0x80000, u'\u00E4', 1},
        {"dialytika tonos", 0x40000, u'\u0390', 1},
        {"Polish tilde gives a with ogonek", 0x100000, u'\u0105', 1},
        {"Polish tilde gives c with acute", 0x100000, u'\u0107', 1},
        {"macron", 0x400000, u'\u0101', 1},
        {"every dead key, Romanian comma below", 0x7FFFFC, u'\u021B', 1},
        {"every dead key, still no sharp s", 0x7FFFFC, u'\u00DF', 0},
        {"plain-only flag names no dead key", VXLX_KEY_MAP_PLAIN_ONLY, u'\u00E9', 0},
        {"no flags", 0, u'\u00E9', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMapFile file;
        file.flags = c.flags;
        ASSERT_EQ(load(file.bytes()), 1u);
        EXPECT_EQ(map_.can_type_char(c.character), c.typeable);
    }
}

TEST_F(KeyMap, ThePlainOnlyFlagHidesOnlyTheLoadedShiftAndAltGrTables) {
    KeyMapFile file;
    // None of the three characters is in a built-in layout table, so a 1 for them must come from
    // the loaded B, C or D.
    file.b = {{0x4F, u'\u00F8'}};
    file.c = {{0x4F, u'\u00D8'}};
    file.d = {{0x51, u'\u0142'}};
    // With the flag off first, the second load has to hide tables that counted a moment before.
    for (const bool plain_only : {false, true}) {
        SCOPED_TRACE(plain_only);
        file.flags = plain_only ? VXLX_KEY_MAP_PLAIN_ONLY : 0;
        ASSERT_EQ(load(file.bytes()), 1u);
        EXPECT_EQ(map_.can_type_char(u'\u00F8'), 1u);
        EXPECT_EQ(map_.can_type_char(u'\u00D8'), plain_only ? 0u : 1u);
        EXPECT_EQ(map_.can_type_char(u'\u0142'), plain_only ? 0u : 1u);
        // The built-in Shift and AltGr tables still count.
        EXPECT_EQ(map_.can_type_password(u"Q\u20AC"), 1u);
    }
}

TEST_F(KeyMap, RefusedAndAcceptedFiles) {
    KeyMapFile good;
    // U+00E9 can come only from this flag, U+0101 only from table B and U+0103 only from table D,
    // so the checks in the loop cover three separate parts of the file.
    good.flags = kAcuteBit;
    good.b = {{0x41, u'\u0101'}, {0x42, u'\u0102'}};
    good.d = {{0x43, u'\u0103'}};
    const std::string bytes = good.bytes();
    // Edits a copy, so each such case departs from the good file in one respect.
    const auto with = [&](auto edit) {
        KeyMapFile file = good;
        edit(file);
        return file.bytes();
    };
    struct Case { const char* name; std::string bytes; DWORD loaded; };
    // Accepted files come first, so the first refusal finds a map loaded and has to clear it. An
    // entry takes 4 bytes, hence the cut by 4. The 126 header bytes alone still promise the three
    // entries of B and D.
    const Case cases[] = {
        {"as written", bytes, 1},
        {"version 2, low byte ignored", with([](KeyMapFile& f) { f.version = 0x02FF; }), 1},
        {"trailing bytes", bytes + std::string(7, '\xEE'), 1},
        {"another magic", with([](KeyMapFile& f) { f.magic = "VaultrixKeyMap2"; }), 0},
        {"version high byte 0", with([](KeyMapFile& f) { f.version = 0x0001; }), 0},
        {"version 0x0305", with([](KeyMapFile& f) { f.version = 0x0305; }), 0},
        {"one entry short", bytes.substr(0, bytes.size() - 4), 0},
        {"one byte short", bytes.substr(0, bytes.size() - 1), 0},
        {"counts past the end", with([](KeyMapFile& f) { f.counts[2] = 65535; }), 0},
        {"header only", bytes.substr(0, 126), 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(c.bytes), c.loaded);
        // A refused file leaves nothing loaded, built-in set included.
        EXPECT_EQ(map_.can_type_char(u'a'), c.loaded);
        EXPECT_EQ(map_.can_type_char(u'\u0101'), c.loaded);
        EXPECT_EQ(map_.can_type_char(u'\u0103'), c.loaded);
        EXPECT_EQ(map_.can_type_char(u'\u00E9'), c.loaded);
    }
    EXPECT_EQ(map_.load_key_map(machine_.wide("missing.kbd").c_str()), 0u);
    EXPECT_EQ(map_.load_key_map(machine_.wide().c_str()), 0u) << "a folder";
}

TEST_F(KeyMap, AHeaderCutShortReadsAsZeros) {
    KeyMapFile file;
    file.flags = kAcuteBit;
    // One entry, so that the count's low byte, at offset 54, is 1. The cut to 55 bytes at the end
    // keeps just that byte.
    file.a = {{0x10, 0x51}};
    // Cut after the flags: the counts read as 0.
    ASSERT_EQ(load(file.bytes().substr(0, 54)), 1u);
    EXPECT_EQ(map_.can_type_char(u'\u00E9'), 1u);
    EXPECT_EQ(map_.can_type_char(u'q'), 1u) << "no loaded table A, nothing pruned";
    // Cut before the flags: nothing but the built-in layout.
    ASSERT_EQ(load(file.bytes().substr(0, 40)), 1u);
    // With 40 bytes the flags read as 0 as well, so the character that 54 bytes still gave is
    // gone.
    EXPECT_EQ(map_.can_type_char(u'\u00E9'), 0u);
    EXPECT_EQ(map_.can_type_char(u'q'), 1u);
    // Cut inside table A's count: one entry promised, none there.
    EXPECT_EQ(load(file.bytes().substr(0, 55)), 0u);
}

TEST_F(KeyMap, LargeTablesAreReadWhole) {
    // Table D far larger than table B, every count at its largest: the last
    // entry of each table counts.
    KeyMapFile file;
    // At 4 bytes an entry, each table takes 262140 bytes. The filler pair supplies none of the
    // probed characters.
    for (auto* table : {&file.a, &file.b, &file.c, &file.d})
        table->assign(65535, VXLX_key_entry{0xFF, 0xFF});
    file.b.back() = {0x41, u'\u0430'};
    file.c.back() = {0x41, u'\u0410'};
    file.d.back() = {0x41, u'\u04D8'};
    // The first entry of D shows that the table is read from its right start, after three full
    // tables.
    file.d.front() = {0x42, u'\u04D9'};
    ASSERT_EQ(load(file.bytes()), 1u);
    EXPECT_EQ(map_.can_type_password(u"\u0430\u0410\u04D8\u04D9"), 1u);
}

TEST_F(KeyMap, ALoadedScanTableNarrowsTheBuiltInLayout) {
    const auto us = vxlx::key_map::built_in_scan_codes();
    struct Case {
        const char* name;
        std::vector<VXLX_key_entry> a;
        std::u16string password;
        DWORD typeable;
    };
    // A built-in character stays if the loaded table A has its virtual key at a scan code where
    // the US table has it. 'q' needs 0x51 at 0x10, so {0x10, 0x41} drops it, while 'a' comes from
    // the loaded table B. For Enter one of its two scan codes is enough.
    const Case cases[] = {
        // The loaded B has 'a' but not 'q'; its A puts VK 'A' where US has 'Q'.
        {"q moved away", {{0x10, 0x41}}, u"q", 0},
        {"the loaded table's own characters", {{0x10, 0x41}}, u"a", 1},
        {"US scan table keeps q", {us.begin(), us.end()}, u"q", 1},
        {"US scan table keeps Q and the euro sign", {us.begin(), us.end()}, u"Q\u20AC", 1},
        {"E where US has it keeps the euro sign", {{0x12, 0x45}}, u"\u20AC", 1},
        {"D where US has E drops the euro sign", {{0x12, 0x44}}, u"\u20AC", 0},
        {"either Enter scan code keeps Enter", {{0x9C, 0x0D}}, u"\r", 1},
        {"a scan code equal to a virtual key is no match", {{0x51, 0x10}}, u"q", 0},
        {"no loaded scan table prunes nothing", {}, u"q!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMapFile file;
        file.a = c.a;
        file.b = {{0x41, u'a'}};
        ASSERT_EQ(load(file.bytes()), 1u);
        EXPECT_EQ(map_.can_type_password(c.password.c_str()), c.typeable);
    }
}

}  // namespace
