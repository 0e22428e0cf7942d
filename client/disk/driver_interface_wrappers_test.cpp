// Every single-request wrapper of the driver interface against the scripted
// device: the command, the length sent, every parameter byte at its offset
// (all other bytes zero), and the results taken from a canned reply.

#include "disk/driver_interface_fake.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Reply = ScriptedDriverDevice::Reply;

// One call with all that is expected of it. The reply is what the driver answers, call checks the
// results, and command, length and params describe the bytes that must have been sent. A parameter
// expected to be zero can be left out of params, since unlisted bytes are compared with zero.
struct WrapperCase {
    const char* name;
    Reply reply;
    std::function<void(VXLX_driver_interface&)> call;  // calls and checks results
    std::uint32_t command;
    std::size_t length;
    std::vector<TestField> params;
};

// Each member gets a different value, so two fields swapped in the layout cannot go unnoticed.
VXDRV_disk_info sample_info() {
    VXDRV_disk_info info;
    for (std::size_t i = 0; i < info.leading.size(); ++i) info.leading[i] = std::uint8_t(0xA0 + i);
    info.alg_id = 0x0440000D;
    info.db_id = 7;
    info.machine_id = 9;
    // Needs more than 32 bits, so a field cut to a DWORD would show up as 0x23456789.
    info.vxfs_map_sector = 0x123456789;
    info.vxfs_map_count = 3;
    info.key_check = 0xCAFEF00DBAADBEEF;
    return info;
}

// The same record, by hand.
TestBytes sample_info_image() {
    TestBytes image(68, 0);
    // Offsets are written out instead of taken from the struct, so a change in its packing makes
    // the comparison fail. The count at 36 is two bytes wide, which puts the key check at 38, and
    // bytes 46 to 67 stay zero.
    place(image, {{0, counting(16, 0xA0)}, {16, u32(0x0440000D)}, {20, u32(7)}, {24, u32(9)},
                  {28, u64(0x123456789)}, {36, u16(3)}, {38, u64(0xCAFEF00DBAADBEEF)}});
    return image;
}

// Consecutive values as 8-byte elements: u64_list(10, 2) is 10 and 11 in 16 bytes. A lost or
// shifted element changes the bytes.
TestBytes u64_list(std::uint64_t first, std::size_t count) {
    TestBytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const TestBytes one = u64(first + i);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<WrapperCase> disk_cases() {
    return {
        {"get_disks", {0, {{76, u32(3)}, {80, u32(4)}, {84, u32(7)}, {88, u32(9)}}},
         [](VXLX_driver_interface& d) {
             // The count is at 76 and the disk numbers follow from 80, so n[2] comes from offset
             // 88.
             std::array<DWORD, 128> n{};
             EXPECT_EQ(d.get_disks(n), 3u);
             EXPECT_EQ(n[0], 4u);
             EXPECT_EQ(n[2], 9u);
         },
         0x01, 592, {}},
        {"get_disks clamps a count above 128", {0, {{76, u32(200)}, {588, u32(77)}}},
         [](VXLX_driver_interface& d) {
             // The reply claims 200 disks but has room for 128, the last at 80 + 4 * 127 = 588.
             // The caller's larger buffer shows that the limit is the reply's own size: element
             // 128 must keep its fill value.
             std::vector<DWORD> n(200, 0xAAAAAAAA);
             EXPECT_EQ(d.get_disks(n), 128u);
             EXPECT_EQ(n[127], 77u);
             EXPECT_EQ(n[128], 0xAAAAAAAAu);
         },
         0x01, 592, {}},
        {"has_disk_info", {0, {}},
         [](VXLX_driver_interface& d) { EXPECT_TRUE(d.has_disk_info(2)); }, 0x03, 152,
         {{76, u32(2)}}},
        {"has_disk_info on a disk without", {0xE002000A, {}},
         [](VXLX_driver_interface& d) { EXPECT_FALSE(d.has_disk_info(2)); }, 0x03, 152,
         {{76, u32(2)}}},
        {"create_disk_info", {},
         [](VXLX_driver_interface& d) {
             // The lists have different lengths and values, so a mix-up of the two would show.
             // Each has a count followed by room for 64 sectors: 84 + 64 * 8 = 596 is where the
             // second count starts, and 600 + 512 = 1112 is where the fields after the lists
             // begin.
             const std::uint64_t info[] = {10, 11};
             const std::uint64_t pf[] = {20, 21, 22};
             d.create_disk_info(1, info, pf, 1, sample_info());
         },
         0x02, 1184,
         {{76, u32(1)}, {80, u32(2)}, {84, u64_list(10, 2)}, {596, u32(3)},
          {600, u64_list(20, 3)}, {1112, u32(1)}, {1116, sample_info_image()}}},
        {"create_disk_info cuts a list at 64", {},
         [](VXLX_driver_interface& d) {
             // Of the 70 sectors, 1000 to 1063 are sent and the count says 64. A 65th would land
             // on offset 596, where the count of the second list lies.
             std::vector<std::uint64_t> info(70);
             for (std::size_t i = 0; i < info.size(); ++i) info[i] = 1000 + i;
             const std::uint64_t pf[] = {5};
             d.create_disk_info(0, info, pf, 0, VXDRV_disk_info{});
         },
         0x02, 1184,
         {{80, u32(64)}, {84, u64_list(1000, 64)}, {596, u32(1)}, {600, u64(5)}}},
        {"get_disk_info", {0, {{80, u32(7680)}, {84, sample_info_image()}}},
         [](VXLX_driver_interface& d) {
             // The return value is the DWORD at 80, and the record follows at 84. The check covers
             // the first member, one in the middle and the last, so a shift inside the record
             // would be seen.
             VXDRV_disk_info info;
             EXPECT_EQ(d.get_disk_info(3, info), 7680u);
             EXPECT_EQ(info.leading, sample_info().leading);
             EXPECT_EQ(info.vxfs_map_sector, 0x123456789u);
             EXPECT_EQ(info.key_check, 0xCAFEF00DBAADBEEFu);
         },
         0x03, 152, {{76, u32(3)}}},
        {"set_disk_info", {},
         [](VXLX_driver_interface& d) { d.set_disk_info(1, sample_info()); }, 0x04, 148,
         {{76, u32(1)}, {80, sample_info_image()}}},
        {"get_info_sectors clamps a count above 64",
         {0, {{80, u32(2)}, {84, u64_list(100, 2)}, {596, u32(65)}, {600, u64_list(200, 64)}}},
         [](VXLX_driver_interface& d) {
             // Only the second count, 65, is too large, so the two limits are seen to work
             // separately. The first stays 2, the second becomes 64, and its last element is 200 +
             // 63 = 263.
             std::array<std::uint64_t, 64> info{}, pf{};
             DWORD info_count = 0, pf_count = 0;
             d.get_info_sectors(0, info_count, info, pf_count, pf);
             EXPECT_EQ(info_count, 2u);
             EXPECT_EQ(info[1], 101u);
             EXPECT_EQ(pf_count, 64u);
             EXPECT_EQ(pf[63], 263u);
         },
         0x05, 1112, {}},
        {"get_disk_state",
         {0, {{80, u32(2)}, {84, u64(0x100)}, {92, u32(50)}, {96, u64(0x900)}, {104, u32(60)}}},
         [](VXLX_driver_interface& d) {
             // Runs are packed to 12 bytes, a 64-bit sector and a 32-bit count, so the second
             // starts at 96. Thirty of them fill the reply: 84 + 30 * 12 = 444.
             VXDRV_disk_state state;
             d.get_disk_state(1, state);
             EXPECT_EQ(state.count, 2u);
             EXPECT_EQ(state.runs[1].first, 0x900u);
             EXPECT_EQ(state.runs[1].count, 60u);
         },
         0x06, 444, {{76, u32(1)}}},
        {"get_disk_state clamps a count above 30", {0, {{80, u32(31)}}},
         [](VXLX_driver_interface& d) {
             // A count of 31 would lead a caller looping over the runs past the 30 that the reply
             // can hold.
             VXDRV_disk_state state;
             d.get_disk_state(1, state);
             EXPECT_EQ(state.count, 30u);
         },
         0x06, 444, {{76, u32(1)}}},
        {"get_algorithms clamps a count above 256",
         {0, {{76, u32(300)}, {80, u32(0x0440000D)}, {80 + 4 * 255, u32(9)}}},
         [](VXLX_driver_interface& d) {
             // Entry 255 at offset 1100 is the last that fits in 1104 bytes. The reported 300 is
             // cut to 256, and element 256 must keep its fill value.
             std::vector<DWORD> ids(300, 0xAAAAAAAA);
             EXPECT_EQ(d.get_algorithms(ids), 256u);
             EXPECT_EQ(ids[0], 0x0440000Du);
             EXPECT_EQ(ids[255], 9u);
             EXPECT_EQ(ids[256], 0xAAAAAAAAu);
         },
         0x09, 1104, {}},
        {"set_reserved_regions", {},
         [](VXLX_driver_interface& d) {
             // The request grows with the list: 100 + 2 * 12 = 124 bytes. With no runs it is still
             // 112 bytes, the room of one run, as the next case shows. The second sector number
             // has its only set bit above the low 32, so a truncated one would be sent as 0.
             const VXDRV_sector_run runs[] = {{0x100, 8}, {0x100000000, 16}};
             d.set_reserved_regions(1, runs);
         },
         0x0E, 124,
         {{76, u32(1)}, {96, u32(2)}, {100, u64(0x100)}, {108, u32(8)},
          {112, u64(0x100000000)}, {120, u32(16)}}},
        {"set_reserved_regions with none", {},
         [](VXLX_driver_interface& d) { d.set_reserved_regions(1, {}); }, 0x0E, 112,
         {{76, u32(1)}}},
        {"get_power_fail, u64 at 81",
         {0, {{80, u8(1)}, {81, u64(0x123456789A)}, {89, u32(960)}}},
         [](VXLX_driver_interface& d) {
             // The state is a single byte at 80, which puts the 64-bit sector at the odd offset 81
             // and the count at 89. An aligned layout would read both from the wrong place.
             std::uint64_t first = 0;
             DWORD count = 0;
             EXPECT_EQ(d.get_power_fail(2, &first, &count), 1);
             EXPECT_EQ(first, 0x123456789Au);
             EXPECT_EQ(count, 960u);
             // Both out pointers may be null when only the state is wanted. This second request is
             // not compared, because run looks at the first one after the version check.
             EXPECT_EQ(d.get_power_fail(2, nullptr, nullptr), 0);  // no reply scripted
         },
         0x16, 109, {{76, u32(2)}}},
        {"clear_power_fail", {},
         [](VXLX_driver_interface& d) { d.clear_power_fail(2); }, 0x17, 96, {{76, u32(2)}}},
        {"clear_disk_info", {},
         [](VXLX_driver_interface& d) { d.clear_disk_info(2); }, 0x1E, 96, {{76, u32(2)}}},
    };
}

std::vector<WrapperCase> sector_cases() {
    return {
        {"set_key", {},
         [](VXLX_driver_interface& d) {
             // The length goes to 80 and the key to 84. The case after this one passes an empty
             // key with the same algorithm and expects all parameters to be zero, so the algorithm
             // id must be dropped as well.
             const TestBytes key = counting(32, 1);
             d.set_key(0x0440000D, key);
         },
         0x0A, 244, {{76, u32(0x0440000D)}, {80, u32(32)}, {84, counting(32, 1)}}},
        {"set_key with no key clears it under id 0", {},
         [](VXLX_driver_interface& d) { d.set_key(0x0440000D, {}); }, 0x0A, 244, {}},
        {"get_key",
         {0, {{76, u32(0x0440000D)}, {80, u64(0x1122334455667788)}, {88, u32(32)},
              {92, counting(32, 0x40)}}},
         [](VXLX_driver_interface& d) {
             // The buffer is larger than the key so that byte 32, the first one after it, can show
             // that only the reported length was copied.
             std::array<std::uint8_t, 128> key{};
             DWORD algorithm = 0;
             std::uint64_t check = 0;
             EXPECT_EQ(d.get_key(key, &algorithm, &check), 32u);
             EXPECT_EQ(TestBytes(key.begin(), key.begin() + 32), counting(32, 0x40));
             EXPECT_EQ(key[32], 0);
             EXPECT_EQ(algorithm, 0x0440000Du);
             EXPECT_EQ(check, 0x1122334455667788u);
         },
         0x0B, 252, {}},
        {"get_key copies no more than the caller holds", {0, {{88, u32(32)}, {92, counting(32, 1)}}},
         [](VXLX_driver_interface& d) {
             // The return value is the key's full length of 32 even though only 16 bytes fit, so a
             // caller can tell that its copy is incomplete. The four bytes behind the span are
             // there to catch an overrun.
             std::array<std::uint8_t, 20> key{};
             EXPECT_EQ(d.get_key(std::span(key).first(16), nullptr, nullptr), 32u);
             EXPECT_EQ(key[15], 16);
             EXPECT_EQ(key[16], 0);
         },
         0x0B, 252, {}},
        {"sector_io read", {0, {{92, counting(512, 3)}}},
         [](VXLX_driver_interface& d) {
             // The disk is the first argument but is sent at 80, after the direction at 76. The
             // values 2 and 1 differ so that a swap is noticed. A read must send zeros in the data
             // area.
             std::array<std::uint8_t, 512> data{};
             EXPECT_EQ(d.sector_io(2, 1, 0x123456789, data), 0u);
             EXPECT_EQ(TestBytes(data.begin(), data.end()), counting(512, 3));
         },
         0x0C, 604, {{76, u32(1)}, {80, u32(2)}, {84, u64(0x123456789)}}},
        {"sector_io write", {},
         [](VXLX_driver_interface& d) {
             // Direction 0 is a write, so the data has to be in the request at 92. The 0 at offset
             // 76 needs no entry among the expected fields.
             const TestBytes data = counting(512, 9);
             std::array<std::uint8_t, 512> buffer{};
             std::copy(data.begin(), data.end(), buffer.begin());
             d.sector_io(2, 0, 77, buffer);
         },
         0x0C, 604, {{80, u32(2)}, {84, u64(77)}, {92, counting(512, 9)}}},
        {"crypt_sector_run", {0, {{100, TestBytes{0x01, 0, 0, 0x20}}}},
         [](VXLX_driver_interface& d) {
             // Thirty sectors take four bitmap bytes, 30 / 8 rounded up. The last byte has a bit
             // set, so rounding down to three would lose it. The request length does not depend on
             // the number of sectors.
             std::array<std::uint8_t, 4> bitmap{};
             EXPECT_EQ(d.crypt_sector_run(1, 1, 0, 0x10000, 30, bitmap), 0u);
             EXPECT_EQ(bitmap[0], 0x01);
             EXPECT_EQ(bitmap[3], 0x20);
         },
         0x0D, 16484, {{76, u32(1)}, {84, u32(1)}, {88, u64(0x10000)}, {96, u32(30)}}},
        {"start_sector_locator", {},
         [](VXLX_driver_interface& d) {
             // Starting and stopping share command 0x0F and its length of 596. A start sends 1 at
             // 76, a stop leaves that 0 and sends 0xFFFFFFFF at 80, as the next case checks.
             std::array<std::uint8_t, 512> pattern{};
             const TestBytes bytes = counting(512, 0x11);
             std::copy(bytes.begin(), bytes.end(), pattern.begin());
             d.start_sector_locator(pattern, 3);
         },
         0x0F, 596, {{76, u32(1)}, {80, u32(3)}, {84, counting(512, 0x11)}}},
        {"stop_sector_locator", {},
         [](VXLX_driver_interface& d) { d.stop_sector_locator(); }, 0x0F, 596,
         {{80, u32(0xFFFFFFFF)}}},
        {"get_located_sectors",
         {0, {{76, u32(1)}, {80, u64(0x999)}, {76 + 12 * 127, u32(2)}, {80 + 12 * 127, u64(7)}}},
         [](VXLX_driver_interface& d) {
             // Entries are 12 bytes from offset 76, the disk before the sector. The first and the
             // last of the 128 are filled, so a wrong stride would miss entry 127 at offset 1600,
             // and entry 1 must come back empty.
             std::array<VXDRV_located_sector, 128> table{};
             d.get_located_sectors(table);
             EXPECT_EQ(table[0].disk, 1u);
             EXPECT_EQ(table[0].sector, 0x999u);
             EXPECT_EQ(table[1].sector, 0u);
             EXPECT_EQ(table[127].disk, 2u);
             EXPECT_EQ(table[127].sector, 7u);
         },
         0x10, 1612, {}},
        {"set_crypt_slot", {},
         [](VXLX_driver_interface& d) {
             // A record shorter than the 32-byte slot is accepted. Its 11 bytes start at 96, and
             // the rest of the slot must be sent as zeros.
             const TestBytes record = counting(11, 1);
             EXPECT_EQ(d.set_crypt_slot(1, record), 0u);
         },
         0x18, 128, {{76, u32(1)}, {96, counting(11, 1)}}},
        {"get_crypt_slot", {0, {{96, counting(32, 0x50)}}},
         [](VXLX_driver_interface& d) {
             // The record comes back by value with all 32 bytes, the whole area from 96 to the end
             // of the reply at 128.
             const VXDRV_crypt_slot_record slot = d.get_crypt_slot(2);
             EXPECT_EQ(TestBytes(slot.bytes.begin(), slot.bytes.end()), counting(32, 0x50));
         },
         0x19, 128, {{76, u32(2)}}},
        {"get_boot_flags", {0, {{84, u8(0x80)}}},
         [](VXLX_driver_interface& d) { EXPECT_EQ(d.get_boot_flags(), 0x80); }, 0x11, 149, {}},
    };
}

// The volume queries all send command 0x12 with 228 bytes, so their cases differ mainly in the
// reply fields they fill.
std::vector<WrapperCase> vxfs_cases() {
    return {
        {"is_vxfs_mounted", {0, {{80, u32(1)}}},
         [](VXLX_driver_interface& d) { EXPECT_EQ(d.is_vxfs_mounted(4), 1u); }, 0x12, 228,
         {{76, u32(4)}}},
        {"get_vxfs_device_name", {0, {{84, text("\\Device\\VaultrixFSVolumes\\Disk0")}}},
         [](VXLX_driver_interface& d) {
             EXPECT_EQ(d.get_vxfs_device_name(0), u"\\Device\\VaultrixFSVolumes\\Disk0");
         },
         0x12, 228, {}},
        {"a device name without a NUL is cut at 48 bytes",
         {0, {{84, TestBytes(48, 'A')}, {132, text("XY")}}},
         [](VXLX_driver_interface& d) {
             // The device name field ends at 84 + 48 = 132, where the root name begins. If the
             // field's end were ignored, XY would be appended.
             EXPECT_EQ(d.get_vxfs_device_name(0), std::u16string(48, u'A'));
         },
         0x12, 228, {}},
        {"a root name without a NUL is cut at 32 bytes",
         {0, {{80, u32(1)}, {132, TestBytes(32, 'r')}, {164, u8(1)}}},
         [](VXLX_driver_interface& d) {
             // The root field ends at 164, where the form byte is set to 1; reading past the end
             // would add that as a character. The result has 33 characters, as the leading
             // backslash comes on top of the 32.
             EXPECT_EQ(d.get_vxfs_volume_path(0), u"\\" + std::u16string(32, u'r'));
         },
         0x12, 228, {}},
        {"mount_vxfs", {},
         [](VXLX_driver_interface& d) {
             // Two entries make the request 136 + 2 * 16 = 168 bytes. The second one's sector
             // number exceeds 32 bits and lies at 156, so both the width and the packing of the
             // entry are checked.
             const VXDRV_vxfs_map_entry map[] = {{0, 0x800, 100}, {100, 0x1000000001, 28}};
             d.mount_vxfs(0, 64, map);
         },
         0x13, 168,
         {{80, text("\\VaultrixFs")}, {112, u32(64)}, {116, u8(1)}, {132, u32(2)},
          {136, u32(0)}, {140, u64(0x800)}, {148, u32(100)}, {152, u32(100)},
          {156, u64(0x1000000001)}, {164, u32(28)}}},
        {"dismount_vxfs", {},
         [](VXLX_driver_interface& d) { d.dismount_vxfs(2, 1); }, 0x14, 100,
         {{76, u32(2)}, {80, u32(1)}}},
        {"vxfs_sector_io read", {0, {{88, counting(512, 5)}}},
         [](VXLX_driver_interface& d) {
             // As with sector_io, the direction is sent at 76 and the disk at 80. The image sector
             // takes only 32 bits here, so the data starts at 88 and the request ends at 600.
             std::array<std::uint8_t, 512> data{};
             EXPECT_EQ(d.vxfs_sector_io(0, 1, 64, data), 0u);
             EXPECT_EQ(TestBytes(data.begin(), data.end()), counting(512, 5));
         },
         0x15, 600, {{76, u32(1)}, {84, u32(64)}}},
        {"vxfs_sector_io write", {},
         [](VXLX_driver_interface& d) {
             // The parameter is a span of exactly 512 bytes, which an array converts to and a
             // vector does not, hence the copy from the generated bytes.
             std::array<std::uint8_t, 512> data{};
             const TestBytes bytes = counting(512, 6);
             std::copy(bytes.begin(), bytes.end(), data.begin());
             d.vxfs_sector_io(1, 0, 65, data);
         },
         0x15, 600, {{80, u32(1)}, {84, u32(65)}, {88, counting(512, 6)}}},
    };
}

// Each case gets its own device and driver, so replies and recorded requests cannot carry over
// from one case to the next.
void run(const std::vector<WrapperCase>& cases) {
    for (const WrapperCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        // Queued behind the version reply that opening consumes, so this one answers the wrapper's
        // own request.
        device.replies.push_back(c.reply);
        VXLX_driver_interface driver(device);
        c.call(driver);
        // Guards the index below. A failed assertion returns from this function, so the remaining
        // cases of the table are then not run.
        ASSERT_GE(device.sent.size(), 2u);
        // The control code is the same for every wrapper; the command that tells them apart
        // travels inside the buffer and is compared in the next check.
        EXPECT_EQ(device.sent[1].code, 0x222004u);
        EXPECT_EQ(device.sent[1].bytes, request_image(c.command, c.length, c.params));
    }
}

// The three tests differ only in their table, so a new wrapper needs just a new case in the
// matching list.
TEST(driver_interface, DiskWrappersSendTheirLayoutAndCopyTheReply) {
    run(disk_cases());
}

TEST(driver_interface, KeyAndSectorWrappersSendTheirLayoutAndCopyTheReply) {
    run(sector_cases());
}

TEST(driver_interface, VxfsWrappersSendTheirLayoutAndCopyTheReply) {
    run(vxfs_cases());
}

}  // namespace
