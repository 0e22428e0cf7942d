// Taking over the hook record: each form the hook leaves it in, the layout
// lookup and field reads of a 5.00 record, refused key lengths, and the
// record gone from the patch area once it has been read.

#include "handover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "machine/algdrv_standin.h"
#include "machine/preboot_store.h"
#include "machine/preboot_writer.h"
#include "win32/errors.h"
#include "patch_area.h"
#include "support/driver_fixture.h"
#include "utils.h"

namespace {

// A 5.00 compact record with a 32-byte key of algorithm 7.
std::vector<UCHAR> record_500(UCHAR key_length = 32, bool zero_after_signature = true) {
    // Zero-filled, so the byte after the 16 signature characters at offset 3 is already the
    // terminating zero. The offsets below are those of the 5.0 layout.
    std::vector<UCHAR> r(2400, 0);
    std::memcpy(&r[3], VXHO_SIGNATURE, 16);
    // Breaks the 17-byte comparison used for the image and registry forms, but not the 16-byte one
    // used for low memory.
    if (!zero_after_signature) r[19] = 'X';
    r[2048] = 'v';
    r[2049] = 'x';
    r[2050] = 5;
    r[2051] = 0;
    r[2065] = 7;
    r[2069] = key_length;
    // Gives 128 different bytes, from 0xC0 down in the first place to 0xBF in the last, so a
    // shifted or shortened copy shows up.
    for (int i = 0; i < 128; ++i) r[2070 + i] = static_cast<UCHAR>(0xC0 ^ i);
    r[2198] = 64;
    r[2199] = 0xAB;
    r[2327] = 0x11;
    // Low byte first: 0x22 and 0x01 read as 0x122.
    r[2331] = 0x22;
    r[2332] = 0x01;
    r[2335] = 0x33;
    // Read as the 16-bit word 0x1234.
    r[2056] = 0x34;
    r[2057] = 0x12;
    r[2060] = 0x80;
    return r;
}

void reset_area() {
    // Brings back the area as an unpatched image has it. Each reading wipes the area, so a test
    // that reads again has to start from here.
    auto t = vxdrv_patch_area_template();
    std::memcpy(vxdrv_patch_area, t.data(), t.size());
}

// The record into the payloads of blocks 2 to 9, 384 bytes each.
void place_in_image(const std::vector<UCHAR>& record) {
    // Writes what `vxdrv_compact_patch_area` packs: the first payload lies at 368 + 512 + 128 =
    // 1008. A 2400-byte record takes seven payloads, the last with 96 bytes.
    for (std::size_t q = 0, block = 1; q < record.size(); q += 384, ++block) {
        std::size_t n = std::min<std::size_t>(384, record.size() - q);
        std::memcpy(vxdrv_patch_area + 368 + block * 512 + 128, &record[q], n);
    }
}

class driver_handover_read : public DriverFixture {
public:
    // `kb` counts from the start of the window at 576 KB, so 40 means 616 KB.
    void place_low(std::size_t kb, const std::vector<UCHAR>& record) {
        auto low = kernel().low_memory();
        std::memcpy(low.data() + kb * 1024, record.data(), std::min<std::size_t>(4096, record.size()));
    }
    bool traced(const std::string& text) {
        auto lines = kernel().trace_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

TEST_F(driver_handover_read, forms) {
    // Each case places a record in one form and names the expected result and a trace line that
    // tells which path was taken. The lambdas capture nothing, so a plain function pointer holds
    // them.
    struct Case {
        const char* name;
        void (*place)(driver_handover_read&);
        ULONG found;
        const char* trace;
    } cases[] = {
        {"untouched image", [](driver_handover_read&) {}, 0, "VX: Hook not found in memory"},
        {"image form", [](driver_handover_read&) { place_in_image(record_500()); }, 1,
         "VX: Hook version = 5.0"},
        {"image without zero byte",
         [](driver_handover_read&) { place_in_image(record_500(32, false)); }, 0,
         "VX: Hook not found in memory"},
        {"low memory, higher wins",
         [](driver_handover_read& f) {
             auto low = record_500();
             // A different algorithm in the lower record: finding 7 afterwards proves that the
             // record at 616 KB was taken and not the one at 586 KB.
             low[2065] = 3;
             f.place_low(10, low);
             f.place_low(40, record_500());
         },
         1, "VX: Found hook at 616K"},
        {"low memory without zero byte",
         [](driver_handover_read& f) { f.place_low(0, record_500(32, false)); }, 1,
         "VX: Found hook at 576K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_area();
        auto low = kernel().low_memory();
        // Removes a record left in low memory by an earlier case; 0x55 forms no signature.
        std::fill(low.begin(), low.end(), std::byte{0x55});
        vxdrv_globals.key_algorithm_id = VXDRV_NO_ALGORITHM;
        // A flag still set would make the low-memory search be skipped.
        vxdrv_globals.hook_found = 0;
        c.place(*this);
        // Without a key the default flags apply, so low memory is searched, and the registry form
        // plays no part.
        EXPECT_EQ(vxdrv_read_hook_record(nullptr), c.found);
        EXPECT_TRUE(traced(c.trace));
        // Each record that should win carries algorithm 7; without a record the default set above
        // must remain.
        EXPECT_EQ(vxdrv_globals.key_algorithm_id, c.found ? 7u : VXDRV_NO_ALGORITHM);
    }
}

TEST_F(driver_handover_read, version_500_fields_and_record_forgotten) {
    reset_area();
    place_in_image(record_500());
    ASSERT_EQ(vxdrv_read_hook_record(nullptr), 1u);
    auto& g = vxdrv_globals;
    EXPECT_EQ(g.hook_major, 5);
    EXPECT_EQ(g.hook_minor, 0);
    // The record's length byte has replaced the 128 that is set when the key is copied.
    EXPECT_EQ(g.key_length, 32);
    EXPECT_EQ(g.key[0], 0xC0);
    // All 128 bytes are copied, even though the key length is 32.
    EXPECT_EQ(g.key[127], 0xC0 ^ 127);
    EXPECT_EQ(g.handover_length, 64);
    EXPECT_EQ(g.handover_block[0], 0xAB);
    EXPECT_EQ(g.handover_value1, 0x11u);
    EXPECT_EQ(g.handover_value2, 0x122u);
    EXPECT_EQ(g.handover_byte_value, 0x33u);
    EXPECT_EQ(g.boot_flags_word, 0x1234u);
    EXPECT_EQ(g.boot_flags_byte, 0x80);
    // The table is zeroed before the fields are taken and must stay so for this record.
    EXPECT_TRUE(std::all_of(std::begin(g.old_ept), std::end(g.old_ept), [](UCHAR b) { return b == 0; }));
    EXPECT_TRUE(traced("Algid = 00000007"));
    // The record, key included, is gone and no longer readable.
    EXPECT_TRUE(std::all_of(std::begin(vxdrv_patch_area), std::end(vxdrv_patch_area),
                            [](UCHAR b) { return b == 0; }));
    UCHAR byte = 0;
    // Refused because the found flag is dropped together with the record, not because of the
    // offset.
    EXPECT_EQ(vxdrv_hook_read(0, 1, &byte), 0u);
}

TEST_F(driver_handover_read, key_length_zero_or_above_128_gives_no_key) {
    // One value below and one above the accepted range of 1 to 128.
    for (UCHAR length : {UCHAR{0}, UCHAR{200}}) {
        SCOPED_TRACE(length);
        reset_area();
        place_in_image(record_500(length));
        vxdrv_globals.key_algorithm_id = VXDRV_NO_ALGORITHM;
        // The layout still matched, so the record counts as read; only the key is refused.
        EXPECT_EQ(vxdrv_read_hook_record(nullptr), 1u);
        EXPECT_EQ(vxdrv_globals.key_algorithm_id, VXDRV_NO_ALGORITHM);
        EXPECT_EQ(vxdrv_globals.key_length, 0);
        // The copied key bytes must go as well, not just the length.
        EXPECT_EQ(vxdrv_globals.key[0], 0);
        EXPECT_TRUE(traced("Boot key length"));
    }
}

TEST_F(driver_handover_read, no_matching_layout_keeps_defaults) {
    reset_area();
    auto r = record_500();
    r[2051] = 1;  // 5.01 is no known version
    place_in_image(r);
    // The signature is found but no layout row fits, so the result is 0 and no field is taken.
    EXPECT_EQ(vxdrv_read_hook_record(nullptr), 0u);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, VXDRV_NO_ALGORITHM);
    EXPECT_EQ(vxdrv_globals.hook_major, 0);
}

// ---- the registry form ------------------------------------------------------------

class driver_handover_int13data : public driver_handover_read {
public:
    // The caller closes the handle. Full access is asked for because the tests both read and write
    // values through it.
    HANDLE open_key() {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, service_key);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        return key;
    }
    void set_flags(HANDLE key, ULONG flags) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"HookPatchingFlags");
        ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_DWORD, &flags, sizeof flags), STATUS_SUCCESS);
    }
    // Int13Data records of 378 bytes each, one a slot at byte 0, with the
    // record's bytes from `target` on.
    static void put(std::vector<UCHAR>& value, std::size_t slot, std::size_t at,
                    const std::vector<UCHAR>& record, std::size_t from, ULONG target) {
        // `at` is 0 or 128, the two places in a slot where a record is looked for.
        UCHAR* r = &value[slot * 512 + at];
        std::memset(r, 0x5c, 4);
        // Stops at the end of `record`; the rest of the chunk keeps what `value` already held
        // there.
        for (std::size_t i = 0; i < 378 && from + i < record.size(); ++i) r[4 + i] = record[from + i];
        r[382] = UCHAR(target);
        r[383] = UCHAR(target >> 8);
    }
    static std::vector<UCHAR> value_of(const std::vector<UCHAR>& record) {
        std::vector<UCHAR> value(6144, 0);
        // Cuts the record into chunks of 378 bytes: 2400 bytes need seven slots, and the last one
        // carries 132.
        for (std::size_t slot = 0; slot * 378 < record.size(); ++slot)
            put(value, slot, 0, record, slot * 378, ULONG(slot * 378));
        return value;
    }
    std::vector<UCHAR> read_back(HANDLE key) {
        // Filled with 0xEE so that bytes the read did not deliver stand out.
        std::vector<UCHAR> value(6144, 0xEE);
        ULONG length = 6144;
        EXPECT_EQ(vxdrv_reg_read_binary(key, u"Int13Data", value.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 6144u);
        return value;
    }
    // Simulates one start with the registry as the only source: the patch area is unpatched and
    // low memory holds no signature. An empty `value` leaves Int13Data as it is instead of
    // deleting it.
    ULONG boot(HANDLE key, const std::vector<UCHAR>& value) {
        reset_area();
        std::fill(kernel().low_memory().begin(), kernel().low_memory().end(), std::byte{0x55});
        vxdrv_globals.key_algorithm_id = VXDRV_NO_ALGORITHM;
        vxdrv_globals.hook_found = 0;
        if (!value.empty()) {
            EXPECT_EQ(vxdrv_reg_write_binary(key, u"Int13Data", value.data(), ULONG(value.size())),
                      STATUS_SUCCESS);
        }
        return vxdrv_read_hook_record(key);
    }
};

TEST_F(driver_handover_int13data, records_in_slots) {
    HANDLE key = open_key();
    auto record = record_500();
    auto other = record;
    // Byte 2065 lies in slot 5, which carries bytes 1890 to 2267, so this slot alone decides which
    // algorithm is seen.
    other[2065] = 9;

    // Slot 5 holds the algorithm id; the record at 0 covers the start of the
    // one at 128, whose mark is put back.
    auto both = value_of(record);
    // Written first so that the record at 0 then overlays its beginning.
    put(both, 5, 128, other, 5 * 378, 5 * 378);
    put(both, 5, 0, record, 5 * 378, 5 * 378);
    // These four bytes carry record bytes 2014 to 2017, which the fields checked here do not use.
    // Both places now bear a valid mark, and the result 7 shows that the first one wins.
    std::memset(&both[5 * 512 + 128], 0x5c, 4);
    EXPECT_EQ(boot(key, both), 1u);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, 7u);

    auto only_second = value_of(record);
    // Without its mark the first place is passed over, and the second one, with algorithm 9, is
    // used.
    std::memset(&only_second[5 * 512], 0, 4);
    put(only_second, 5, 128, other, 5 * 378, 5 * 378);
    EXPECT_EQ(boot(key, only_second), 1u);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, 9u);

    auto beyond = value_of(record);
    // 4748 + 378 = 5126, one byte more than the area has. With this chunk refused the signature is
    // missing, so nothing counts as found.
    put(beyond, 0, 0, record, 0, 4748);  // the signature's chunk would pass the area's end
    EXPECT_EQ(boot(key, beyond), 0u);

    auto no_zero = value_of(record_500(32, false));
    EXPECT_EQ(boot(key, no_zero), 0u);

    auto longer = value_of(record);
    // Longer than the 6144-byte buffer: the read reports an overflow, and the part that fits is
    // used.
    longer.resize(7000, 0x5c);
    EXPECT_EQ(boot(key, longer), 1u);

    auto shorter = value_of(record);
    shorter.resize(7 * 512);  // the record's seven slots; the rest reads as zeros
    EXPECT_EQ(boot(key, shorter), 1u);

    ULONG dword = 7;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Int13Data");
    // A value of another type cannot be read as binary data and so yields no record.
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &dword, sizeof dword), STATUS_SUCCESS);
    EXPECT_EQ(boot(key, {}), 0u);
    ZwClose(key);
}

TEST_F(driver_handover_int13data, rewritten_at_every_start) {
    HANDLE key = open_key();
    // Taken before any call of `boot`, to compare with the markers written by later starts.
    auto after_entry = read_back(key);  // the fixture's load already wrote it
    EXPECT_EQ(boot(key, value_of(record_500())), 1u);
    auto markers = read_back(key);
    for (std::size_t block = 0; block < 48; ++block) {
        const UCHAR* b = &markers[block * 128];
        EXPECT_EQ(b[0] & b[1] & b[2] & b[3], 0x5b);
        EXPECT_EQ(b[4] | b[5] << 8, VXHO_GENERATOR[0]);
        // 61 words fill bytes 4 to 125, right up to the target.
        EXPECT_EQ(b[124] | b[125] << 8, VXHO_GENERATOR[60]);
        ULONG target = b[126] | b[127] << 8;
        // Four blocks belong to each slot: block 20 is in slot 5 and gets 1890, while blocks 44 to
        // 47 are in the last slot and get 0xFFFF.
        EXPECT_EQ(target, block / 4 == 11 ? 0xFFFFu : ULONG(block / 4 * 378)) << block;
    }
    // No key byte is left in the value or the patch area.
    auto record = record_500();
    // The 32 bytes that form the actual key in this record.
    auto key_bytes = std::vector<UCHAR>(record.begin() + 2070, record.begin() + 2102);
    EXPECT_EQ(std::search(markers.begin(), markers.end(), key_bytes.begin(), key_bytes.end()),
              markers.end());
    EXPECT_TRUE(std::all_of(std::begin(vxdrv_patch_area), std::end(vxdrv_patch_area),
                            [](UCHAR b) { return b == 0; }));

    // Nothing found: the markers are written all the same.
    EXPECT_EQ(boot(key, {}), 0u);
    EXPECT_EQ(read_back(key), markers);
    EXPECT_EQ(after_entry, markers);

    // Bit 0 changes only what is written back; the record in the value is still taken.
    set_flags(key, 1);
    EXPECT_EQ(boot(key, value_of(record_500())), 1u);
    EXPECT_EQ(read_back(key), std::vector<UCHAR>(6144, 0));
    ZwClose(key);
}

TEST_F(driver_handover_int13data, flag_8_leaves_low_memory_alone) {
    HANDLE key = open_key();
    // Bit 3 alone, so the registry form still runs.
    set_flags(key, 8);
    boot(key, {});
    // Placed after `boot`, which overwrites low memory. Without the flag the search would find
    // this record at 596 KB.
    place_low(20, record_500());
    // The driver start in the fixture ran before the flag was set, so only lines traced from here
    // on are checked.
    std::size_t before = kernel().trace_lines().size();
    EXPECT_EQ(vxdrv_read_hook_record(key), 0u);
    auto lines = kernel().trace_lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("Memory map:"), std::string::npos);
        EXPECT_EQ(lines[i].find("Looking for hook"), std::string::npos);
    }
    ZwClose(key);
}

}  // namespace

namespace {

// Works on the globals and a local state only, so it needs no driver fixture.
TEST(driver_handover, old_ept_applies_only_to_version_4) {
    auto& g = vxdrv_globals;
    RtlZeroMemory(g.old_ept, sizeof g.old_ept);
    // Writes one 9-byte entry: key number and disk in the first byte, then both sector numbers
    // with the low byte first.
    auto entry = [&](int i, UCHAR key_disk, ULONG first, ULONG end) {
        UCHAR* e = g.old_ept + i * 9;
        e[0] = key_disk;
        for (int b = 0; b < 4; ++b) {
            e[1 + b] = UCHAR(first >> 8 * b);
            e[5 + b] = UCHAR(end >> 8 * b);
        }
    };
    entry(0, 0x11, 100, 200);   // key 1, disk 1
    entry(1, 0x02, 300, 400);   // key 0: unused
    entry(2, 0x12, 500, 600);   // disk 2
    entry(3, 0x21, 900, 900);   // end not past first
    entry(4, 0x21, 1000, 999);  // end before first
    // Placed well after a gap of zeroed entries, so the walk must not stop at an unused one. Its
    // values near the 32-bit limit check that the count, 0xFF, does not wrap.
    entry(12, 0x31, 0xFFFFFF00, 0xFFFFFFFF);

    VXDRV_disk_state state;
    // A count the function would not produce here, so an untouched state can be recognised.
    state.count = 5;
    g.hook_major = 5;
    EXPECT_EQ(vxdrv_apply_old_ept(1, &state), 0u);
    EXPECT_EQ(state.count, 5u);

    g.hook_major = 4;
    ASSERT_EQ(vxdrv_apply_old_ept(1, &state), 1u);
    // Entries 0 and 12 remain for disk 1; entries 3 and 4 are dropped because they do not end past
    // their start.
    ASSERT_EQ(state.count, 2u);
    EXPECT_EQ(state.runs[0].first, 100u);
    EXPECT_EQ(state.runs[0].count, 100u);
    EXPECT_EQ(state.runs[1].first, 0xFFFFFF00u);
    EXPECT_EQ(state.runs[1].count, 0xFFu);
    EXPECT_EQ(state.runs[2].count, 0u);

    // The state still holds the runs of disk 1; a count of 1 shows that they are replaced and not
    // added to.
    ASSERT_EQ(vxdrv_apply_old_ept(2, &state), 1u);
    ASSERT_EQ(state.count, 1u);
    EXPECT_EQ(state.runs[0].first, 500u);
    // The unused entries are all zero and so name disk 0, but their key number 0 rules them out.
    // The answer is still 1, with an empty list.
    EXPECT_EQ(vxdrv_apply_old_ept(0, &state), 1u);  // key number 0 matches no disk
    EXPECT_EQ(state.count, 0u);
}

}  // namespace

namespace {

// The stand-in writes into what the driver's start left in Int13Data; the
// next reading of the hook record takes it.
TEST_F(driver_handover_int13data, stand_in_record_read_on_the_next_start) {
    HANDLE key = open_key();
    // Starts from the markers the driver wrote, as the writer works on an existing value.
    auto value = read_back(key);
    machine::preboot::HookValues values;
    values.algorithm_id = 7;
    values.key.assign(32, 0xC0);
    values.key_length = 32;
    values.value2 = 0x122;
    auto record = machine::preboot::build_record(values);
    ASSERT_TRUE(machine::preboot::write_int13data_form(value, record));
    ASSERT_EQ(vxdrv_reg_write_binary(key, u"Int13Data", value.data(), ULONG(value.size())),
              STATUS_SUCCESS);
    // Put back to the default, so that the algorithm has to come from the new reading.
    vxdrv_globals.key_algorithm_id = VXDRV_NO_ALGORITHM;
    ASSERT_EQ(vxdrv_read_hook_record(key), 1u);
    EXPECT_TRUE(traced("VX: Hook version = 5.0"));
    EXPECT_TRUE(traced("Algid = 00000007"));
    EXPECT_EQ(vxdrv_globals.key_length, 32);
    EXPECT_EQ(vxdrv_globals.handover_value2, 0x122u);

    // The image form through the same writer.
    reset_area();
    vxdrv_globals.hook_found = 0;
    // Needs the unpatched area restored just before, as the earlier reading left it all zeros.
    ASSERT_TRUE(machine::preboot::write_image_form(
        std::span<std::byte>(reinterpret_cast<std::byte*>(vxdrv_patch_area), VXHO_PATCH_AREA_SIZE),
        record));
    // No key is passed, so the record can only have come from the image and not from Int13Data.
    EXPECT_EQ(vxdrv_read_hook_record(nullptr), 1u);
    EXPECT_EQ(vxdrv_globals.key_algorithm_id, 7u);
    ZwClose(key);
}

}  // namespace

namespace {

// A whole boot: the stand-in writes into the machine's registry what the
// first start left there, and the next boot's entry takes it; another boot
// has the record patched into the loaded image instead.
TEST_F(driver_handover_int13data, next_boot_takes_the_stand_in_record) {
    machine::preboot::HookValues values;
    values.algorithm_id = 7;
    values.key.assign(32, 0xC0);
    values.key_length = 32;
    auto record = machine::preboot::build_record(values);
    DWORD error = 0;
    auto store = win32::machine_registry(error);
    ASSERT_TRUE(store);
    // Written through the machine's registry rather than the driver's helpers, so the record has
    // to last across the reboot below.
    ASSERT_EQ(machine::preboot::write_int13data_record(*store, record), ERROR_SUCCESS);

    reboot();
    // Installed again after each reboot and before the driver is loaded.
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", cipher()), STATUS_SUCCESS);
    ASSERT_EQ(load_driver(vxdrv_driver_image(), service_key), STATUS_SUCCESS);
    EXPECT_TRUE(traced("VX: Hook version = 5.0"));
    EXPECT_TRUE(traced("Algid = 00000007"));
    EXPECT_TRUE(std::all_of(std::begin(vxdrv_patch_area), std::end(vxdrv_patch_area),
                            [](UCHAR b) { return b == 0; }));

    reboot();
    ASSERT_EQ(machine::install_alg_driver(kernel(), u"00", cipher()), STATUS_SUCCESS);
    // The hook patches the image's own area while it is being loaded, so the record is in place
    // before the driver's entry looks for it.
    kernel().add_driver_image_hook([&](std::u16string_view, std::span<const nt::ImageRegion> regions) {
        const nt::ImageRegion* area = nt::find_region(regions, VXDRV_PATCH_AREA_REGION);
        ASSERT_NE(area, nullptr);
        EXPECT_TRUE(machine::preboot::write_image_form(area->data, record));
    });
    ASSERT_EQ(load_driver(vxdrv_driver_image(), service_key), STATUS_SUCCESS);
    EXPECT_TRUE(traced("VX: Hook version = 5.0"));
    // A record found in the image sets the found flag, and the low-memory search is then skipped.
    EXPECT_FALSE(traced("Looking for hook"));  // found in the image first
}

}  // namespace
