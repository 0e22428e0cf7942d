// The boot image on the fixture's disk 1 (active FAT partition F:): placed by
// the sector locator and by retrieval pointers, read back as the boot
// record's loader would, the chain field of sector 0 repointed, the host
// files replaced in one step, and the second host name handled.

#include "disk/boot_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/boot_placeholders.h"
#include "support/boot_chain_reader.h"
#include "support/call_outcome.h"
#include "support/disk_machine_fixture.h"
#include "support/host_double.h"
#include "support/recording_sink.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/filter_ports.h"
#include "win32/find.h"
#include "win32/handles.h"
#include "win32/volumes.h"

namespace {

constexpr char16_t kHost[] = u"F:\\Vaultrix.rsv";
constexpr char16_t kSecond[] = u"F:\\Vaultrix.csc";
constexpr DWORD kHostAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

std::vector<std::uint8_t> image_of(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(seed + i * 7 + i / 509);
    return bytes;
}

std::uint64_t chain_field(const std::array<std::uint8_t, 512>& sector) {
    std::uint64_t value = 0;
    std::memcpy(&value, sector.data() + 20, sizeof value);
    return value;
}

void make_file(const std::u16string& path, std::span<const std::uint8_t> bytes, DWORD attributes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(bytes.empty() || WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
}

// Names in F:\ starting with "$VX": temporary host files left behind.
std::vector<std::u16string> temp_files() {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(u"F:\\$VX*", &data);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.emplace_back(data.cFileName);
    while (FindNextFileW(search, &data));
    FindClose(search);
    return names;
}

bool traced(const RecordingSink& sink, const std::string& text) {
    const auto lines = sink.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
}

struct RecordingLocker : win32::FilterPort {
    std::vector<std::uint32_t> messages;
    HRESULT message(std::span<const std::uint8_t> in, std::span<std::uint8_t>,
                    DWORD& returned) override {
        std::uint32_t value = 0;
        if (in.size() == sizeof value) std::memcpy(&value, in.data(), sizeof value);
        messages.push_back(value);
        returned = 0;
        return 0;
    }
};

class BootImage : public DiskMachineFixture {
protected:
    void SetUp() override {
        DiskMachineFixture::SetUp();
        if (HasFatalFailure()) return;
        disk_ = std::make_unique<VXLX_disk>(host_, disk, device());
        boot_ = std::make_unique<VXLX_boot_image>(host_, *disk_);
    }
    void TearDown() override {
        win32::register_filter_port(u"\\SvaultrixFileLocker", nullptr);
        boot_.reset();
        disk_.reset();
        DiskMachineFixture::TearDown();
    }

    std::u16string write_boot_code(std::span<const std::uint8_t> bytes) {
        std::ofstream out(machine().path("BOOTCODE.BIN"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return machine().wide("BOOTCODE.BIN");
    }

    // Sector 0 of disk 1 as an installed boot record with `chain` at 20.
    std::array<std::uint8_t, 512> install_boot_record(std::uint64_t chain) {
        std::array<std::uint8_t, 512> sector = raw_sector(disk, 0);
        const auto tmpl = boot_record_template();
        std::copy(tmpl.begin(), tmpl.begin() + 440, sector.begin());
        std::memcpy(sector.data() + 3, "Vaultrix \0", 10);
        sector[13] = 5, sector[14] = 2, sector[15] = 0;
        std::memcpy(sector.data() + 20, &chain, sizeof chain);
        disk_->write_sectors(0, 1, sector.data());
        return sector;
    }

    test_support::BootChain read_chain() {
        return test_support::read_boot_chain([this](std::uint64_t s, test_support::SectorBytes& out) {
            out = raw_sector(disk, s);
            return true;
        });
    }

    std::vector<std::uint64_t> host_file_sectors(const std::u16string& path = kHost) {
        std::vector<std::uint64_t> sectors(4096);
        sectors.resize(disk_->map_file_sectors(path, sectors));
        return sectors;
    }

    HostDouble host_;
    std::unique_ptr<VXLX_disk> disk_;
    std::unique_ptr<VXLX_boot_image> boot_;
};

TEST_F(BootImage, PiecesAndChainFollowTheImageSize) {
    struct Case {
        std::size_t size;
        std::uint64_t pieces, formatted, walked;
    };
    // 61,440 bytes fill 128 sectors exactly: a second piece and a 129th
    // formatted sector, but the chain ends at the sector of the last byte.
    const Case cases[] = {{61439, 1, 128, 128}, {61440, 2, 129, 128}, {61441, 2, 129, 129}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        install_boot_record(0);
        const auto bytes = image_of(c.size, std::uint8_t(c.size));
        RecordingSink sink;
        const std::uint64_t first = boot_->load_boot_image(write_boot_code(bytes), "Boot");
        EXPECT_TRUE(traced(sink, "Sector count=" + std::to_string(c.formatted)));
        EXPECT_TRUE(traced(sink, "File can not be mapped by defrag API")) << "FAT: the locator";

        const test_support::BootChain chain = read_chain();
        ASSERT_EQ(chain.error, "");
        EXPECT_EQ(chain.first, first);
        EXPECT_EQ(chain.sectors.size(), c.walked);
        EXPECT_TRUE(chain.image == bytes) << "the loader gets BOOTCODE.BIN exactly";

        const std::vector<std::uint64_t> file = host_file_sectors();
        ASSERT_EQ(file.size(), c.pieces * 128) << "pieces of 64 KB";
        EXPECT_EQ(file.front(), first) << "the chain starts at the file's lowest sector";
        EXPECT_TRUE(std::equal(chain.sectors.begin(), chain.sectors.end(), file.begin()))
            << "the chain runs over the file's sectors in disk order";
        const auto after = test_support::decode_chain_sector(file[c.formatted - 1],
                                                             raw_sector(disk, file[c.formatted - 1]));
        EXPECT_TRUE(after.magic && after.sealed && after.type == 4 &&
                    after.index == c.formatted - 1)
            << "the last formatted sector";
        if (c.formatted < file.size()) {
            EXPECT_FALSE(test_support::decode_chain_sector(file[c.formatted],
                                                           raw_sector(disk, file[c.formatted]))
                             .magic)
                << "sectors past the chain stay unused";
        }

        std::vector<VXDRV_sector_run> runs(8);
        runs.resize(boot_->get_boot_image_runs(first, runs));
        std::uint64_t covered = 0;
        for (const auto& run : runs) covered += run.count;
        EXPECT_EQ(covered, c.walked);
        EXPECT_EQ(runs.front().first, first);
        EXPECT_EQ(GetFileAttributesW(kHost) & kHostAttributes, kHostAttributes);
        EXPECT_TRUE(temp_files().empty());
    }
    EXPECT_EQ(boot_->get_boot_image_runs(0, {}), 0u);
}

TEST_F(BootImage, DisplayCharactersAreTheBannerThenTheSpinner) {
    install_boot_record(0);
    const std::string banner = "Starting\n\rPlease wait\n\r";
    boot_->load_boot_image(write_boot_code(image_of(30 * 480 + 1, 3)), banner.c_str());
    const test_support::BootChain chain = read_chain();
    ASSERT_EQ(chain.error, "");
    ASSERT_EQ(chain.display.size(), 31u);  // one byte past 30 full sectors
    EXPECT_EQ(chain.display.substr(0, banner.size()), banner);
    EXPECT_EQ(chain.display.substr(banner.size()), "-\b\\\b|\b/\b") << "one spinner turn";
}

TEST_F(BootImage, BootRecordGetsOnlyItsChainFieldRepointed) {
    const auto before = install_boot_record(0x1234);
    const std::uint64_t first = boot_->load_boot_image(write_boot_code(image_of(1000, 1)), nullptr);
    auto after = raw_sector(disk, 0);
    EXPECT_EQ(chain_field(after), first);
    std::memcpy(after.data() + 20, before.data() + 20, 8);
    EXPECT_EQ(after, before) << "nothing else of sector 0 changes";
}

TEST_F(BootImage, SectorZeroWithoutBootRecordIsLeftAlone) {
    const auto mbr = raw_sector(disk, 0);
    const std::uint64_t first = boot_->load_boot_image(write_boot_code(image_of(700, 2)), nullptr);
    EXPECT_EQ(raw_sector(disk, 0), mbr);
    const auto chain = test_support::read_boot_chain_at(
        [this](std::uint64_t s, test_support::SectorBytes& out) {
            out = raw_sector(disk, s);
            return true;
        },
        first);
    EXPECT_EQ(chain.error, "");
    EXPECT_EQ(chain.display, "  ") << "no banner: blanks";
}

TEST_F(BootImage, BadBootCodeFilesAreRefusedWithNothingWritten) {
    const auto mbr = install_boot_record(77);
    CreateDirectoryW(u"F:\\Folder", nullptr);
    struct Case {
        const char* name;
        std::u16string path;
        DWORD code;
    };
    const std::u16string missing = machine().wide("NOBOOTCODE.BIN");
    const std::u16string empty = write_boot_code({});
    const Case cases[] = {
        {"missing", missing, VXLX_ERROR_BOOT_IMAGE_OPEN},
        {"a folder", u"F:\\Folder", VXLX_ERROR_BOOT_IMAGE_OPEN},
        {"empty", empty, VXLX_ERROR_BOOT_IMAGE_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrown([&] { boot_->load_boot_image(c.path, "x"); }), c.code);
    }
    const auto too_large = image_of(655200, 9);
    EXPECT_EQ(thrown(
                  [&] { boot_->load_boot_image(write_boot_code(too_large), "x"); }),
              VXLX_ERROR_BOOT_IMAGE_TOO_LARGE);
    EXPECT_EQ(thrown([&] { boot_->read_boot_image(write_boot_code(too_large)); }),
              VXLX_ERROR_BOOT_IMAGE_TOO_LARGE);
    EXPECT_TRUE(boot_->image().empty());
    EXPECT_EQ(raw_sector(disk, 0), mbr);
    EXPECT_EQ(GetFileAttributesW(kHost), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(BootImage, RetrievalPointersPlaceTheLargestImage) {
    machine().reload(
        "[disk.1]\nImage = disks/disk1.img\n"
        "[letter.F]\nDisk = 1\nPartition = 1\nFileSystem = NTFS\n");
    install_boot_record(0);
    const auto bytes = image_of(VXLX_BOOT_IMAGE_MAX_BYTES, 5);
    RecordingSink sink;
    const std::uint64_t first = boot_->load_boot_image(write_boot_code(bytes), "B");
    EXPECT_TRUE(traced(sink, "Using defrag api mode sector mapping"));
    const test_support::BootChain chain = read_chain();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.first, first);
    EXPECT_EQ(chain.sectors.size(), VXLX_BOOT_CHAIN_MAX_SECTORS);
    EXPECT_TRUE(chain.image == bytes);
    const auto file = host_file_sectors();
    EXPECT_EQ(file.size(), 11u * 128) << "11 pieces, more sectors than a chain may hold";
    EXPECT_EQ(file.front(), first);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(BootImage, ReadOnlyFilesAtTheTargetNamesAreReplaced) {
    const std::vector<std::uint8_t> junk(1500, 0xEE);
    make_file(kHost, junk, kHostAttributes);
    make_file(kSecond, junk, kHostAttributes);
    install_boot_record(0);
    const auto bytes = image_of(5000, 8);
    boot_->load_boot_image(write_boot_code(bytes), "x");
    EXPECT_TRUE(read_chain().image == bytes);
    EXPECT_EQ(host_file_sectors().size(), 128u) << "the new host file took the name";
    EXPECT_EQ(GetFileAttributesW(kSecond), INVALID_FILE_ATTRIBUTES) << "the second name is deleted";
    EXPECT_EQ(GetFileAttributesW(kHost) & kHostAttributes, kHostAttributes);
}

TEST_F(BootImage, FailedMoveKeepsTheOldHostFileAndChainField) {
    install_boot_record(0);
    const auto old_bytes = image_of(3000, 4);
    const std::uint64_t old_first = boot_->load_boot_image(write_boot_code(old_bytes), "old");
    const auto old_sectors = host_file_sectors();

    // Held open without delete sharing, the old file cannot be replaced.
    HANDLE held = CreateFileW(kHost, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    RecordingSink sink;
    EXPECT_EQ(thrown(
                  [&] { boot_->load_boot_image(write_boot_code(image_of(4000, 6)), "new"); }),
              VXLX_ERROR_BOOT_HOST_FILE);
    CloseHandle(held);
    EXPECT_TRUE(traced(sink, "failed error=")) << "the move is what failed";

    EXPECT_EQ(chain_field(raw_sector(disk, 0)), old_first);
    const test_support::BootChain chain = read_chain();
    EXPECT_EQ(chain.error, "");
    EXPECT_TRUE(chain.image == old_bytes);
    EXPECT_EQ(host_file_sectors(), old_sectors);
    EXPECT_EQ(GetFileAttributesW(kHost) & kHostAttributes, kHostAttributes);
    EXPECT_TRUE(temp_files().empty());
}

// The retrieval-pointer path: the locator path shares the clean-up.
TEST_F(BootImage, PieceThatDoesNotFitDeletesTheTemporaryFile) {
    machine().reload(
        "[disk.1]\nImage = disks/disk1.img\n"
        "[letter.F]\nDisk = 1\nPartition = 1\nFileSystem = NTFS\n");
    const auto mbr = install_boot_record(0);
    // Room for the image but not for its second 64 KB piece.
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"F:\\", &available, &total, &free));
    HANDLE filler = CreateFileW(u"F:\\Filler.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(filler, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = LONGLONG(available.QuadPart) - 100 * 1024;
    ASSERT_TRUE(SetFilePointerEx(filler, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(filler));
    CloseHandle(filler);

    EXPECT_EQ(thrown([&] { boot_->load_boot_image(write_boot_code(image_of(61441, 1)), "x"); }),
              VXLX_ERROR_BOOT_PIECE_WRITE);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(GetFileAttributesW(kHost), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(raw_sector(disk, 0), mbr);
}

TEST_F(BootImage, SecondHostNameDecidesWhetherToRegenerate) {
    struct Case {
        const char* name;
        bool rsv, csc, hold_csc;
        bool regenerate, rsv_after, csc_after;
        std::vector<std::uint32_t> locker;
    };
    const Case cases[] = {
        {"neither", false, false, false, false, false, false, {}},
        {"host file only", true, false, false, false, true, false, {}},
        {"both", true, true, false, true, true, true, {}},
        {"second alone is renamed", false, true, false, false, true, false, {2, 1}},
        {"second alone, rename fails", false, true, true, true, false, true, {2, 1}},
    };
    const std::vector<std::uint8_t> bytes(600, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char16_t* name : {kHost, kSecond}) {
            SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(name);
        }
        if (c.rsv) make_file(kHost, bytes, kHostAttributes);
        if (c.csc) make_file(kSecond, bytes, kHostAttributes);
        auto locker = std::make_shared<RecordingLocker>();
        win32::register_filter_port(u"\\SvaultrixFileLocker", locker);
        HANDLE held = c.hold_csc ? CreateFileW(kSecond, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                 : INVALID_HANDLE_VALUE;

        EXPECT_EQ(boot_->regenerate_boot_host_file(), c.regenerate);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(GetFileAttributesW(kHost) != INVALID_FILE_ATTRIBUTES, c.rsv_after);
        EXPECT_EQ(GetFileAttributesW(kSecond) != INVALID_FILE_ATTRIBUTES, c.csc_after);
        if (c.rsv_after) {
            EXPECT_EQ(GetFileAttributesW(kHost) & kHostAttributes, kHostAttributes);
        }
        EXPECT_EQ(locker->messages, c.locker);
    }
}

}  // namespace
