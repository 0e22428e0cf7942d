// The disk manager on the in-process machine: the install transaction and
// what it leaves on the boot disk, abandoning, several managers and
// processes sharing the global objects, versions and upgrades, removal,
// emergency recovery, and the crypt mutex against boot code updates.

#include "disk/disk_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/file_locker.h"
#include "machine/rsvlock_driver.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/progress_sink.h"
#include "support/boot_chain_reader.h"
#include "vaultrix/driver_layouts.h"
#include "vaultrix/driver_protocol.h"
#include "vaultrix/le_bytes.h"
#include "support/call_outcome.h"
#include "support/child_as_user.h"
#include "support/disk_manager_fixture.h"
#include "support/fat/fat_tools.h"
#include "support/platform_file_io.h"
#include "support/thread_states.h"
#include "support/vxfs_extractor.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/volumes.h"
#include "disk/host_file_placement.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

// The names are spelled out here so that tests can hold or open the shared objects directly,
// without a manager.
constexpr char16_t crypt_mutex_name[] = u"Global\\VaultrixDiskManagerCryptMutex";
constexpr char16_t manager_mutex_name[] = u"Global\\VaultrixDiskManagerMutex";
constexpr char16_t event_name[] = u"Global\\VaultrixDiskPartiallyInstalledEvent";

// Adds views from outside the manager: the raw disk image, the driver's key and reserved regions,
// and the file system. Tests can then check effects without relying on the manager's own answers.
class DiskManager : public DiskManagerFixture {
protected:
    // The image file behind disk 0. Reading it bypasses the driver, so encrypted sectors appear
    // encrypted.
    std::filesystem::path image0() { return machine().path("disks") / "disk0.img"; }
    test_support::SectorSource disk0() { return test_support::image_file_source(image0()); }

    // A length of 0 means that the driver holds no key.
    DWORD driver_key_length() {
        VXLX_driver_interface driver(device());
        std::array<std::uint8_t, 128> key{};
        return driver.get_key(key, nullptr, nullptr);
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reserved(ULONG number) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> runs;
        // Looks at the filter's extension in memory, since the kernel runs in this process.
        const vxdrv_device_extension* extension = current_filter(number);
        for (ULONG i = 0; i < extension->reserved_region_count; ++i)
            runs.emplace_back(extension->reserved_regions[i].first,
                              extension->reserved_regions[i].count);
        return runs;
    }
    static bool exists(const std::u16string& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // The boot code file as the manager finds it, to be compared with what a walk of the chain on
    // disk yields.
    std::vector<std::uint8_t> boot_code() {
        std::ifstream in(module_dir() / "BOOTCODE.BIN", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Sector 0 through the driver with `change` applied.
    void rewrite_sector0(const std::function<void(Sector&)>& change) {
        // The second argument of sector_io is the direction: 1 reads, 0 writes.
        VXLX_driver_interface driver(device());
        Sector sector{};
        driver.sector_io(0, 1, 0, sector);
        change(sector);
        driver.sector_io(0, 0, 0, sector);
    }
    // The raw bytes of every run, read below the filter.
    std::vector<std::uint8_t> raw_runs(
        const std::vector<std::pair<std::uint64_t, std::uint32_t>>& runs) {
        std::ifstream in(image0(), std::ios::binary);
        std::vector<std::uint8_t> bytes;
        for (const auto& [first, count] : runs) {
            std::vector<char> run(std::size_t(count) * 512);
            // Runs are counted in sectors and the stream in bytes, so a run starting at sector 63
            // begins at byte 32256. The bytes of successive runs are appended in the order given.
            in.seekg(std::streamoff(first * 512));
            in.read(run.data(), std::streamsize(run.size()));
            bytes.insert(bytes.end(), run.begin(), run.end());
        }
        return bytes;
    }
    // The pre-install state every undo must come back to.
    void expect_nothing_pending(VXLX_disk_manager& manager, const Sector& sector0) {
        EXPECT_FALSE(manager.is_partially_installed());
        // The undo removes the key because nothing is installed. A key left here would mean that
        // the last boot signature test went the other way.
        EXPECT_EQ(driver_key_length(), 0u);
        EXPECT_FALSE(exists(u"C:\\Vaultrix.fs.tmp"));
        EXPECT_TRUE(reserved(0).empty());
        EXPECT_EQ(boot_sector0(), sector0);
        // Asserted rather than expected, since back() on an empty vector is undefined.
        ASSERT_FALSE(locker_messages().empty());
        // The last message must be a lock, whatever unlocking came before it.
        EXPECT_EQ(locker_messages().back(), FILE_LOCKER_LOCK);
        EXPECT_EQ(thrown([&] { return manager.get_vxfs_root(); }), VXLX_ERROR_NO_VXFS_ROOT);
    }
};

// The bytes count up from seed and wrap at 256: with seed 0x30, byte 208 is 0. Bytes 510 and 511
// become 0x2E and 0x2F, so such a sector has no boot signature of its own.
Sector pattern_sector(std::uint8_t seed) {
    Sector sector{};
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = std::uint8_t(seed + i);
    return sector;
}

TEST_F(DiskManager, InstallCycleLeavesABootRecordTheLoaderFollows) {
    const Sector before = boot_sector0();
    auto manager = make_manager();
    // Drops what the setup sent, so the checks at the end see only this transaction's messages.
    clear_locker_messages();
    pending_install(*manager);
    EXPECT_TRUE(manager->is_partially_installed());
    EXPECT_TRUE(exists(u"C:\\Vaultrix.fs.tmp"));
    manager->commit_install();

    EXPECT_FALSE(manager->is_partially_installed());
    EXPECT_TRUE(exists(u"C:\\Vaultrix.fs"));
    EXPECT_FALSE(exists(u"C:\\Vaultrix.fs.tmp"));
    const Sector after = boot_sector0();
    EXPECT_EQ((std::vector<std::uint8_t>(after.begin(), after.begin() + 3)),
              (std::vector<std::uint8_t>{0xFA, 0xEB, 0x23}));
    // Compared with memcmp because the text contains a zero byte. Of the 13 bytes from offset 3,
    // the eleventh lands on offset 13 and holds the major version 5; the minor version 2 follows
    // at 14.
    EXPECT_EQ(0, std::memcmp(after.data() + 3, "Vaultrix \0\x05\x02\x00", 13));
    // Bytes 440 to 509 hold the disk signature and the partition table. Installing must carry them
    // over unchanged, or Windows would lose its partitions.
    EXPECT_EQ(0, std::memcmp(after.data() + 440, before.data() + 440, 70));
    EXPECT_EQ(after[510], 0x55);
    EXPECT_EQ(after[511], 0xAA);
    std::uint64_t info = 0;
    // The record stores the first information sector as eight bytes at offset 28.
    std::memcpy(&info, after.data() + 28, 8);
    VXLX_disk boot(host(), 0, device());
    EXPECT_EQ(info, boot.get_first_info_sector());
    EXPECT_NE(info, 0u);

    // Follows the chain on the image as a loader would, from sector 0, so it proves the written
    // pointers and not just the manager's memory of them.
    const test_support::BootChain chain = test_support::read_boot_chain(disk0());
    EXPECT_EQ(chain.error, "");
    EXPECT_EQ(chain.image, boot_code());

    const std::u16string root = manager->get_vxfs_root();
    const std::vector<std::uint8_t> saved = read_platform_file(root + u"\\Disk\\OrigMbr.Dat");
    EXPECT_EQ(saved, std::vector<std::uint8_t>(before.begin(), before.end()));
    // Flushed first, because the next step reads the volume from the raw image, where data still
    // held back would be missing.
    manager->flush_vxfs(false);
    const auto extracted_path = machine().path("vxfs.img");
    const test_support::ExtractedVxfs extracted =
        test_support::extract_vxfs(disk0(), info, extracted_path);
    ASSERT_EQ(extracted.error, "");
    bool ok = false;
    const std::string from_image =
        test_support::mtype(extracted_path, 64, "::/DISK/ORIGMBR.DAT", ok);
    // The saved MBR is checked twice: through the mounted volume above and from the extracted
    // image here, which shows that it reached the disk.
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::vector<std::uint8_t>(from_image.begin(), from_image.end()),
              std::vector<std::uint8_t>(before.begin(), before.end()));

    const std::vector<std::uint32_t> locker = locker_messages();
    ASSERT_FALSE(locker.empty());
    // Only the presence of an unlock and the final lock are required, not the exact number of
    // messages in between.
    EXPECT_NE(std::find(locker.begin(), locker.end(), FILE_LOCKER_UNLOCK), locker.end());
    EXPECT_EQ(locker.back(), FILE_LOCKER_LOCK);
}

TEST_F(DiskManager, ConvertingTheHostPartitionLeavesReservedSectorsAsTheyAre) {
    auto manager = make_manager();
    install(*manager);
    // The info and power-fail sectors are the driver's to write while it
    // converts; the VXFS and boot chain sectors must not change at all.
    VXLX_disk disk(host(), 0, device());
    // The first call, with an empty span, returns the number of runs. The second fills them.
    std::vector<VXDRV_sector_run> info(disk.get_info_sector_runs({}));
    info.resize(disk.get_info_sector_runs(info));
    auto runs = reserved(0);
    // Reserved runs are matched to information runs by their first sector, and the matches are
    // dropped from the comparison.
    std::erase_if(runs, [&](const auto& run) {
        return std::any_of(info.begin(), info.end(),
                           [&](const VXDRV_sector_run& i) { return i.first == run.first; });
    });
    // With no runs left the comparison would pass without checking a single sector.
    ASSERT_FALSE(runs.empty());
    const std::vector<std::uint8_t> kept = raw_runs(runs);
    const Sector fat_boot = raw_sector(0, c_first);

    VXLX_disk boot(host(), 0, device());
    // Encrypts the whole partition through the disk object, with no work list and no sink, so only
    // the driver's reserved regions protect the sectors.
    boot.crypt_sectors(1, c_first, c_count, nullptr);

    EXPECT_NE(raw_sector(0, c_first), fat_boot);  // the partition did convert
    const std::vector<std::uint8_t> now = raw_runs(runs);
    ASSERT_EQ(now.size(), kept.size());
    // raw_runs joined the runs end to end, so offset walks the same order. Runs of 2 and 3 sectors
    // are compared at bytes 0 to 1023 and 1024 to 2559.
    std::size_t offset = 0;
    for (const auto& [first, count] : runs) {
        const std::size_t bytes = std::size_t(count) * 512;
        EXPECT_TRUE(std::equal(now.begin() + offset, now.begin() + offset + bytes,
                               kept.begin() + offset))
            << "run at " << first << " of " << count;
        offset += bytes;
    }
    // The boot code must still be readable as plain bytes after the conversion, since the loader
    // runs before anything can decrypt it.
    EXPECT_EQ(test_support::read_boot_chain(disk0()).image, boot_code());
}

TEST_F(DiskManager, AbandonTakesBackWhatBeginDid) {
    const Sector before = boot_sector0();
    auto manager = make_manager();
    pending_install(*manager);
    manager->abandon_install();
    expect_nothing_pending(*manager, before);
    // The first abandon cleared the event, so a second one finds no transaction at all. With
    // another manager's transaction pending it would return quietly instead.
    EXPECT_EQ(thrown([&] { manager->abandon_install(); }), VXLX_ERROR_NO_PENDING_INSTALL);
    EXPECT_EQ(thrown([&] { manager->commit_install(); }), VXLX_ERROR_NO_PENDING_INSTALL);
}

// The boot disk's information lies in the host file: abandoning erases it
// and the driver forgets it before the file goes, so a file that takes the
// freed clusters keeps its bytes whatever the driver is asked next.
TEST_F(DiskManager, hardening_abandon_leaves_no_disk_information_in_freed_clusters) {
    auto manager = make_manager();
    pending_install(*manager);
    VXLX_disk boot(host(), 0, device());
    // Noted while the install is pending, because after the abandon the disk has no information to
    // ask about.
    const std::uint64_t info_sector = boot.get_first_info_sector();
    ASSERT_GE(info_sector, c_first) << "the information is in the host file on C:";
    manager->abandon_install();
    EXPECT_FALSE(boot.has_disk_info());

    // A file over all of C:'s free space takes the freed clusters.
    ULARGE_INTEGER free_bytes{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &free_bytes, nullptr, nullptr));
    std::vector<std::uint8_t> content(std::size_t(free_bytes.QuadPart));
    // The content differs between sectors as well as within one: byte 0 of sector 0 is 0, byte 0
    // of sector 1 is 7 + 10 = 17. A sector that was overwritten or exchanged would therefore show.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = std::uint8_t(i / 512 * 7 + i % 251);
    ASSERT_TRUE(write_platform_file(u"C:\\Filler.bin", content));
    std::vector<std::uint64_t> sectors(boot.map_file_sectors(u"C:\\Filler.bin", {}));
    sectors.resize(boot.map_file_sectors(u"C:\\Filler.bin", sectors));
    // Proves that the filler really took the former information sector, without which the test
    // would say nothing. The binary search needs the sector list in ascending order.
    ASSERT_TRUE(std::binary_search(sectors.begin(), sectors.end(), info_sector));

    // The key is back, a step runs on the other disk, and the boot disk has
    // no record or power-fail sectors to write.
    VXLX_driver_interface driver(device());
    driver.set_key(alg_id(), std::span(key().get_data(), key().get_length()));
    VXLX_disk other(host(), 1, device());
    other.create_disk_info(7, 8, alg_id(), 1);
    VXDRV_partition_entry f{};
    ASSERT_EQ(other.get_partitions(std::span(&f, 1)), 1u);
    // Encrypting and then decrypting makes the driver write its records for disk 1, the moment at
    // which a stale location for disk 0 could have been written as well.
    EXPECT_EQ(other.crypt_sectors(1, f.first, 64, nullptr), 0u);
    EXPECT_EQ(other.crypt_sectors(0, f.first, 64, nullptr), 0u);
    std::array<std::uint8_t, 16> bitmap{};
    EXPECT_EQ(thrown([&] { driver.crypt_sector_run(0, 1, 0, c_first + 100, 64, bitmap); }),
              VXDRV_STATUS_RUN_TOO_LONG);
    EXPECT_EQ(thrown([&] { boot.set_key_check(1); }), VXDRV_STATUS_NO_DISK_INFO);

    // Checked through the file system first and then sector by sector through the driver, so a
    // difference hidden by cached file data would still be found.
    EXPECT_EQ(read_platform_file(u"C:\\Filler.bin"), content);
    std::vector<std::uint8_t> raw;
    for (std::uint64_t sector : sectors) {
        std::array<std::uint8_t, 512> bytes{};
        driver.sector_io(0, 1, sector, bytes);
        raw.insert(raw.end(), bytes.begin(), bytes.end());
    }
    // The sectors are whole, while the file may end inside the last one, so the excess is cut
    // before comparing.
    raw.resize(content.size());
    EXPECT_EQ(raw, content);
}

// A begin that fails while writing the image, after the information went
// into the host file, takes the information back with the file.
TEST_F(DiskManager, hardening_a_begin_failing_past_the_information_piece_takes_it_back) {
    // Begins and abandons once just to learn which sectors the host file takes, then makes some of
    // them fail for the begin under test.
    const Sector before = boot_sector0();
    auto manager = make_manager();
    pending_install(*manager);
    VXLX_disk boot(host(), 0, device());
    std::vector<std::uint64_t> sectors(boot.map_file_sectors(u"C:\\Vaultrix.fs.tmp", {}));
    sectors.resize(boot.map_file_sectors(u"C:\\Vaultrix.fs.tmp", sectors));
    // Makes the file long enough for its second half to lie well past the information.
    ASSERT_GT(sectors.size(), 4096u);
    manager->abandon_install();

    // The next begin takes the same clusters; its image writes fail in the second half.
    for (std::size_t i = sectors.size() / 2; i < sectors.size(); i += 64)
        current_disk(0)->faults().add_bad_sector(sectors[i], machine::BadFor::write);
    EXPECT_EQ(thrown([&] { pending_install(*manager); }), 0xE003000Bu) << "a piece write failed";
    EXPECT_FALSE(boot.has_disk_info());
    expect_nothing_pending(*manager, before);
}

// A pending install whose volume is not mounted has no VXFS root.
TEST_F(DiskManager, hardening_a_pending_install_without_its_volume_has_no_root) {
    auto manager = make_manager();
    pending_install(*manager);
    // Takes the volume away behind the manager's back, while the event still says that an install
    // is pending.
    VXLX_disk(host(), 0, device()).dismount_vxfs(1);
    auto other = make_manager();
    other->open(false);
    EXPECT_EQ(thrown([&] { return other->get_vxfs_root(); }), VXLX_ERROR_NO_VXFS_ROOT);
    other.reset();
    manager->abandon_install();
}

// The second begin finds its own chain pending, abandons that transaction and prepares a new one.
// The commit must then lead to the second chain.
TEST_F(DiskManager, BeginAgainInTheSameObjectStartsOver) {
    auto manager = make_manager();
    pending_install(*manager);
    pending_install(*manager);
    EXPECT_TRUE(manager->is_partially_installed());
    manager->commit_install();
    EXPECT_EQ(test_support::read_boot_chain(disk0()).error, "");
}

TEST_F(DiskManager, OtherObjectsAndProcessesCannotTouchAPendingInstall) {
    auto manager = make_manager();
    pending_install(*manager);
    {
        // This object shares the event but has no chain of its own. So begin is refused, abandon
        // returns without doing anything, and commit finds nothing that it may commit.
        auto other = make_manager();
        EXPECT_EQ(thrown([&] { pending_install(*other); }), VXLX_ERROR_INSTALL_PENDING);
        EXPECT_EQ(thrown([&] { other->abandon_install(); }), 0u);
        EXPECT_EQ(thrown([&] { other->commit_install(); }), VXLX_ERROR_NO_PENDING_INSTALL);
    }
    // The same from another process. The answers come back as text, because an expectation that
    // failed in the child would not be counted in the parent.
    const std::string child = test_support::in_child_as(0, 0, [&] {
        VXLX_disk_manager other(host(), device());
        const DWORD begin = thrown([&] { pending_install(other); });
        const DWORD abandon = thrown([&] { other.abandon_install(); });
        return std::to_string(begin) + " " + std::to_string(abandon) + " " +
               std::to_string(int(other.is_partially_installed()));
    });
    EXPECT_EQ(child, std::to_string(VXLX_ERROR_INSTALL_PENDING) + " 0 1");
    // After both attempts the transaction must still be intact, so that its owner can commit it.
    EXPECT_TRUE(manager->is_partially_installed());
    EXPECT_TRUE(exists(u"C:\\Vaultrix.fs.tmp"));
    manager->commit_install();
    EXPECT_TRUE(manager->is_installed());
}

// A user without administrator rights must be refused when the manager opens its shared objects.
// They have to exist beforehand: the child would otherwise create them itself.
TEST_F(DiskManager, GlobalObjectsAreForTheSystemAndAdministratorsOnly) {
    auto manager = make_manager();  // the objects exist
    const std::string child = test_support::in_child_as(4242, 4242, [&] {
        try {
            VXLX_disk_manager other(host(), device());
            return std::string("made");
        } catch (const VXLX_error& error) {
            return std::to_string(error.code());
        }
    });
    EXPECT_EQ(child, std::to_string(ERROR_ACCESS_DENIED));
}

// The destructor must close the event. Were it to stay set, the next manager would take it for
// another's transaction and refuse to begin.
TEST_F(DiskManager, DestroyingAPendingManagerClearsTheEvent) {
    auto manager = make_manager();
    pending_install(*manager);
    manager.reset();
    auto next = make_manager();
    EXPECT_FALSE(next->is_partially_installed());
    EXPECT_EQ(thrown([&] { pending_install(*next); }), 0u);
}

TEST_F(DiskManager, UpgradeAnswersFollowTheInstalledVersion) {
    auto manager = make_manager();
    EXPECT_EQ(thrown([&] { manager->begin_upgrade(1, 2, alg_id(), key()); }),
              VXLX_ERROR_NOT_INSTALLED);
    install(*manager);
    struct Case {
        const char* name;
        std::uint8_t minor;
        DWORD begin;
    };
    // Version 5.2 stops at the version test. 5.1 and 5.0 pass it but count as installed, so
    // begin_install refuses them with its own code.
    const Case cases[] = {
        {"5.2 is this version", 2, VXLX_ERROR_SAME_VERSION},
        {"5.1 is supported, so installed", 1, VXLX_ERROR_INSTALL_PENDING},
        {"5.0 is supported, so installed", 0, VXLX_ERROR_INSTALL_PENDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rewrite_sector0([&](Sector& s) { s[14] = c.minor; });
        EXPECT_EQ(thrown([&] { manager->begin_upgrade(1, 2, alg_id(), key()); }), c.begin);
        EXPECT_FALSE(manager->is_partially_installed());
    }
    rewrite_sector0([](Sector& s) { s[14] = 1; });
    // Taken after the minor version was set to 1, so the two edits further down are the whole
    // difference that the commit may make.
    Sector before = boot_sector0();
    // No begin comes before this. For a version 5 record the commit only rewrites the version
    // bytes and asks for no pending transaction.
    manager->commit_upgrade();
    const Sector after = boot_sector0();
    before[13] = 5;
    before[14] = 2;
    EXPECT_EQ(after, before);
    EXPECT_EQ(manager->get_installed_version(), 0x05020000u);
}

// A boot record is present in both rows, yet its version is not a supported one. has_boot_record
// and is_installed must therefore differ.
TEST_F(DiskManager, ForeignVersionsCountAsNotInstalled) {
    auto manager = make_manager();
    install(*manager);
    struct Case {
        const char* name;
        std::uint8_t major, minor;
    };
    for (const Case& c : {Case{"5.3", 5, 3}, Case{"4.0", 4, 0}}) {
        SCOPED_TRACE(c.name);
        rewrite_sector0([&](Sector& s) {
            s[13] = c.major;
            s[14] = c.minor;
        });
        EXPECT_FALSE(manager->is_installed());
        EXPECT_TRUE(manager->has_boot_record());
        // Major and minor go into the top two bytes: 5.3 is 0x05030000.
        EXPECT_EQ(manager->get_installed_version(), DWORD(c.major) << 24 | DWORD(c.minor) << 16);
        Sector out{};
        EXPECT_EQ(thrown([&] { manager->read_saved_mbr(out); }), VXLX_ERROR_NOT_INSTALLED);
    }
}

// Counts the opens and closes of the device it passes requests on to.
class CountingDevice : public VXLX_driver_device {
public:
    // Keeps only a reference, so the wrapped device must outlive this object.
    explicit CountingDevice(VXLX_driver_device& device) : device_(device) {}
    HANDLE open_device() override {
        ++opens;
        return device_.open_device();
    }
    BOOL control(HANDLE device, DWORD code, void* buffer, DWORD length, DWORD& returned) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        namespace at = VXDRV_layout;
        // The length is tested first, so a short request is passed on without reading a command
        // field that it does not have.
        if (code == IOCTL_VXDRV_COMMAND && length >= at::header::command + 4) {
            const std::uint32_t command = vxproto::le_load<std::uint32_t>(bytes + at::header::command);
            if (command == VXDRV_GET_DISKS) ++disk_lists;
            // The command list is the one record a test reads while another thread sends, hence
            // its lock. The plain counters are read when sending is over.
            const std::lock_guard lock(commands_lock_);
            commands_.push_back(command);
        }
        // A nonzero direction is a read, so writes of a sector are left out of this list.
        if (code == IOCTL_VXDRV_COMMAND && length >= at::sector_io::end &&
            vxproto::le_load<std::uint32_t>(bytes + at::header::command) == VXDRV_SECTOR_IO &&
            vxproto::le_load<std::uint32_t>(bytes + at::sector_io::direction) != 0)
            sectors_read.push_back(vxproto::le_load<std::uint64_t>(bytes + at::sector_io::sector));
        // The request has been recorded by now, so a command that fails counts as well.
        return device_.control(device, code, buffer, length, returned);
    }
    void close_device(HANDLE device) override {
        ++closes;
        device_.close_device(device);
    }
    int opens = 0, closes = 0, disk_lists = 0;
    std::vector<std::uint64_t> sectors_read;  // by the driver's one-sector command
    // Every driver command, in order; readable while another thread sends.
    std::vector<std::uint32_t> commands() {
        // Returns a copy, which the caller can examine while more commands arrive.
        const std::lock_guard lock(commands_lock_);
        return commands_;
    }

private:
    VXLX_driver_device& device_;
    std::mutex commands_lock_;
    std::vector<std::uint32_t> commands_;
};

// The mutex every process shares is held for what an open must see whole,
// not for looking: with another thread holding it, the open finds the boot
// disk and looks for a second host file on the host partition first, and no
// more. Once it has the mutex, one question says that the VXFS is mounted
// and where.
TEST_F(DiskManager, load_AnOpenLooksBeforeItTakesTheMutex) {
    // The temporary manager is gone at the end of this statement; the installation stays on the
    // disk.
    install(*make_manager());
    CountingDevice counting(device());
    VXLX_disk_manager manager(host(), counting);
    std::promise<void> taken, release;
    // A Win32 mutex belongs to a thread. The holder must be a thread other than the opener, or the
    // wait inside open would succeed at once.
    std::thread holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, manager_mutex_name);
        WaitForSingleObject(mutex, INFINITE);
        taken.set_value();
        release.get_future().wait();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    taken.get_future().wait();
    std::thread opener([&] { manager.open(false); });
    const auto partition_lists = [&] {
        const auto sent = counting.commands();
        return std::count(sent.begin(), sent.end(), VXDRV_GET_PARTITIONS);
    };
    // The boot disk's partitions, then the host partition's.
    for (int i = 0; i < 1000 && partition_lists() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives the opener time to send a command too many, which the copy taken next would then
    // contain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::uint32_t> looked = counting.commands();
    release.set_value();
    holder.join();
    opener.join();
    // The version check, the disk list, then partition lists only (each a
    // probe and the entries on this disk).
    ASSERT_GE(looked.size(), 3u);
    EXPECT_EQ(looked[0], std::uint32_t(VXDRV_GET_VERSION));
    EXPECT_EQ(looked[1], std::uint32_t(VXDRV_GET_DISKS));
    // The two fixed commands are subtracted, so equality means that nothing but partition lists
    // followed them.
    EXPECT_EQ(std::count(looked.begin() + 2, looked.end(), VXDRV_GET_PARTITIONS),
              std::ptrdiff_t(looked.size() - 2));
    const std::vector<std::uint32_t> sent = counting.commands();
    // Counted over the complete open, after both threads have joined.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), VXDRV_GET_VXFS_VOLUME), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), VXDRV_SECTOR_IO), 1) << "the boot record";
    EXPECT_FALSE(manager.get_vxfs_root().empty());
}

// A process that makes a manager for each request holds the two mutexes
// open: they stay between its managers, which open them rather than make
// them anew; the event still goes with the last manager.
TEST_F(DiskManager, load_HeldMutexesOutliveEachManagerAndTheEventDoesNot) {
    // A named object can be opened only while somebody holds a handle to it. The probe closes its
    // own handle straight away so that it does not keep the object alive.
    const auto exists = [](const char16_t* name, bool event) {
        const HANDLE h = event ? OpenEventW(SYNCHRONIZE, FALSE, name)
                               : OpenMutexW(SYNCHRONIZE, FALSE, name);
        if (h != nullptr) CloseHandle(h);
        return h != nullptr;
    };
    make_manager().reset();
    ASSERT_FALSE(exists(manager_mutex_name, false)) << "gone with the manager";
    {
        // Holds the two mutexes for this block while managers come and go inside it.
        const VXLX_disk_manager_mutexes held;
        make_manager().reset();
        EXPECT_TRUE(exists(manager_mutex_name, false));
        EXPECT_TRUE(exists(crypt_mutex_name, false));
        EXPECT_FALSE(exists(event_name, true));
    }
    // With the holder gone as well, no handle is left and the names disappear.
    EXPECT_FALSE(exists(manager_mutex_name, false));
    EXPECT_FALSE(exists(crypt_mutex_name, false));
}

// A status read asks whether the system is installed and opens the manager:
// the boot disk is looked for among the disks once, not at every step.
TEST_F(DiskManager, load_TheBootDiskIsLookedForOnce) {
    install(*make_manager());
    CountingDevice counting(device());
    VXLX_disk_manager manager(host(), counting);
    EXPECT_TRUE(manager.is_installed());
    manager.open(false);
    EXPECT_TRUE(manager.has_boot_record());
    // The count covers is_installed, open and has_boot_record together, so the manager must
    // remember which disk is the boot disk.
    EXPECT_EQ(counting.disk_lists, 1);
}

// The boot disk the manager finds works on the manager's open device: one
// open (and one version check) for the manager's life, however many reads.
TEST_F(DiskManager, BootDiskReadsShareTheManagersDeviceOpen) {
    install(*make_manager());
    CountingDevice counting(device());
    {
        // The inner block ends the manager's life before the last check, which expects the single
        // close to come from its destructor.
        VXLX_disk_manager manager(host(), counting);
        EXPECT_TRUE(manager.is_installed());
        EXPECT_EQ(manager.get_installed_version(), 0x05020000u);
        // The disk returned here is destroyed at the end of the statement. It works on the
        // manager's device and must not close it on the way out.
        EXPECT_EQ(manager.get_boot_disk()->get_disk_number(), 0u);
        EXPECT_TRUE(manager.is_installed()) << "a boot disk gone left the device open";
        EXPECT_EQ(counting.opens, 1);
        EXPECT_EQ(counting.closes, 0);
    }
    EXPECT_EQ(counting.closes, 1);
}

// The reserved regions name the boot code's chain from one walk of it: each
// of its sectors read once (the service does this at every start).
TEST_F(DiskManager, ReservedRegionsReadTheBootChainOnce) {
    install(*make_manager());
    // Walks the image file directly, so these reads do not pass through the counting device.
    const std::vector<std::uint64_t> chain = test_support::read_boot_chain(disk0()).sectors;
    ASSERT_FALSE(chain.empty());
    CountingDevice counting(device());
    VXLX_disk_manager manager(host(), counting);
    manager.update_reserved_regions(0);
    // Exactly one read is expected: 0 would mean that the sector was not visited, and 2 a second
    // walk of the chain.
    for (const std::uint64_t sector : chain)
        EXPECT_EQ(std::count(counting.sectors_read.begin(), counting.sectors_read.end(), sector), 1)
            << "chain sector " << sector;
}

// Uninstalling takes the first 440 bytes from the given sector and the remaining 72 from the disk,
// so a former MBR cannot bring back an old partition table.
TEST_F(DiskManager, UninstallRestoresOnlyTheLoaderBytes) {
    const Sector before = boot_sector0();
    auto manager = make_manager();
    install(*manager);
    const Sector former = pattern_sector(0x30);
    manager->uninstall(former);
    const Sector after = boot_sector0();
    EXPECT_EQ(0, std::memcmp(after.data(), former.data(), 440));
    // 440 + 72 = 512: disk signature, partition table and boot signature stay as they were on the
    // disk.
    EXPECT_EQ(0, std::memcmp(after.data() + 440, before.data() + 440, 72));
    EXPECT_EQ(driver_key_length(), 0u);
    EXPECT_TRUE(reserved(0).empty());
    EXPECT_FALSE(manager->is_installed());
}

// The same call gives two answers: refused on a manager that has not been opened, accepted after
// open(true), even though nothing is installed.
TEST_F(DiskManager, UninstallAfterOpeningWithoutMountSkipsTheInstalledTest) {
    auto manager = make_manager();
    const Sector former = pattern_sector(0x44);
    EXPECT_EQ(thrown([&] { manager->uninstall(former); }), VXLX_ERROR_NOT_INSTALLED);
    manager->open(true);
    EXPECT_EQ(thrown([&] { manager->uninstall(former); }), 0u);
    EXPECT_EQ(0, std::memcmp(boot_sector0().data(), former.data(), 440));
}

// remove takes the MBR from the VXFS, unlike uninstall, which is handed one. It therefore needs
// the volume mounted and a known root.
TEST_F(DiskManager, RemoveAfterReopeningPutsBackTheSavedMbr) {
    const Sector before = boot_sector0();
    {
        auto manager = make_manager();
        install(*manager);
        manager->close();
        EXPECT_EQ(thrown([&] { manager->get_vxfs_root(); }), VXLX_ERROR_NO_VXFS_ROOT);
    }
    auto manager = make_manager();
    // The system is installed, but this new manager has not been opened and does not know the root
    // yet.
    EXPECT_EQ(thrown([&] { manager->remove(); }), VXLX_ERROR_NO_VXFS_ROOT);
    manager->open(false);
    // Opening with the mount also gives the driver its reserved regions again.
    EXPECT_FALSE(reserved(0).empty());
    manager->remove();
    EXPECT_EQ(boot_sector0(), before);
    EXPECT_FALSE(manager->is_installed());
}

TEST_F(DiskManager, SavedMbrMissingOrShortIsRefused) {
    auto manager = make_manager();
    install(*manager);
    const std::u16string path = manager->get_vxfs_root() + u"\\Disk\\OrigMbr.Dat";
    Sector out{};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // Writes 100 of the 512 bytes, so the file exists but is too short to be a sector.
    WriteFile(file, out.data(), 100, &written, nullptr);
    CloseHandle(file);
    EXPECT_EQ(thrown([&] { manager->read_saved_mbr(out); }), VXLX_ERROR_READ_MBR);
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(thrown([&] { manager->read_saved_mbr(out); }), VXLX_ERROR_READ_MBR);
    EXPECT_EQ(thrown([&] { manager->remove(); }), VXLX_ERROR_READ_MBR);
    // remove must read the saved MBR before it changes anything, so a failed read leaves the
    // installation standing.
    EXPECT_TRUE(manager->is_installed());
    manager->close();
    EXPECT_EQ(thrown([&] { manager->read_saved_mbr(out); }), VXLX_ERROR_READ_MBR)
        << "no VXFS: nothing to read";
}

// The recovery is allowed only while bit 7 of the boot flags is set. Its commit clears the bit and
// replaces the saved MBR with the one given.
TEST_F(DiskManager, EmergencyRecoveryNeedsBootFlagBit7AndCommitClearsIt) {
    auto manager = make_manager();
    install(*manager);
    EXPECT_EQ(thrown([&] { manager->begin_emergency_boot_recovery(); }),
              VXLX_ERROR_NO_EMERGENCY_BOOT);
    VXLX_driver_interface driver(device());
    // Sets the bit by hand, keeping the others, in place of a real emergency boot.
    driver.set_boot_flags(BYTE(driver.get_boot_flags() | 0x80));
    EXPECT_TRUE(manager->is_emergency_boot_active());
    manager->begin_emergency_boot_recovery();
    EXPECT_TRUE(manager->is_partially_installed());
    const Sector former = pattern_sector(0x70);
    manager->commit_emergency_boot_recovery(former);
    EXPECT_EQ(driver.get_boot_flags() & 0x80, 0);
    EXPECT_FALSE(manager->is_partially_installed());
    Sector saved{};
    manager->read_saved_mbr(saved);
    // What is saved is the caller's sector, not the boot record that stood in sector 0 during the
    // recovery.
    EXPECT_EQ(saved, former);
    EXPECT_EQ(test_support::read_boot_chain(disk0()).image, boot_code());
}

// Holds the crypt mutex on a thread of its own and checks who sees it as busy, which operations
// are refused, and that an open puts off its repair until the mutex is free.
TEST_F(DiskManager, CryptMutexHolderKeepsBootCodeUpdatesOut) {
    auto manager = make_manager();
    install(*manager);
    std::promise<bool> holder_busy;
    std::promise<void> release;
    std::promise<void> taken;
    std::thread holder([&] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, crypt_mutex_name);
        WaitForSingleObject(mutex, INFINITE);
        taken.set_value();
        VXLX_disk_manager own(host(), device());
        // The owning thread can take its mutex again, so to itself the manager does not look busy.
        holder_busy.set_value(own.is_crypt_busy());
        release.get_future().wait();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    taken.get_future().wait();
    EXPECT_FALSE(holder_busy.get_future().get());
    EXPECT_TRUE(manager->is_crypt_busy());
    // The mutex is global, so a different process must see it held too.
    EXPECT_EQ(test_support::in_child_as(0, 0, [&] {
                  VXLX_disk_manager other(host(), device());
                  return std::to_string(int(other.is_crypt_busy()));
              }),
              "1");

    const auto regions = reserved(0);
    const Sector sector0 = boot_sector0();
    clear_locker_messages();
    EXPECT_EQ(thrown([&] { manager->update_boot_code(); }), VXLX_ERROR_CRYPT_MUTEX_HELD);
    // The version test comes before the crypt mutex, so this call answers with the version and not
    // with the mutex.
    EXPECT_EQ(thrown([&] { manager->begin_upgrade(1, 2, alg_id(), key()); }),
              VXLX_ERROR_SAME_VERSION);
    EXPECT_EQ(reserved(0), regions);
    EXPECT_EQ(boot_sector0(), sector0);
    // No message at all: the refusal must come before the host files are unlocked.
    EXPECT_TRUE(locker_messages().empty());

    // open defers the update a second host file asks for while a drive converts.
    HANDLE csc = CreateFileW(u"C:\\Vaultrix.csc", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                             nullptr);
    ASSERT_NE(csc, INVALID_HANDLE_VALUE);
    CloseHandle(csc);
    manager->close();
    // The open itself succeeds. The file is still there afterwards and sector 0 is unchanged, so
    // only the repair was put off.
    EXPECT_EQ(thrown([&] { manager->open(false); }), 0u);
    EXPECT_TRUE(exists(u"C:\\Vaultrix.csc"));
    EXPECT_EQ(boot_sector0(), sector0);

    release.set_value();
    holder.join();
    EXPECT_FALSE(manager->is_crypt_busy());
    manager->close();
    manager->open(false);
    // The first open with the mutex free does the postponed work, and the extra file is gone.
    EXPECT_FALSE(exists(u"C:\\Vaultrix.csc"));
    EXPECT_EQ(test_support::read_boot_chain(disk0()).image, boot_code());
}

TEST_F(DiskManager, FailedBeginLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::size_t boot_code_bytes;
        const char16_t* vxfs_megabytes;
        DWORD code;
    };
    // The first row fails on the size of the boot code, the second on the space for the volume, so
    // the undo is tried after two different failures.
    const Case cases[] = {
        {"boot code too large", 655200, u"9", 0xE0040003},
        {"no partition has room for the VXFS", 3000, u"400", 0xE003000E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sector before = boot_sector0();
        write_boot_code(c.boot_code_bytes);
        host().set_setting(u"Disk", u"Vxfs.DefaultSize", c.vxfs_megabytes);
        auto manager = make_manager();
        EXPECT_EQ(thrown([&] { pending_install(*manager); }), c.code);
        expect_nothing_pending(*manager, before);

        // With ordinary sizes back, the same object must be able to begin. This would fail if the
        // earlier attempt had left it, the event or the driver half set.
        write_boot_code(3000);
        host().set_setting(u"Disk", u"Vxfs.DefaultSize", u"9");
        EXPECT_EQ(thrown([&] { pending_install(*manager); }), 0u);
        manager->abandon_install();
    }
}

// Installs once for each registry choice and compares the place of the information with the start
// of C:. The boot record must name that same place.
TEST_F(DiskManager, DiskInfoLocationChoosesTheHostFileOrTheSpareSectors) {
    struct Case {
        const char* name;
        bool set;
        DWORD value;
        bool before_partition;
    };
    const Case cases[] = {
        {"absent: in the VXFS host file", false, 0, false},
        {"1: in the VXFS host file", true, 1, false},
        {"0: before the first partition", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_DISK_MANAGER_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The value outlives a manager, so the row for an absent value deletes it instead of
        // trusting that it was never set.
        if (c.set)
            RegSetValueExW(key, u"DiskInfoLocation", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&c.value), sizeof c.value);
        else
            RegDeleteValueW(key, u"DiskInfoLocation");
        RegCloseKey(key);
        auto manager = make_manager();
        install(*manager);
        const std::uint64_t info = VXLX_disk(host(), 0, device()).get_first_info_sector();
        EXPECT_EQ(info < c_first, c.before_partition) << info;
        std::uint64_t recorded = 0;
        std::memcpy(&recorded, boot_sector0().data() + 28, 8);
        EXPECT_EQ(recorded, info);
        Sector mbr{};
        manager->read_saved_mbr(mbr);
        // Uninstalls with the saved MBR so that the next row starts without an installation.
        manager->uninstall(mbr);
    }
}

TEST_F(DiskManager, OtherEncryptedDisksGetDiskInfoUnderTheNewKey) {
    struct Case {
        const char* name;
        const char16_t* clear_setting;
        bool recreated;
    };
    // The row without a setting runs first, since a setting once made would still be there for the
    // rows after it.
    const Case cases[] = {
        {"default clears and recreates", nullptr, true},
        {"0 leaves them alone", u"0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.clear_setting) host().set_setting(u"Disk", u"Install.ClearCryptList", c.clear_setting);
        // Disk 1 holds a run under the key the fixture's driver had first.
        const std::array<std::uint8_t, 32> old_key{0x42, 0x17, 0x99};
        // Replaces the driver's key so that disk 1 is encrypted under a key other than the one the
        // install brings.
        VXLX_driver_interface(device()).set_key(alg_id(), old_key);
        VXLX_disk other(host(), disk, device());
        other.create_disk_info(7, 8, alg_id(), 1);
        other.set_key_check(other.get_driver_key_check());
        // Leaves one recorded run of 64 sectors, which is what makes create_other_disk_info
        // consider this disk.
        other.crypt_sectors(1, partition_first, 64, nullptr);
        const std::uint64_t old_check = other.get_key_check();

        auto manager = make_manager();
        pending_install(*manager);
        const std::uint64_t new_check = other.get_driver_key_check();
        // If both keys had the same check value, the comparisons below could not tell the two
        // outcomes apart.
        ASSERT_NE(new_check, old_check);
        VXDRV_disk_state state;
        other.get_disk_state(state);
        if (c.recreated) {
            EXPECT_EQ(other.get_key_check(), new_check);
            EXPECT_EQ(other.get_machine_id(), 0x22u);
            // Recreating the information also empties the list of runs. In the other row the run
            // and the old check value are both still there.
            EXPECT_EQ(state.count, 0u);
        } else {
            EXPECT_EQ(other.get_key_check(), old_check);
            EXPECT_EQ(state.count, 1u);
        }
        manager->abandon_install();
    }
}

// Answers 0 to every notice: the conversion runs until the power goes.
struct GoOn : VXLX_progress_sink {
    DWORD notify(DWORD, const void*, DWORD) override { return 0; }
};

// Cuts the power in mid-conversion and reboots, once with the key available at boot and once
// without. The file must be whole after each recovery, and a last run without a cut must complete
// the conversion.
TEST_F(DiskManager, PowerCutDuringConversionIsFinishedAfterTheReboot) {
    struct Case {
        const char* name;
        bool key_handed_over;  // else the driver boots without it
        bool mount;            // open without the no-mount flag
    };
    const Case cases[] = {
        {"key handed over at boot", true, true},
        {"key given by handle_power_fail", false, false},
    };
    // Written before the VXFS exists, so it lies in the first chunk the cut hits.
    std::vector<std::uint8_t> data(4 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13 + i / 512);
    HANDLE file =
        CreateFileW(u"C:\\DATA.BIN", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr));
    CloseHandle(file);
    auto manager = make_manager();
    install(*manager);
    const VXLX_crypt_letter table[] = {{'c', VXLX_CRYPT_MODE_WHOLE}};
    GoOn sink;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The disk takes this much writing and then loses power, which places the cut inside the
        // conversion.
        current_disk(0)->faults().set_write_budget(1500);
        EXPECT_NE(thrown([&] { manager->apply_cryption(table, &sink); }), 0u);
        // Makes sure that the failure above came from the cut and not from some earlier refusal.
        ASSERT_TRUE(current_disk(0)->faults().power_lost());
        manager.reset();

        ASSERT_NO_FATAL_FAILURE(reboot_machine(c.key_handed_over));
        manager = make_manager();
        // open takes the no-mount flag, hence the negation.
        manager->open(!c.mount);
        VXLX_disk boot(host(), 0, device());
        // With the key at hand the driver has finished the interrupted chunk during boot. Without
        // it the chunk is still waiting.
        EXPECT_EQ(boot.is_power_fail_pending(), !c.key_handed_over);
        // Called in both rows; where nothing is pending it must do no harm to the data.
        manager->handle_power_fail(key());
        EXPECT_FALSE(boot.is_power_fail_pending());
        EXPECT_EQ(read_platform_file(u"C:\\DATA.BIN"), data);
    }
    // What the cuts left is a state the next run simply completes.
    manager->apply_cryption(table, &sink);
    VXDRV_disk_state state;
    VXLX_disk(host(), 0, device()).get_disk_state(state);
    EXPECT_GT(state.count, 0u);
    EXPECT_EQ(read_platform_file(u"C:\\DATA.BIN"), data);
}

// A child process sets the event and is killed, so no destructor clears it. The event must block
// installs until a reboot and no longer.
TEST_F(DiskManager, EventLeftByAKilledProcessIsGoneAfterAReboot) {
    auto manager = make_manager();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The kernel's threads of this process rest when the child is forked.
    const pid_t pid = test_support::fork_when_others_sleep();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, event_name);
        // The child reports over the pipe and leaves the judgement to the parent.
        const char ok = event != nullptr && SetEvent(event) ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        // Keeps the handle open until the kill, so the child never reaches an orderly exit.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // Waits at most 30 seconds. A child that fails to answer leaves ok at 0, and the assertion
    // below reports it.
    pollfd told{ready[0], POLLIN, 0};
    if (::poll(&told, 1, 30000) == 1) (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(ok, '1');

    EXPECT_TRUE(manager->is_partially_installed());
    EXPECT_EQ(thrown([&] { pending_install(*manager); }), VXLX_ERROR_INSTALL_PENDING);
    // This manager has no chain of its own, so the abandon succeeds without doing anything and the
    // event stays set.
    EXPECT_EQ(thrown([&] { manager->abandon_install(); }), 0u);
    EXPECT_TRUE(manager->is_partially_installed());

    // A reboot starts a fresh run/ folder, as the kernel host does at start.
    manager.reset();
    // Done only after the manager is gone, so no live object loses the files it stands on.
    std::filesystem::remove_all(machine().path("run"));
    std::filesystem::create_directories(machine().path("run"));
    manager = make_manager();
    EXPECT_FALSE(manager->is_partially_installed());
    EXPECT_EQ(thrown([&] { pending_install(*manager); }), 0u);
}

// ---- the machine's own file locker across a crash ------------------------

class DiskManagerBesideTheLocker : public DiskManager {
protected:
    void SetUp() override {
        DiskManager::SetUp();
        // A failed assertion ends only the function it stands in, so the base SetUp can fail and
        // still return here.
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(install_locker_driver());
    }
};

// The power goes off the moment each of the disk manager's windows unlocks
// the host files, as a kill of the kernel host inside it would leave the
// machine: the next boot finds them locked, and the next window, which
// unlocks for itself, still does its work and locks them again. The rows
// run in order on one machine, each leaving it as the next one needs it.
TEST_F(DiskManagerBesideTheLocker, locker_ACrashInsideEachWindowBootsLockedAndTheNextWindowWorks) {
    using Step = std::function<void(VXLX_disk_manager&)>;
    // prepare may be empty and runs before the crash is armed. open is the step in which the power
    // goes off.
    struct Window {
        const char* name;
        Step prepare, open;
    };
    const Step mount = [](VXLX_disk_manager& m) { m.open(false); };
    const Sector former = pattern_sector(0x30);
    const Window windows[] = {
        {"begin_install to its commit", nullptr,
         [&](VXLX_disk_manager& m) { pending_install(m); }},
        {"update_boot_code", mount, [](VXLX_disk_manager& m) { m.update_boot_code(); }},
        {"regenerate_boot_host_file",
         [](VXLX_disk_manager&) {
             // The lock is lifted for the rename and put back at once, so the open under test has
             // to do its own unlocking.
             ASSERT_EQ(set_file_lock(0), DWORD(ERROR_SUCCESS));
             ASSERT_TRUE(SetFileAttributesW(u"C:\\Vaultrix.rsv", FILE_ATTRIBUTE_NORMAL));
             // Leaves the host file only under the other name, which is what sends the next open
             // into the regeneration.
             ASSERT_TRUE(MoveFileW(u"C:\\Vaultrix.rsv", u"C:\\Vaultrix.csc"));
             ASSERT_EQ(set_file_lock(1), DWORD(ERROR_SUCCESS));
         },
         mount},
        {"begin_emergency_boot_recovery",
         [&](VXLX_disk_manager& m) {
             m.open(false);
             VXLX_driver_interface driver(device());
             driver.set_boot_flags(BYTE(driver.get_boot_flags() | 0x80));
         },
         [](VXLX_disk_manager& m) { m.begin_emergency_boot_recovery(); }},
        {"uninstall", mount, [&](VXLX_disk_manager& m) { m.uninstall(former); }},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        auto manager = make_manager();
        if (w.prepare) {
            ASSERT_NO_FATAL_FAILURE(w.prepare(*manager));
        }
        // Armed after prepare, since an unlock during the preparation would otherwise set off the
        // crash too soon.
        crash_at_next_unlock();
        try {
            w.open(*manager);  // fails as it may once the kernel is gone
        } catch (...) {
        }
        // The kernel halts at the unlock, so a kernel still running means that this row tested
        // nothing.
        EXPECT_TRUE(kernel().halted()) << "the window never unlocked";
        manager.reset();
        ASSERT_NO_FATAL_FAILURE(reboot_machine());
        EXPECT_TRUE(locker_driver().locked()) << "after the crash";

        manager = make_manager();
        // Which branch runs depends on what the crash left in sector 0. After the cut in
        // begin_install there is no boot record yet, so the next window is a complete install.
        if (manager->is_installed()) {
            EXPECT_EQ(thrown([&] {
                          manager->open(false);
                          manager->update_boot_code();
                      }),
                      0u);
            EXPECT_EQ(test_support::read_boot_chain(disk0()).image, boot_code());
        } else {
            EXPECT_EQ(thrown([&] { install(*manager); }), 0u);
            EXPECT_TRUE(manager->is_installed());
        }
        EXPECT_TRUE(locker_driver().locked()) << "after the next window";
        // Tries a change on the locked file itself, so the lock is shown to work and not just to
        // be reported.
        EXPECT_FALSE(SetFileAttributesW(u"C:\\Vaultrix.rsv", FILE_ATTRIBUTE_NORMAL));
    }
}

}  // namespace
