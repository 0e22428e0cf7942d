// VXFS volume devices: size and geometry, the sector mapping onto raw disk
// transfers, the disk control codes, names, the UNC reparse device, mount
// failures that leave nothing behind, and the dismount with and without
// force, also from the last release of a removed host disk.

#include "vxfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nt/stub_file_system.h"
#include "pnp_test_helpers.h"
#include "support/driver_fixture.h"
#include "utils.h"

namespace {

using Entry = VXDRV_vxfs_map_entry;

// Packs the entries end to end in their encoded form, entry i at byte i * Entry::size, which is
// the map layout vxdrv_mount_volume() takes. An entry is written {first image sector, first disk
// sector, sector count}. No entries give an empty vector.
std::vector<UCHAR> wire(const std::vector<Entry>& entries) {
    std::vector<UCHAR> bytes(entries.size() * Entry::size);
    for (std::size_t i = 0; i < entries.size(); ++i)
        vxproto::encode(entries[i], VXDRV_bytes<Entry::size>(bytes.data() + i * Entry::size, Entry::size));
    return bytes;
}

// Fills whole sectors with bytes that depend on the first sector, the sector's place in the run
// and the byte offset, so swapped or shifted sectors show. Places in a run step by 13 and first
// sectors by 7, so sector 10 of pattern(90, 20) starts with another byte than pattern(100, 1).
// Compare only against the run that was written.
std::vector<std::byte> pattern(std::uint64_t first_sector, std::size_t sectors) {
    std::vector<std::byte> bytes(sectors * VXDRV_SECTOR_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::byte((first_sector * 7 + i / VXDRV_SECTOR_SIZE * 13 + i) & 0xFF);
    return bytes;
}

struct Result {
    NTSTATUS status;
    ULONG_PTR information;
};

constexpr char16_t volume_name[] = u"\\Device\\VaultrixFSVolumes\\Disk0";
constexpr char link_mount_name[] = "\\VaultrixFs";
constexpr char16_t link_path[] = u"\\GLOBAL??\\VaultrixFs";
constexpr char unc_mount_name[] = "\\Vaultrix\\VxFs";

// A read or write sent to the volume and not yet waited for.
struct Transfer {
    // The I/O manager signals the event and fills the status block when the request completes, so
    // a pending Transfer has to stay alive and in place until wait() returns.
    KEVENT done{};
    IO_STATUS_BLOCK io{};
    // What IoCallDriver returned. wait() blocks only when this is STATUS_PENDING.
    NTSTATUS sent = STATUS_SUCCESS;

    // The length is passed apart from the buffer so that a test can ask for 0 bytes or for less
    // than the buffer holds. A failed assertion in here returns from send() only, not from the
    // test.
    void send(PDEVICE_OBJECT device, UCHAR major, LONGLONG offset, std::vector<std::byte>& buffer,
              ULONG length) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        LARGE_INTEGER at;
        at.QuadPart = offset;
        PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer.data(), length, &at, &done, &io);
        ASSERT_NE(irp, nullptr);
        sent = IoCallDriver(device, irp);
    }
    Result wait() {
        if (sent == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            return {io.Status, io.Information};
        }
        // The request ended without pending, so the driver's return value is the answer and there
        // is nothing to wait for.
        return {sent, io.Information};
    }
};

class driver_vxfs : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        fs_ = nt::StubFileSystem::install({});
        ASSERT_NE(fs_, nullptr);
        // Counted with no volume mounted, so a mounted volume shows as one thread more, and a
        // thread left behind shows in expect_nothing_left().
        threads_ = kernel().running_threads();
        // Set last, so what the setup above allocated belongs to the baseline and is not reported
        // as a leak.
        set_pool_baseline();
    }

    // Nothing of a volume may outlive its dismount or a failed mount.
    void TearDown() override {
        // A test that stopped at a fatal failure may still have its volume mounted, and the checks
        // would then only pile more failures onto the real one.
        if (!HasFatalFailure()) expect_nothing_left();
        DriverFixture::TearDown();
    }

    // Covers each thing a mount can create: the volume device, the link, the device attached to
    // Mup, the worker thread and pool memory. FailedMountsLeaveNothingBehind also calls it after
    // each refused mount.
    void expect_nothing_left() {
        EXPECT_EQ(kernel().device(volume_name), nullptr);
        nt::NameTarget target;
        EXPECT_FALSE(NT_SUCCESS(nt::resolve_name(link_path, nt::LastLink::open, target)));
        EXPECT_EQ(kernel().device(u"\\Device\\Mup")->AttachedDevice, nullptr);
        EXPECT_EQ(kernel().running_threads(), threads_);
        EXPECT_EQ(kernel().pool().leak_report(), "");
    }

    // The defaults give the link form with the volume starting at image sector 0. The share form
    // needs both unc_mount_name and link 0. The encoded map is a local that is gone when this
    // returns.
    ULONG mount(const std::vector<Entry>& entries, ULONG first_fat_sector = 0,
                const char* name = link_mount_name, UCHAR link = 1) {
        const std::vector<UCHAR> bytes = wire(entries);
        return vxdrv_mount_volume(disk_, name, first_fat_sector, ULONG(entries.size()),
                                  bytes.data(), link);
    }

    PDEVICE_OBJECT volume_device() { return kernel().device(volume_name); }
    // Null while nothing is mounted. The pointer goes stale at dismount, so fetch it again after
    // each mount.
    vxdrv_volume_extension* volume() { return disk_->vxfs_volume; }

    // Sends one request and waits for it. Length 0 stands for the whole buffer, so a request of
    // really 0 bytes has to go through Transfer, as the refused cases of the size test do.
    Result transfer(UCHAR major, LONGLONG offset, std::vector<std::byte>& buffer,
                    ULONG length = 0) {
        Transfer t;
        t.send(volume_device(), major, offset, buffer, length ? length : ULONG(buffer.size()));
        return t.wait();
    }

    // The output length is separate from the size of the vector, so a test can declare 23 bytes
    // and keep guard bytes behind them. Empty vectors are passed as null pointers.
    Result control(ULONG code, std::vector<UCHAR>& in, std::vector<UCHAR>& out, ULONG out_length) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, volume_device(),
                                                 in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                                 out.empty() ? nullptr : out.data(), out_length,
                                                 FALSE, &done, &io);
        if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0};
        // The event and the status block are on this stack frame, so a pending request must be
        // waited out before returning.
        if (IoCallDriver(volume_device(), irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return {io.Status, io.Information};
    }

    // Opens a path through the object manager, the way a program's open arrives, and hands the
    // status back for the caller to judge. The handle starts as null, and a caller that gets one
    // must close it.
    HANDLE open(const std::u16string& path, NTSTATUS& status) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE handle = nullptr;
        status = ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                              FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        return handle;
    }

    // Works on the simulated disk's store directly, around the driver, so the tests can check the
    // volume's sector mapping against an independent view. Sectors here are disk sectors, not
    // image sectors.
    void write_disk(std::uint64_t sector, const std::vector<std::byte>& bytes) {
        ASSERT_EQ(bus().disk(0)->store().write(sector, bytes), STATUS_SUCCESS);
    }
    std::vector<std::byte> read_disk(std::uint64_t sector, std::size_t sectors) {
        std::vector<std::byte> bytes(sectors * VXDRV_SECTOR_SIZE);
        EXPECT_EQ(bus().disk(0)->store().read(sector, bytes), STATUS_SUCCESS);
        return bytes;
    }

    // Host disk 0, whose extension also holds the mounted volume. It must not be used once the
    // last reference to the disk is released.
    vxdrv_device_extension* disk_ = nullptr;
    nt::StubFileSystem* fs_ = nullptr;
    std::size_t threads_ = 0;
};

// ---- size, geometry and the sector mapping ------------------------------------

TEST_F(driver_vxfs, SizeFromTheMapAndReadsUpToTheVolumesEnd) {
    // The image has 40960 sectors and the volume starts at image sector 64, so it is 40960 - 64 =
    // 40896 sectors or 20938752 bytes long.
    ASSERT_EQ(mount({{0, 70000, 40960}}, 64), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(disk_->vxfs_mounted, 1u);

    std::vector<UCHAR> in, out(24);
    ASSERT_EQ(control(IOCTL_DISK_GET_DRIVE_GEOMETRY, in, out, 24).status, STATUS_SUCCESS);
    DISK_GEOMETRY geometry;
    std::memcpy(&geometry, out.data(), sizeof geometry);
    EXPECT_EQ(geometry.Cylinders.QuadPart, 319);
    EXPECT_EQ(volume()->volume_length, 20938752u);

    // The volume's last sector is image sector 40959, disk sector 110959.
    const auto last = pattern(110959, 1);
    write_disk(110959, last);
    std::vector<std::byte> buffer(VXDRV_SECTOR_SIZE);
    // Volume offsets count from the first FAT sector: this one is volume sector 40895, plus 64
    // gives image sector 40959, plus 70000 gives disk sector 110959.
    const Result ok = transfer(IRP_MJ_READ, 20938752 - 512, buffer);
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(ok.information, 512u);
    EXPECT_EQ(buffer, last);
    EXPECT_EQ(kernel().thread_priority(volume()->thread), KPRIORITY(16));

    struct Case {
        const char* name;
        LONGLONG offset;
        ULONG length;
    };
    // The last offset is 2^63 - 512, a proper multiple of 512. Adding 1024 passes the largest
    // signed 64-bit value, and a sum that wrapped to a negative number would look as if it ended
    // inside the volume.
    const Case refused[] = {
        {"one sector past the end", 20938752, 512},
        {"ending past the end", 20938752 - 512, 1024},
        {"length 0", 0, 0},
        {"unaligned offset", 100, 512},
        {"unaligned length", 0, 500},
        {"negative offset", -512, 512},
        {"offset + length overflows", 0x7FFFFFFFFFFFFE00, 1024},
    };
    std::vector<std::byte> big(1024);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Transfer t;
        // Goes through Transfer because transfer() would turn length 0 into the buffer's 1024
        // bytes. All cases are writes, so one that slipped through could change the disk.
        t.send(volume_device(), IRP_MJ_WRITE, c.offset, big, c.length);
        const Result r = t.wait();
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.information, 0u);
    }
    // The write that ends past the end starts at this very sector, so doing its first half before
    // refusing the rest would show here.
    EXPECT_EQ(read_disk(110959, 1), last);
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(disk_->vxfs_mounted, 0u);
}

TEST_F(driver_vxfs, ImageSectorsMapOntoRawTransfersEntryByEntry) {
    // Image sectors 0-99, an entry of no sectors, 100-199, a gap at
    // 200-299, 300-399. The volume is 300 sectors long (the sum).
    ASSERT_EQ(mount({{0, 1000, 100}, {100, 20000, 0}, {100, 5000, 100}, {300, 9000, 100}}),
              VXDRV_STATUS_SUCCESS);
    machine::DiskFaults& faults = bus().disk(0)->faults();

    // The map is looked up by image sector. Sector 100 is also where the empty entry starts, and
    // the lookup has to pass over it to the entry at disk sector 5000.
    EXPECT_EQ(vxdrv_volume_map_lookup(volume(), 99)->disk_sector, 1000u);
    EXPECT_EQ(vxdrv_volume_map_lookup(volume(), 100)->disk_sector, 5000u);
    EXPECT_EQ(vxdrv_volume_map_lookup(volume(), 250), nullptr);
    // Image sector 399 is found in the map although the volume is only 300 sectors long: the
    // length is the sum of the entries, and the gap pushes the last entry beyond it.
    EXPECT_EQ(vxdrv_volume_map_lookup(volume(), 399)->disk_sector, 9000u);
    EXPECT_EQ(vxdrv_volume_map_lookup(volume(), 400), nullptr);

    // A write spanning two entries is split at their boundary.
    auto data = pattern(90, 20);
    faults.clear_log();
    // Sectors 90 to 99 go to disk sectors 1090 to 1099 and sectors 100 to 109 to 5000 to 5009, in
    // two requests of 10. The caller still sees one write of 20 sectors.
    Result r = transfer(IRP_MJ_WRITE, 90 * 512, data);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 20u * 512);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    for (const machine::DiskRequest& request : faults.log())
        if (request.op == machine::DiskOp::write) writes.emplace_back(request.first, request.count);
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1090, 10}, {5000, 10}}));
    // The two pieces are read back from their separate disk places and joined, which proves that
    // the second one took its data from byte 10 * 512 of the buffer and not from its start.
    auto expected = read_disk(1090, 10);
    const auto second = read_disk(5000, 10);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, data);

    struct Case {
        const char* name;
        LONGLONG first_sector;
        ULONG sectors;
        NTSTATUS status;
        ULONG_PTR done_sectors;
    };
    // A transfer that fails midway reports the bytes moved before the failure. The read at 190
    // gets sectors 190 to 199 and stops at the gap, so 10 are done. The read at 95 gets 95 to 99
    // from the first entry and stops at disk sector 5000, so 5 are done.
    const Case cases[] = {
        {"into the gap", 190, 20, STATUS_NONEXISTENT_SECTOR, 10},
        {"starting in the gap", 250, 1, STATUS_NONEXISTENT_SECTOR, 0},
        {"over a bad disk sector", 95, 10, STATUS_DEVICE_DATA_ERROR, 5},
    };
    // The split write above also lands on this sector, so it is made bad only once that check is
    // over.
    faults.add_bad_sector(5000);
    std::vector<std::byte> buffer(20 * VXDRV_SECTOR_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = transfer(IRP_MJ_READ, c.first_sector * 512, buffer, c.sectors * 512);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.done_sectors * 512);
    }
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
}

// A flush of the volume (a file system's flush of its files) follows the
// queued writes down to the host disk, whose write cache it empties.
TEST_F(driver_vxfs, write_cache_flush_of_the_volume_reaches_the_host_disk) {
    ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
    machine::DiskFaults& faults = bus().disk(0)->faults();
    faults.set_write_cache(true);
    auto data = pattern(0, 8);
    EXPECT_EQ(transfer(IRP_MJ_WRITE, 0, data).status, STATUS_SUCCESS);
    // The volume has reported the write complete, yet its 8 sectors are still in the disk's cache.
    // Without this check the flush could pass with nothing to do.
    EXPECT_EQ(faults.cached_sectors(), 8u);
    // A flush carries no data. With an empty buffer transfer() sends length 0.
    std::vector<std::byte> none;
    faults.clear_log();
    EXPECT_EQ(transfer(IRP_MJ_FLUSH_BUFFERS, 0, none).status, STATUS_SUCCESS);
    EXPECT_EQ(faults.cached_sectors(), 0u);
    EXPECT_EQ(read_disk(1000, 8), data);
    // The log was cleared after the write, and read_disk() goes to the store without a disk
    // request, so the flush is the only entry. The assertion also guards the index below.
    ASSERT_EQ(faults.log().size(), 1u);
    EXPECT_EQ(faults.log()[0].op, machine::DiskOp::flush);
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
}

TEST_F(driver_vxfs, SectorCommandsAddressTheWholeImage) {
    std::vector<UCHAR> sector(VXDRV_SECTOR_SIZE, 0x5A);
    // The second argument chooses the direction, 1 to read and 0 to write. With no volume mounted
    // the command is refused with a status of its own, which the racing test at the end relies on.
    EXPECT_EQ(vxdrv_volume_sector_io(disk_, 1, 0, sector.data()), VXDRV_STATUS_VXFS_NOT_MOUNTED);

    // The entries cover image sectors 0-63, 64-1063 and 2000-2009, so sector 1500 used below falls
    // between the second and the third.
    ASSERT_EQ(mount({{0, 3000, 64}, {64, 8000, 1000}, {2000, 140000, 10}}, 64),
              VXDRV_STATUS_SUCCESS);
    // Image sector 0 is the partition sector, before the first FAT sector.
    const auto partition_sector = pattern(3000, 1);
    write_disk(3000, partition_sector);
    ASSERT_EQ(vxdrv_volume_sector_io(disk_, 1, 0, sector.data()), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(sector.data(), partition_sector.data(), sector.size()), 0);

    std::fill(sector.begin(), sector.end(), 0xA5);
    // These sector numbers count from the start of the image, not from the first FAT sector: 64 is
    // the first sector of the second entry and goes to disk sector 8000. Over the volume device
    // the same sector is at offset 0.
    ASSERT_EQ(vxdrv_volume_sector_io(disk_, 0, 64, sector.data()), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(read_disk(8000, 1), std::vector<std::byte>(512, std::byte{0xA5}));

    // Outside every entry, and an entry past the disk's end.
    EXPECT_EQ(vxdrv_volume_sector_io(disk_, 1, 1500, sector.data()), VXDRV_STATUS_VXFS_READ_FAILED);
    EXPECT_EQ(vxdrv_volume_sector_io(disk_, 0, 1500, sector.data()), VXDRV_STATUS_VXFS_WRITE_FAILED);
    EXPECT_EQ(vxdrv_volume_sector_io(disk_, 1, 2005, sector.data()), VXDRV_STATUS_VXFS_READ_FAILED);
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
}

// ---- device control ----------------------------------------------------------------

TEST_F(driver_vxfs, ControlCodesAnswerFromTheGeometryAndCheckEveryBuffer) {
    ASSERT_EQ(mount({{0, 70000, 40960}}, 64), VXDRV_STATUS_SUCCESS);
    constexpr LONGLONG length = 20938752;
    // The device name has 31 characters of two bytes, so 62 bytes without a terminator. The full
    // answer puts a two-byte length in front, 64 bytes in all.
    constexpr ULONG name_bytes = 31 * 2;  // \Device\VaultrixFSVolumes\Disk0

    struct Case {
        const char* name;
        ULONG code;
        ULONG in, out;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Most answers are tried at their exact size and one byte below. The layouts hold one
    // partition entry: 4 + 4 + 32 = 40 bytes, and 48 + 144 = 192 in the extended form. The device
    // name differs from the rest: a buffer of 4 to 63 bytes gets STATUS_BUFFER_OVERFLOW and 4
    // bytes, and only below 4 is the request refused outright.
    const Case cases[] = {
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, STATUS_SUCCESS, 24},
        {"geometry short", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 0, 32, STATUS_SUCCESS, 32},
        {"partition short", IOCTL_DISK_GET_PARTITION_INFO, 0, 31, STATUS_BUFFER_TOO_SMALL, 0},
        {"layout", IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 40, STATUS_SUCCESS, 40},
        {"layout short", IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 144, STATUS_SUCCESS, 144},
        {"partition ex short", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 143, STATUS_BUFFER_TOO_SMALL, 0},
        {"layout ex", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 0, 192, STATUS_SUCCESS, 192},
        {"layout ex short", IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 0, 191, STATUS_BUFFER_TOO_SMALL, 0},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 0, 8, STATUS_SUCCESS, 8},
        {"length short", IOCTL_DISK_GET_LENGTH_INFO, 0, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"verify", IOCTL_DISK_VERIFY, 16, 0, STATUS_SUCCESS, 4096},
        {"verify short", IOCTL_DISK_VERIFY, 15, 0, STATUS_INVALID_PARAMETER, 0},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 1, 0, STATUS_SUCCESS, 0},
        {"set partition empty", IOCTL_DISK_SET_PARTITION_INFO, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"writable", IOCTL_DISK_IS_WRITABLE, 0, 0, STATUS_SUCCESS, 0},
        {"check verify", IOCTL_DISK_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
        {"media removal", IOCTL_DISK_MEDIA_REMOVAL, 0, 0, STATUS_SUCCESS, 0},
        {"device name", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 0, name_bytes + 2, STATUS_SUCCESS,
         name_bytes + 2},
        {"device name length only", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 0, 4,
         STATUS_BUFFER_OVERFLOW, 4},
        {"device name one short", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 0, name_bytes + 1,
         STATUS_BUFFER_OVERFLOW, 4},
        {"device name too short", IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, 0, 3,
         STATUS_INVALID_PARAMETER, 0},
        {"unknown", 0x00070028, 0, 64, STATUS_NOT_IMPLEMENTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 16 bytes behind the declared output length are guards. The request is told only
        // c.out, so they have to keep 0xCC.
        std::vector<UCHAR> in(c.in), out(c.out + 16, 0xCC);
        // Only the 16-byte case carries a real request, for 4096 bytes at offset 512, and 4096 is
        // the information it expects back. The shorter inputs stay zero, since their size or mere
        // presence is what counts.
        if (c.in >= sizeof(VERIFY_INFORMATION)) {
            VERIFY_INFORMATION verify{};
            verify.StartingOffset.QuadPart = 512;
            verify.Length = 4096;
            std::memcpy(in.data(), &verify, sizeof verify);
        }
        const Result r = control(c.code, in, out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        for (ULONG i = c.out; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "byte " << i;
        // The length reported is the full 62 bytes even when the name did not fit, so a caller can
        // size its second try from the short answer.
        if (c.code == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME && c.out >= 4) {
            USHORT reported;
            std::memcpy(&reported, out.data(), 2);
            EXPECT_EQ(reported, name_bytes);
        }
    }

    // The answers' contents.
    std::vector<UCHAR> none, out(192);
    // The statuses were checked in the table above, so only the bytes are looked at from here on.
    // One 192-byte buffer serves all the answers, and each is written from its start.
    control(IOCTL_DISK_GET_PARTITION_INFO, none, out, 32);
    PARTITION_INFORMATION partition;
    std::memcpy(&partition, out.data(), sizeof partition);
    // The partition starts at 0 although the volume begins at image sector 64: the device
    // describes itself as one partition that fills it, with no hidden sectors.
    EXPECT_EQ(partition.StartingOffset.QuadPart, 0);
    EXPECT_EQ(partition.PartitionLength.QuadPart, length);
    EXPECT_EQ(partition.PartitionNumber, 0xFFFFFFFFu);
    EXPECT_EQ(partition.PartitionType, 4);
    EXPECT_TRUE(partition.RecognizedPartition);
    EXPECT_FALSE(partition.BootIndicator || partition.RewritePartition || partition.HiddenSectors);

    control(IOCTL_DISK_GET_DRIVE_LAYOUT, none, out, 40);
    DRIVE_LAYOUT_INFORMATION layout;
    std::memcpy(&layout, out.data(), sizeof layout);
    EXPECT_EQ(layout.PartitionCount, 1u);
    // The two layout forms answer with different signatures, 0x55AA here and 0 in the extended
    // form below.
    EXPECT_EQ(layout.Signature, 0x55AAu);
    EXPECT_EQ(layout.PartitionEntry[0].PartitionLength.QuadPart, length);

    control(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, none, out, 192);
    DRIVE_LAYOUT_INFORMATION_EX layout_ex;
    std::memcpy(&layout_ex, out.data(), sizeof layout_ex);
    EXPECT_EQ(layout_ex.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(layout_ex.PartitionCount, 1u);
    EXPECT_EQ(layout_ex.Mbr.Signature, 0u);
    const PARTITION_INFORMATION_EX& entry = layout_ex.PartitionEntry[0];
    EXPECT_EQ(entry.PartitionLength.QuadPart, length);
    EXPECT_EQ(entry.PartitionNumber, 0xFFFFFFFFu);
    EXPECT_EQ(entry.Mbr.PartitionType, 4);
    EXPECT_TRUE(entry.Mbr.RecognizedPartition);

    control(IOCTL_DISK_GET_LENGTH_INFO, none, out, 8);
    LONGLONG reported_length;
    std::memcpy(&reported_length, out.data(), 8);
    EXPECT_EQ(reported_length, length);

    control(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, none, out, name_bytes + 2);
    // The name follows the two-byte length and has no terminator, so the character count is given
    // explicitly.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 2), 31),
              std::u16string(volume_name));
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
}

// ---- names ---------------------------------------------------------------------------

TEST_F(driver_vxfs, NamesOfEachFormAndMountNamesCutAt31) {
    char device[VXDRV_VOLUME_DEVICE_NAME_SIZE], root[VXDRV_VOLUME_ROOT_NAME_SIZE];
    // With no volume mounted the flag is 0, the same value as for a share, so the flag alone does
    // not tell whether there is a volume.
    EXPECT_EQ(vxdrv_volume_names(disk_, device, root), 0u);

    const std::string long_name = "\\" + std::string(40, 'v');  // no terminator in 32 bytes
    struct Case {
        const char* name;
        std::string mount_name;
        UCHAR link;
        ULONG flag;
        std::string root;
        std::u16string link_path;  // empty: no link
    };
    const Case cases[] = {
        {"device link", link_mount_name, 1, 1, "\\.\\VaultrixFs", link_path},
        {"share", unc_mount_name, 0, 0, unc_mount_name, u""},
        {"empty name", "", 1, 0, "", u""},
        {"long name", long_name, 1, 1, "\\.\\" + std::string(28, 'v'),
         u"\\GLOBAL??\\" + std::u16string(30, u'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<UCHAR> map = wire({{0, 1000, 100}});
        ASSERT_EQ(vxdrv_mount_volume(disk_, c.mount_name.c_str(), 0, 1, map.data(), c.link),
                  VXDRV_STATUS_SUCCESS);
        // Filled with a character that no expected name contains, so a missing terminator shows as
        // a wrong string and not as a lucky zero.
        std::memset(device, 'x', sizeof device);
        std::memset(root, 'x', sizeof root);
        EXPECT_EQ(vxdrv_volume_names(disk_, device, root), c.flag);
        EXPECT_STREQ(device, "\\Device\\VaultrixFSVolumes\\Disk0");
        EXPECT_STREQ(root, c.root.c_str());
        if (!c.link_path.empty()) {
            EXPECT_EQ(kernel().device(c.link_path), volume_device());
        }
        EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
        if (!c.link_path.empty()) {
            EXPECT_EQ(kernel().device(c.link_path), nullptr);
        }
    }
}

// Before 5.1 there is no `\GLOBAL??`: the link goes under `\DosDevices`.
class driver_vxfs_before_xp : public driver_vxfs {
protected:
    // Changes only the minor version and the build number, and leaves the rest of the record at
    // its defaults.
    nt::BootRecord boot_record() const override {
        nt::BootRecord record;
        record.minor_version = 0;
        record.build_number = 2195;
        return record;
    }
};

TEST_F(driver_vxfs_before_xp, LinksTheMountNameUnderDosDevices) {
    ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
    // Length counts bytes and the string constructor counts characters, hence the half.
    EXPECT_EQ(std::u16string(volume()->link_name.Buffer, volume()->link_name.Length / 2),
              u"\\DosDevices\\VaultrixFs");
    EXPECT_EQ(kernel().device(u"\\DosDevices\\VaultrixFs"), volume_device());
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(kernel().device(u"\\DosDevices\\VaultrixFs"), nullptr);
}

// ---- the UNC reparse device -------------------------------------------------------------

TEST_F(driver_vxfs, UncNamesUnderThePrefixReachTheVolume) {
    ASSERT_EQ(mount({{0, 1000, 100}}, 0, unc_mount_name, 0), VXDRV_STATUS_SUCCESS);
    PDEVICE_OBJECT mup = kernel().device(u"\\Device\\Mup");
    ASSERT_NE(mup->AttachedDevice, nullptr);
    EXPECT_EQ(mup->AttachedDevice, volume()->unc_device);

    struct Case {
        const char* name;
        std::u16string path;
        NTSTATUS status;
        std::u16string volume_path;  // the name the volume's file system saw
    };
    const Case cases[] = {
        {"path below the prefix", u"\\??\\UNC\\Vaultrix\\VxFs\\dir\\f", STATUS_SUCCESS, u"\\dir\\f"},
        {"other case", u"\\Device\\Mup\\VAULTRIX\\vxfs\\f", STATUS_SUCCESS, u"\\f"},
        {"the prefix itself", u"\\Device\\Mup\\Vaultrix\\VxFs", STATUS_SUCCESS, u""},
        {"longer component", u"\\Device\\Mup\\Vaultrix\\VxFsOther\\x", STATUS_BAD_NETWORK_PATH, u""},
        {"shorter name", u"\\Device\\Mup\\Vaultrix\\Vx", STATUS_BAD_NETWORK_PATH, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status;
        HANDLE handle = open(c.path, status);
        EXPECT_EQ(status, c.status);
        if (!NT_SUCCESS(status)) continue;
        PVOID object = nullptr;
        // The file object behind the handle shows where the open ended up: it must belong to the
        // volume device and not to Mup, and hold the shortened name.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object,
                                            nullptr),
                  STATUS_SUCCESS);
        auto* file = static_cast<PFILE_OBJECT>(object);
        EXPECT_EQ(file->DeviceObject, volume_device());
        // An empty name may come with a null buffer, from which a string must not be built.
        EXPECT_EQ(std::u16string(file->FileName.Buffer ? file->FileName.Buffer : u"",
                                 file->FileName.Length / 2),
                  c.volume_path);
        // Both the reference and the handle have to go, because the dismount at the end is without
        // force and fails while a file is open on the volume.
        ObDereferenceObject(file);
        ZwClose(handle);
    }
    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_SUCCESS);
}

// ---- mount failures -------------------------------------------------------------------

TEST_F(driver_vxfs, FailedMountsLeaveNothingBehind) {
    const std::vector<Entry> map = {{0, 70000, 40960}};
    struct Case {
        const char* name;
        // Sets up the condition that makes the mount fail. It runs just before the mount, so an
        // armed failure is not used up by anything else.
        std::function<void()> arrange;
        std::vector<Entry> entries;
        ULONG first_fat_sector;
        const char* mount_name;
        UCHAR link;
    };
    UNICODE_STRING taken, elsewhere;
    RtlInitUnicodeString(&taken, u"\\??\\VaultrixFs");
    RtlInitUnicodeString(&elsewhere, u"\\Device\\Elsewhere");
    // The failures hit different stages, so each has different things to undo; the share form
    // without a thread must also come off Mup. The last two leave no room for a volume: 40960 -
    // 40960 is 0 sectors, and 10 - 11 would wrap to a huge length if it were subtracted unchecked.
    const Case cases[] = {
        {"link name in use", [&] { IoCreateSymbolicLink(&taken, &elsewhere); }, map, 64,
         link_mount_name, 1},
        {"link refused", [&] { kernel().faults().create_link.fail_nth(1); }, map, 64,
         link_mount_name, 1},
        {"no pool for the map", [&] { kernel().pool().fail_nth(VXDRV_POOL_TAG, 1); }, map, 64,
         link_mount_name, 1},
        {"no thread", [&] { kernel().faults().create_thread.fail_nth(1); }, map, 64,
         link_mount_name, 1},
        {"no thread, share form", [&] { kernel().faults().create_thread.fail_nth(1); }, map, 64,
         unc_mount_name, 0},
        {"no entries", [] {}, {}, 0, link_mount_name, 1},
        {"first FAT sector at the image's end", [] {}, map, 40960, link_mount_name, 1},
        {"first FAT sector past the image's end", [] {}, {{0, 70000, 10}, {10, 80000, 0}}, 11,
         link_mount_name, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(mount(c.entries, c.first_fat_sector, c.mount_name, c.link),
                  VXDRV_STATUS_VXFS_MOUNT_FAILED);
        EXPECT_EQ(disk_->vxfs_mounted, 0u);
        EXPECT_EQ(disk_->vxfs_volume, nullptr);
        // Every arrangement is undone whichever case ran, and the results are ignored since most
        // have nothing to undo. It has to happen before the check below, which would take the
        // test's own link for one the mount left behind.
        IoDeleteSymbolicLink(&taken);
        kernel().faults().create_link.clear();
        kernel().faults().create_thread.clear();
        kernel().pool().fail_nth(VXDRV_POOL_TAG, 0);
        expect_nothing_left();
    }

    // 2^22 + 1 entries of 2^32 - 1 sectors hold more than 2^63 bytes.
    const std::vector<UCHAR> one = wire({{0, 70000, 0xFFFFFFFF}});
    // With 2^22 entries the sum is 2^54 - 2^22 sectors, just under 2^63 bytes. The one entry more
    // takes it over, so the mount has to notice the overflow while adding up and not work with a
    // wrapped length.
    const ULONG count = (1u << 22) + 1;
    std::vector<UCHAR> huge(std::size_t(count) * Entry::size);
    for (std::size_t at = 0; at < huge.size(); at += Entry::size)
        std::memcpy(huge.data() + at, one.data(), Entry::size);
    EXPECT_EQ(vxdrv_mount_volume(disk_, link_mount_name, 0, count, huge.data(), 1),
              VXDRV_STATUS_VXFS_MOUNT_FAILED);
}

// ---- dismount -------------------------------------------------------------------------

TEST_F(driver_vxfs, DismountWithoutForceKeepsAVolumeInUse) {
    ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
    NTSTATUS status;
    // An open file is what makes the volume count as in use. The handle is kept over both
    // dismounts.
    HANDLE in_use = open(std::u16string(link_path) + u"\\file", status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(fs_->open_handles(), 1u);

    EXPECT_EQ(vxdrv_dismount_volume(disk_, FALSE), VXDRV_STATUS_VXFS_DISMOUNT_FAILED);
    EXPECT_EQ(disk_->vxfs_mounted, 1u);
    EXPECT_NE(kernel().device(link_path), nullptr);
    // The volume's thread is still there, and the read below shows that it still does its work: a
    // refused dismount must not leave the volume half stopped.
    EXPECT_EQ(kernel().running_threads(), threads_ + 1);
    std::vector<std::byte> buffer(512);
    EXPECT_EQ(transfer(IRP_MJ_READ, 0, buffer).status, STATUS_SUCCESS);

    EXPECT_EQ(vxdrv_dismount_volume(disk_, TRUE), VXDRV_STATUS_SUCCESS);
    EXPECT_EQ(disk_->vxfs_mounted, 0u);
    const std::vector<ULONG> sent = fs_->fs_controls();
    // The first lock is from the try without force, which went no further. The second lock and the
    // dismount are from the forced one, which still asks for the lock but goes on with the file
    // open.
    EXPECT_EQ(sent, (std::vector<ULONG>{FSCTL_LOCK_VOLUME, FSCTL_LOCK_VOLUME,
                                        FSCTL_DISMOUNT_VOLUME}));
    ZwClose(in_use);
}

// The host disk goes while its volume is in use and a read is in flight:
// the forced dismount drains the read, refuses the one that races the
// stop, and takes everything down before the filter is deleted.
TEST_F(driver_vxfs, LastReleaseOfARemovedDiskTakesItsVolumeDown) {
    ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
    NTSTATUS status;
    HANDLE in_use = open(std::u16string(link_path) + u"\\file", status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Both pointers are taken now because disk_ must not be touched once the other thread has
    // begun its release.
    vxdrv_volume_extension* volume = this->volume();
    PDEVICE_OBJECT device = volume_device();

    machine::SimDisk& sim = *bus().disk(0);
    // Holds the read of image sector 10, which is disk sector 1000 + 10, until the gate is
    // released. Other requests pass.
    const int gate = sim.faults().add_gate([](const machine::DiskRequest& request) {
        return request.op == machine::DiskOp::read && request.first == 1010;
    });
    std::vector<std::byte> held_buffer(512), late_buffer(512);
    Transfer held;
    held.send(device, IRP_MJ_READ, 10 * 512, held_buffer, 512);
    ASSERT_EQ(held.sent, STATUS_PENDING);
    while (sim.pending() == 0) std::this_thread::yield();

    disk_->removed = 1;
    // On a thread of its own, because the release does not return until the held read is finished,
    // and this thread is the one that lets it go.
    std::thread release([this] { vxdrv_unref_disk(disk_); });
    // Bounded, so a dismount that never stops the volume fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!__atomic_load_n(&volume->stop, __ATOMIC_ACQUIRE) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Not an assertion: the test has to go on to open the gate and join the thread, or the release
    // would stay blocked.
    EXPECT_TRUE(__atomic_load_n(&volume->stop, __ATOMIC_ACQUIRE));
    Transfer late;
    // The device still exists because the held read keeps the teardown waiting. The late read must
    // be turned away at once and not queued behind a thread that is stopping. This has to come
    // before the gate opens, after which the device may be gone.
    late.send(device, IRP_MJ_READ, 0, late_buffer, 512);
    EXPECT_EQ(late.sent, STATUS_NO_SUCH_DEVICE);

    ASSERT_TRUE(sim.release_gate(gate));
    release.join();
    // wait() uses only the event and the status block in the Transfer, so it works after the
    // volume and its device are gone. The read that was in flight must have ended with its data
    // and not been cancelled.
    EXPECT_EQ(held.wait().status, STATUS_SUCCESS);
    late.wait();
    EXPECT_EQ(filter(0), nullptr);
    bool traced = false;
    for (const std::string& line : kernel().trace_lines())
        traced |= line.find("VXFS volume of disk 0 taken down") != std::string::npos;
    EXPECT_TRUE(traced);
    // The handle outlives the volume and its host disk, and closing it must still work.
    ZwClose(in_use);
}

// ---- mounts, dismounts and sector commands at once ----------------------------------

// Two dismounts of one volume at once: both succeed and the volume is torn
// down once (the file system sees one dismount a round).
TEST_F(driver_vxfs, hardening_concurrent_dismounts_tear_the_volume_down_once) {
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
        std::atomic<int> ready{0};
        // Start values that no expected status matches, so a result that was never written fails
        // the check.
        ULONG results[2] = {~0u, ~0u};
        const auto dismount = [&](int i) {
            // Each thread spins until both have arrived, so that the two calls start as close
            // together as possible.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            // One call is forced and the other is not. Whichever comes second must report success
            // too, though the volume was taken down by the first.
            results[i] = vxdrv_dismount_volume(disk_, i == 0 ? TRUE : FALSE);
        };
        std::thread first(dismount, 0), second(dismount, 1);
        first.join();
        second.join();
        EXPECT_EQ(results[0], VXDRV_STATUS_SUCCESS);
        EXPECT_EQ(results[1], VXDRV_STATUS_SUCCESS);
        EXPECT_EQ(disk_->vxfs_mounted, 0u);
        // Fatal, since a device left over would spoil the mount of the next round.
        ASSERT_EQ(volume_device(), nullptr);
    }
    const std::vector<ULONG> sent = fs_->fs_controls();
    // Over all rounds there is exactly one dismount control for each mount, so 40. A second
    // teardown in any round would raise the count.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), FSCTL_DISMOUNT_VOLUME), rounds);
}

// A sector command holds the volume for its whole transfer: a dismount
// meanwhile waits for it. Then sector commands in a loop while the volume is
// mounted and dismounted in another: each reads the mapped sector or finds
// no volume, and none touches a volume being torn down (the address
// sanitizer would say so).
TEST_F(driver_vxfs, hardening_sector_commands_racing_dismounts_hold_the_volume) {
    const std::vector<std::byte> expected = pattern(1005, 1);
    // Image sector 5 of the map used below. Written before any gate or thread exists.
    write_disk(1005, expected);
    {
        ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
        machine::SimDisk& sim = *bus().disk(0);
        const int gate = sim.faults().add_gate([](const machine::DiskRequest& request) {
            return request.op == machine::DiskOp::read && request.first == 1005;
        });
        std::vector<std::byte> held(VXDRV_SECTOR_SIZE);
        pnp_test::ThreadCall command([&] {
            return NTSTATUS(vxdrv_volume_sector_io(disk_, 1, 5, held.data()));
        });
        // The read must be sitting in the disk before the dismount starts, otherwise the dismount
        // could win and the command would just find no volume.
        ASSERT_TRUE(pnp_test::eventually([&] { return sim.pending() == 1; }));
        pnp_test::ThreadCall dismount([&] { return NTSTATUS(vxdrv_dismount_volume(disk_, TRUE)); });
        // A slow machine cannot make this fail wrongly, it can only hide a dismount that finishes
        // too early but takes longer than 100 ms.
        EXPECT_FALSE(dismount.finishes_within(std::chrono::milliseconds(100)))
            << "the volume went while a command was using it";
        ASSERT_TRUE(sim.release_gate(gate));
        ASSERT_TRUE(command.finishes_within(std::chrono::seconds(10)));
        ASSERT_TRUE(dismount.finishes_within(std::chrono::seconds(10)));
        EXPECT_EQ(command.status(), NTSTATUS(VXDRV_STATUS_SUCCESS));
        EXPECT_EQ(held, expected);
        EXPECT_EQ(dismount.status(), NTSTATUS(VXDRV_STATUS_SUCCESS));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread commands([&] {
        std::vector<std::byte> buffer(VXDRV_SECTOR_SIZE);
        while (!stop.load()) {
            const ULONG status = vxdrv_volume_sector_io(disk_, 1, 5, buffer.data());
            // A successful read must bring the mapped sector. Otherwise the only acceptable answer
            // is that no volume is mounted, so a read failure during a teardown counts as wrong.
            if (status == VXDRV_STATUS_SUCCESS ? buffer != expected
                                               : status != VXDRV_STATUS_VXFS_NOT_MOUNTED)
                ++wrong;
            // Cleared on each pass, so an empty device name means that no volume was found. The
            // volume may have come or gone since the sector command, so the names are judged only
            // against each other: a device name must come with the right root.
            char device[VXDRV_VOLUME_DEVICE_NAME_SIZE] = {}, root[VXDRV_VOLUME_ROOT_NAME_SIZE] = {};
            vxdrv_volume_names(disk_, device, root);
            if (device[0] && std::strcmp(root, "\\.\\VaultrixFs") != 0) ++wrong;
        }
    });
    for (int round = 0; round < 60; ++round) {
        ASSERT_EQ(mount({{0, 1000, 100}}), VXDRV_STATUS_SUCCESS);
        // Forced and unforced dismounts take turns. The unforced ones must succeed as well,
        // because a sector command under way delays a dismount but does not count as an open file.
        ASSERT_EQ(vxdrv_dismount_volume(disk_, round % 2 ? TRUE : FALSE), VXDRV_STATUS_SUCCESS);
    }
    // Set before the join, since the loop in the other thread ends only on this flag.
    stop = true;
    commands.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
