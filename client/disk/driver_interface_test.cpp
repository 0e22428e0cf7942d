// The driver interface's own rules against the scripted device: opening and
// the version check, failed requests and statuses, the two-phase partition
// query, requests refused before sending, version-dependent VXFS forms, the
// boot flags' read-modify-write, the failed-sector bitmap and key wiping.

#include "disk/driver_interface_fake.h"

#include "support/freed_block_watch.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace {

using Reply = ScriptedDriverDevice::Reply;

// The cases place the boundary: 0x000100FF passes and 0x00010100 does not, so the lowest byte may
// differ while the byte above it and the high word must match.
TEST(driver_interface, AcceptsOnlyVersionsOfTheSameMajorAndMinor) {
    struct Case {
        std::uint32_t version;
        std::uint32_t code;
    };
    const Case cases[] = {
        {0x00010001, 0}, {0x000100FF, 0}, {0x00010100, 0xE0020019}, {0x00020001, 0xE0020019}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ScriptedDriverDevice device(c.version);
        VXLX_driver_interface driver(device);
        // thrown_code gives 0 when nothing is thrown, so one expectation serves both outcomes. The
        // inner check runs only if the call returns, that is, for accepted versions.
        EXPECT_EQ(thrown_code([&] { EXPECT_EQ(driver.get_driver_version(), c.version); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(driver.driver_version_word2(), 0x00010000u);
            EXPECT_EQ(device.closes, 0);
        } else {
            // Refused: closed again, so the next command checks afresh.
            EXPECT_EQ(driver.driver_version(), 0u);
            EXPECT_EQ(device.closes, 1);
            // Reopening asks for the version again, so the second open needs a version reply of
            // its own. It carries the same refused version, and get_disks must fail with the same
            // code.
            device.replies.push_back(ScriptedDriverDevice::version_reply(c.version));
            EXPECT_EQ(thrown_code([&] { driver.get_disks(); }), c.code);
            EXPECT_EQ(device.opens, 2);
        }
        // Stops the test before sent[0] is indexed if nothing was sent. The version request itself
        // has no parameters, only its header and zeros up to 148 bytes.
        ASSERT_GE(device.sent.size(), 1u);
        EXPECT_EQ(device.sent[0].bytes, request_image(0x00, 148, {}));
    }
}

// The driver lives in an inner scope so that its destructor runs while the device is still there
// to count the close.
TEST(driver_interface, OpensOnceChecksOnceAndClosesWhenDone) {
    ScriptedDriverDevice device;
    {
        VXLX_driver_interface driver(device);
        EXPECT_EQ(driver.driver_version(), 0u);
        driver.get_disks();
        driver.get_algorithms();
        EXPECT_EQ(device.opens, 1);
        // The three requests are the version check, get_disks and get_algorithms. A version check
        // per command would make it four.
        EXPECT_EQ(device.sent.size(), 3u);  // one version request

        // Closing also forgets the version, which is what makes the next command open and check
        // again instead of relying on the old answer.
        driver.close_driver();
        EXPECT_EQ(device.closes, 1);
        EXPECT_EQ(driver.driver_version(), 0u);
        device.replies.push_back(ScriptedDriverDevice::version_reply(0x00010001));
        driver.get_disks();
        EXPECT_EQ(device.opens, 2);
        EXPECT_EQ(driver.driver_version(), 0x00010001u);
    }
    // One close came from close_driver and the second from the destructor, after get_disks had
    // reopened the device.
    EXPECT_EQ(device.closes, 2);
}

TEST(driver_interface, FailedOpenAndFailedRequestsHaveTheLibraryCodes) {
    ScriptedDriverDevice refused;
    refused.open_fails = true;
    VXLX_driver_interface closed(refused);
    EXPECT_EQ(thrown_code([&] { closed.get_disks(); }), 0xE0020018u);
    // The open fails before any buffer goes out, so not even the version request is recorded.
    EXPECT_TRUE(refused.sent.empty());

    struct Case {
        const char* name;
        Reply reply;
    };
    // After the status and the fields, a Reply takes a flag that fails the request and then the
    // number of bytes to cut from the reply. Both faults carry status 0, so the error must come
    // from the transfer and not from the status.
    const Case cases[] = {
        {"the request fails", {0, {}, true}},
        {"the reply is one byte short", {0, {}, false, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        // This reply queues behind the version reply, so the open succeeds and the failure hits
        // get_disks.
        device.replies.push_back(c.reply);
        VXLX_driver_interface driver(device);
        EXPECT_EQ(thrown_code([&] { driver.get_disks(); }), 0xE0020017u);

        ScriptedDriverDevice at_open;
        // Assigning replaces the queued version reply, so here the version request itself fails.
        // The device was already open by then and has to be closed again, hence the one close
        // expected below.
        at_open.replies = {c.reply};
        VXLX_driver_interface opening(at_open);
        EXPECT_EQ(thrown_code([&] { opening.get_driver_version(); }), 0xE0020017u);
        EXPECT_EQ(at_open.closes, 1);
    }
}

TEST(driver_interface, DriverCommandReturnsSuccessAndMoreEntriesAndThrowsTheRest) {
    struct Case {
        std::uint32_t status;
        bool thrown;
    };
    // Two statuses come back as return values, 0 and 0xE0020004; the latter is what a partition
    // query gets when there are more entries than room. The others are thrown with the status
    // itself as the code, including 0xC00000BB, which is outside the 0xE002 range.
    const Case cases[] = {{0, false},          {0xE0020004, false}, {0xE0020002, true},
                          {0xE0020006, true},  {0xE0020021, true},  {0xC00000BB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedDriverDevice device;
        device.replies.push_back({c.status, {}});
        VXLX_driver_interface driver(device);
        std::array<std::uint8_t, 128> buffer{};
        VXLX_driver_interface::make_driver_header(buffer, VXDRV_GET_CRYPT_SLOT);
        // The seed is neither accepted status, so a return value that was never assigned cannot
        // pass for success.
        std::uint32_t returned = 0xFFFFFFFF;
        const std::uint32_t code = thrown_code([&] { returned = driver.driver_command(buffer); });
        EXPECT_EQ(code, c.thrown ? c.status : 0u);
        if (!c.thrown) {
            EXPECT_EQ(returned, c.status);
        }
        // Entry 0 is the version request that opening sent. The caller's buffer goes out at its
        // own length of 128 bytes with nothing added after the header.
        EXPECT_EQ(device.sent.at(1).bytes, request_image(0x19, 128, {}));
    }
}

TEST(driver_interface, PartitionsAreProbedThenFetchedForTheRoomGiven) {
    // Offset 80 holds the total on the disk and entries follow from 84, each 98 bytes long with
    // the number first and the drive letter 16 bytes in. The second entry therefore starts at 182,
    // and its letter is at 198.
    const Reply probe{0xE0020004, {{80, u32(4)}, {84, u32(1)}}};
    const Reply full{0xE0020004,
                     {{80, u32(4)}, {84, u32(1)}, {100, u8('C')}, {182, u32(2)}, {198, u8('D')}}};

    ScriptedDriverDevice device;
    device.replies.push_back(probe);
    device.replies.push_back(full);
    VXLX_driver_interface driver(device);
    std::array<VXDRV_partition_entry, 2> entries{};
    // Four partitions exist but the caller has room for two, so two are returned. The second reply
    // still has the more-entries status, which must not count as a failure.
    EXPECT_EQ(driver.get_partitions(3, entries), 2u);
    ASSERT_EQ(device.sent.size(), 3u);
    // The probe has room for one entry, 84 + 98 = 182 bytes. The fetch is sized for the caller's
    // two entries, 84 + 2 * 98 = 280 bytes, and not for the four reported.
    EXPECT_EQ(device.sent[1].bytes, request_image(0x08, 182, {{76, u32(3)}}));
    EXPECT_EQ(device.sent[2].bytes, request_image(0x08, 84 + 2 * 98, {{76, u32(3)}}));
    EXPECT_EQ(entries[0].number, 1u);
    EXPECT_EQ(entries[0].drive_letter, 'C');
    EXPECT_EQ(entries[1].number, 2u);
    EXPECT_EQ(entries[1].drive_letter, 'D');

    device.replies.push_back(probe);
    // Without a span the call returns the total of 4. An empty span, as in the next call, means
    // room for none and returns 0.
    EXPECT_EQ(driver.get_partitions(3), 4u);
    device.replies.push_back(probe);
    EXPECT_EQ(driver.get_partitions(3, std::span<VXDRV_partition_entry>{}), 0u);
    EXPECT_EQ(device.sent.size(), 5u);  // probes only

    // One entry wanted or there: the probe's own entry is it.
    device.replies.push_back({0, {{80, u32(1)}, {84, u32(1)}, {100, u8('C')}}});
    // Clears the results of the earlier fetch, which would otherwise satisfy the checks below
    // without any copy.
    entries = {};
    EXPECT_EQ(driver.get_partitions(3, entries), 1u);
    EXPECT_EQ(entries[0].number, 1u);
    EXPECT_EQ(entries[0].drive_letter, 'C');
    device.replies.push_back(probe);
    // Four exist but there is room for one, which the probe already brought, so no second request
    // follows.
    EXPECT_EQ(driver.get_partitions(3, std::span(entries).first(1)), 1u);
    EXPECT_EQ(entries[0].number, 1u);
    EXPECT_EQ(device.sent.size(), 7u);  // probes only
}

// The empty sent list covers the version request too, so each argument check has to come before
// the driver is opened.
TEST(driver_interface, RefusedRequestsAreNeverSent) {
    struct Case {
        const char* name;
        std::function<void(VXLX_driver_interface&)> call;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"crypt slot record of 33 bytes",
         [](VXLX_driver_interface& d) { d.set_crypt_slot(1, counting(33, 0)); }, 0xE002001D},
        {"VXFS mount without map entries",
         [](VXLX_driver_interface& d) { d.mount_vxfs(0, 64, {}); }, 0xE0030008},
        {"key of 129 bytes", [](VXLX_driver_interface& d) { d.set_key(1, counting(129, 0)); },
         0xE0100001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        VXLX_driver_interface driver(device);
        EXPECT_EQ(thrown_code([&] { c.call(driver); }), c.code);
        EXPECT_TRUE(device.sent.empty());
    }
}

TEST(driver_interface, MountUsesTheHostPathAndFormOfTheDriverVersion) {
    struct Case {
        std::uint32_t version;
        const char* path;
        std::uint8_t form;
    };
    // Both versions pass the version check; only the low word differs. A non-zero low word selects
    // the device link with form 1, zero selects the share with form 0.
    const Case cases[] = {{0x00010001, "\\VaultrixFs", 1}, {0x00010000, "\\Vaultrix\\VxFs", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScriptedDriverDevice device(c.version);
        VXLX_driver_interface driver(device);
        // One 16-byte entry starts at offset 136 and ends the request at 152. Its first member is
        // 0, so the expected fields have nothing at 136.
        const VXDRV_vxfs_map_entry map[] = {{0, 0x800, 40960}};
        driver.mount_vxfs(1, 64, map);
        EXPECT_EQ(device.sent.at(1).bytes,
                  request_image(0x13, 152,
                                {{76, u32(1)}, {80, text(c.path)}, {112, u32(64)},
                                 {116, u8(c.form)}, {132, u32(1)}, {140, u64(0x800)},
                                 {148, u32(40960)}}));
    }
}

TEST(driver_interface, VolumePathPutsABackslashBeforeTheRootName) {
    struct Case {
        const char* root;
        std::uint8_t form;
        std::u16string path;
    };
    // The driver's root starts with a single backslash. With one more in front, the first becomes
    // a Win32 device path and the second a network share path. The form byte varies with the root
    // here, but the path does not depend on it.
    const Case cases[] = {{"\\.\\VaultrixFs", 1, u"\\\\.\\VaultrixFs"},
                          {"\\Vaultrix\\VxFs", 0, u"\\\\Vaultrix\\VxFs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        ScriptedDriverDevice device;
        device.replies.push_back({0, {{80, u32(1)}, {132, text(c.root)}, {164, u8(c.form)}}});
        VXLX_driver_interface driver(device);
        EXPECT_EQ(driver.get_vxfs_volume_path(5), c.path);
        EXPECT_EQ(device.sent.at(1).bytes, request_image(0x12, 228, {{76, u32(5)}}));
    }
}

// A volume the driver does not have mounted has no root, whatever its name fields hold.
TEST(driver_interface, hardening_an_unmounted_volume_has_no_path) {
    ScriptedDriverDevice device;
    // Offset 80 is the mounted field. The name is filled in on purpose, so only that field can
    // make the path empty.
    device.replies.push_back({0, {{80, u32(0)}, {132, text("\\.\\VaultrixFs")}, {164, u8(1)}}});
    VXLX_driver_interface driver(device);
    EXPECT_EQ(driver.get_vxfs_volume_path(5), u"");
}

TEST(driver_interface, SetBootFlagsWritesBackTheWordItRead) {
    ScriptedDriverDevice device;
    device.replies.push_back({0, {{80, u32(0x12345678)}, {84, u8(0x05)}}});
    VXLX_driver_interface driver(device);
    // The same command reads and writes, told apart by the value at 76: 0 for the read, 1 for the
    // write. The word at 80 must return unchanged, because the request carries it together with
    // the flag byte at 84.
    driver.set_boot_flags(0x85);
    ASSERT_EQ(device.sent.size(), 3u);
    EXPECT_EQ(device.sent[1].bytes, request_image(0x11, 149, {}));
    EXPECT_EQ(device.sent[2].bytes,
              request_image(0x11, 149, {{76, u32(1)}, {80, u32(0x12345678)}, {84, u8(0x85)}}));
}

TEST(driver_interface, CryptRunCopiesOnlyTheRunsBitmapBytesEvenWhenItFails) {
    for (const std::uint32_t status : {0u, 0xE0020007u, 0xE0020008u}) {
        SCOPED_TRACE(status);
        ScriptedDriverDevice device;
        // Sectors 2 and 5 of 8 failed; the driver's area holds more after it.
        device.replies.push_back({status, {{100, TestBytes{0x24, 0xFF, 0xFF}}}});
        VXLX_driver_interface driver(device);
        // Eight sectors need one bitmap byte. The second byte is a guard that must keep 0xCC
        // although the reply has 0xFF in that position.
        std::array<std::uint8_t, 2> bitmap = {0x00, 0xCC};
        // The bitmap has to be copied before the status is thrown, so that a caller who catches
        // the error can still see which sectors failed.
        EXPECT_EQ(thrown_code([&] { driver.crypt_sector_run(0, 1, 0, 4096, 8, bitmap); }),
                  status);
        EXPECT_EQ(bitmap[0], 0x24);
        EXPECT_EQ(bitmap[1], 0xCC);
    }
}

TEST(driver_interface, KeyRequestsAreWipedBeforeTheyAreFreed) {
    if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer";
    struct Case {
        const char* name;
        Reply reply;
        std::function<void(VXLX_driver_interface&)> call;
    };
    const Case cases[] = {
        {"set_key", {},
         [](VXLX_driver_interface& d) { d.set_key(0x0440000D, counting(32, 1)); }},
        {"get_key", {0, {{88, u32(32)}, {92, counting(32, 1)}}},
         [](VXLX_driver_interface& d) {
             std::array<std::uint8_t, 128> key{};
             d.get_key(key, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDriverDevice device;
        VXLX_driver_interface driver(device);
        // Opens the driver before the hook is installed, so the hook sees the key request and not
        // the version request.
        driver.get_driver_version();
        device.replies.push_back(c.reply);
        std::optional<FreedBlockWatch> watch;
        // The watch is attached while the request buffer is still alive and read after the call,
        // when the buffer has been freed. Only the request's memory is examined, not the caller's
        // own copy of the key.
        device.on_request = [&](void* buffer, DWORD length) { watch.emplace(buffer, length); };
        c.call(driver);
        ASSERT_TRUE(watch.has_value());
        EXPECT_TRUE(watch->freed_zeroed());
    }
}

// With no device passed in, the real platform device is used. The test therefore needs a machine
// on which the driver is not loaded.
TEST(driver_interface, PlatformDeviceReportsAMissingDriverAsAFailedOpen) {
    VXLX_driver_interface driver;
    EXPECT_EQ(thrown_code([&] { driver.get_driver_version(); }), 0xE0020018u);
}

}  // namespace
