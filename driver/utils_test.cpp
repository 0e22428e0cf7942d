// Kernel utilities: pool and locked buffers, synchronous requests, the
// disk table with its reference counts, raw sector transfers, partition
// lists with letters and bus codes, drive-letter links, service-key values
// and the caller check.

#include "utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/disk_records.h"
#include "nt/caller.h"
#include "support/driver_fixture.h"
#include "support/kernel_fixture.h"
#include "support/temp_machine.h"
#include "vaultrix/le_bytes.h"
#include "win32/identity_test_hooks.h"

namespace {

using machine::DiskSpec;
using test_support::DiskImageBuilder;

// Serves as the leak check of these tests: it looks for VXDRV_POOL_TAG among the kernel's pool
// usage records. A record's mere presence counts, whatever amount it states.
bool holds_driver_pool(nt::Kernel& kernel) {
    for (const nt::PoolTagUsage& usage : kernel.pool().usage())
        if (usage.tag == VXDRV_POOL_TAG) return true;
    return false;
}

// Adds to the loaded driver of DriverFixture a way to attach further disks. Disk 0 is there from
// the start, so the tests number their own disks from 1.
class driver_utils : public DriverFixture {
protected:
    // The filter of a newly attached disk, numbered as Plug and Play start
    // would number it.
    vxdrv_device_extension* started(ULONG number, const DiskImageBuilder& layout,
                                    DiskSpec spec = {}) {
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. A failed attach therefore still reaches the return, and callers test
        // the pointer themselves.
        EXPECT_EQ(attach(number, layout, spec), STATUS_SUCCESS);
        vxdrv_device_extension* disk = filter(number);
        // Only the number is set here. A test that needs the disk in the table calls
        // vxdrv_insert_disk itself, which picks the slot from this number.
        if (disk) disk->disk_number = number;
        return disk;
    }
};

// ---- memory -----------------------------------------------------------------------

TEST_F(driver_utils, PoolAndLockedBuffersLeaveNothingBehindOnAnyPath) {
    EXPECT_EQ(vxdrv_alloc(0), nullptr);
    // Freeing none must simply return, so that clean-up paths need no test of their own.
    vxdrv_free(nullptr);

    PMDL mdl = nullptr;
    PVOID buffer = vxdrv_alloc_locked_buffer(4096, &mdl);
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(mdl, nullptr);
    // The flag tells a buffer whose pages are really locked from one that merely has an MDL
    // describing it.
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    vxdrv_free_locked_buffer(mdl, buffer);

    // The reference member arms the kernel's own fault counter, not a copy of it. It also lets the
    // loop below call fail_nth through a const Case.
    struct Case {
        const char* name;
        nt::NthFault& fault;
    } cases[] = {{"no MDL", kernel().faults().allocate_mdl},
                 {"locking raises", kernel().faults().probe_and_lock}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The very next call of the chosen kind fails. The two cases stop the allocation at
        // different depths: before there is an MDL, and after the MDL is made but its pages are
        // not locked.
        c.fault.fail_nth(1);
        EXPECT_EQ(vxdrv_alloc_locked_buffer(4096, &mdl), nullptr);
        // On the first pass `mdl` still holds the pointer of the buffer freed above, since the
        // free routine takes it by value. Finding none here shows that a failed call overwrites
        // the caller's variable.
        EXPECT_EQ(mdl, nullptr);
        // The buffer is allocated from the driver's pool, so a failure after that allocation must
        // give it back.
        EXPECT_FALSE(holds_driver_pool(kernel()));
        c.fault.clear();
    }
    // The remaining point of failure is the buffer's own pool allocation.
    kernel().pool().fail_nth(VXDRV_POOL_TAG, 1);
    EXPECT_EQ(vxdrv_alloc_locked_buffer(4096, &mdl), nullptr);
}

TEST_F(driver_utils, RequestsToOtherDriversReportWhatWentWrong) {
    EXPECT_EQ(vxdrv_get_device(u"\\Device\\NoSuchDevice"), nullptr);
    PDEVICE_OBJECT disk = bus().disk(0)->device();
    // This first answer is the baseline: the same device must give false at the end of the test,
    // when only the geometry request has been made to fail.
    EXPECT_TRUE(vxdrv_has_512_byte_sectors(disk));

    // Without an IRP there is nothing to send, so the call must report the shortage itself, not a
    // status from the disk.
    kernel().faults().allocate_irp.fail_nth(1);
    DISK_GEOMETRY geometry{};
    EXPECT_EQ(vxdrv_device_io_control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                      sizeof geometry),
              STATUS_INSUFFICIENT_RESOURCES);

    // A successful geometry answer is not enough: a disk with 4096-byte sectors replies properly
    // and must still be refused.
    DiskSpec big_sectors;
    big_sectors.sector_size = 4096;
    ASSERT_NE(started(1, DiskImageBuilder(8192), big_sectors), nullptr);
    EXPECT_FALSE(vxdrv_has_512_byte_sectors(bus().disk(1)->device()));
    // A failing request must count as "not 512 bytes", although this disk has such sectors.
    bus().disk(0)->faults().fail_control_code(IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_IO_TIMEOUT);
    EXPECT_FALSE(vxdrv_has_512_byte_sectors(disk));
}

// ---- the disk table ---------------------------------------------------------------

TEST_F(driver_utils, ReferencesKeepADiskAndTheLastOneOfARemovedDiskEndsIt) {
    vxdrv_device_extension* disk = filter(0);
    ASSERT_NE(disk, nullptr);
    // Attaching makes the filter but does not list it; the slot is filled by this call, under the
    // disk's number, here 0.
    ASSERT_TRUE(vxdrv_insert_disk(disk));
    ULONG numbers[4] = {};
    // The result is the count of numbers written, so entries of `numbers` past it mean nothing.
    EXPECT_EQ(vxdrv_list_disks(numbers, 4), 1u);
    EXPECT_EQ(numbers[0], 0u);

    ASSERT_EQ(vxdrv_ref_disk(0), disk);
    // The filter starts with the one creation reference from vxdrv_add_device; the lookup adds the
    // second.
    EXPECT_EQ(disk->reference_count, 2u);
    EXPECT_EQ(vxdrv_ref_disk(7), nullptr);
    vxdrv_unref_disk(disk);
    EXPECT_EQ(disk->reference_count, 1u);

    // Hand-made regions in the driver's pool give the last release something to free. If it forgot
    // them, the pool check at the end of the test would find the tag.
    disk->reserved_regions = static_cast<VXDRV_sector_run*>(vxdrv_alloc(sizeof(VXDRV_sector_run)));
    disk->reserved_region_count = 1;
    // Set by hand in place of a real removal. From here a lookup must fail even though the count
    // is still 1 and the slot is still occupied.
    disk->removed = 1;
    EXPECT_EQ(vxdrv_ref_disk(0), nullptr);
    vxdrv_unref_disk(disk);  // the creation reference: the filter goes
    EXPECT_EQ(vxdrv_list_disks(numbers, 4), 0u);
    // The check goes through the bus device because `disk` lies in the deleted filter's extension
    // and must not be read any more.
    EXPECT_EQ(bus().disk(0)->device()->AttachedDevice, nullptr);
    EXPECT_FALSE(holds_driver_pool(kernel()));
}

TEST_F(driver_utils, TheLastReleaseOfARemovedDiskSparesANewDiskWithItsNumber) {
    vxdrv_device_extension* old_disk = filter(0);
    ASSERT_TRUE(vxdrv_insert_disk(old_disk));
    // The old disk now has two references: one from its creation and one for the command.
    ASSERT_EQ(vxdrv_ref_disk(0), old_disk);  // a command still uses it
    old_disk->removed = 1;
    // Drops the creation reference, 2 to 1. The disk is removed but not yet gone, so its slot
    // still points to it.
    vxdrv_unref_disk(old_disk);

    // The disk comes back and starts under the same number.
    vxdrv_device_extension* new_disk = started(1, standard_layout());
    ASSERT_NE(new_disk, nullptr);
    // It was attached as disk 1 because disk 0 of the bus still exists. Renumbering it makes both
    // filters claim slot 0.
    new_disk->disk_number = 0;
    // Takes the slot over from the old disk, which is still alive with one reference.
    ASSERT_TRUE(vxdrv_insert_disk(new_disk));

    EXPECT_EQ(vxdrv_ref_disk(0), new_disk);
    vxdrv_unref_disk(new_disk);
    // The old count goes from 1 to 0 and the old filter is torn down. It also carries number 0, so
    // clearing the slot by number alone would drop the new disk; the slot must be compared with
    // the disk first.
    vxdrv_unref_disk(old_disk);  // the command ends
    EXPECT_EQ(vxdrv_ref_disk(0), new_disk);
    vxdrv_unref_disk(new_disk);
    ULONG numbers[1] = {};
    EXPECT_EQ(vxdrv_list_disks(numbers, 1), 1u) << "slot 0 keeps the new disk";
}

// ---- raw sectors ------------------------------------------------------------------

TEST_F(driver_utils, SectorTransfersGoStraightToTheDisk) {
    vxdrv_device_extension* disk = filter(0);
    std::vector<UCHAR> data(4 * 512);
    // Byte i holds 7i + 3 cut to eight bits: byte 36 is 255 and byte 37 is 262 - 256 = 6.
    // Neighbouring bytes differ, so a shifted transfer shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 7 + 3);
    // The second argument selects the direction: 0 writes and 1 reads.
    ASSERT_EQ(vxdrv_sector_io(disk, 0, 100, 4, data.data()), 0u);

    std::vector<std::byte> stored(4 * 512);
    // Reads the simulated medium directly, so the write is proved without relying on the driver's
    // own read path.
    ASSERT_EQ(bus().disk(0)->store().read(100, stored), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(stored.data(), data.data(), data.size()), 0);
    std::vector<UCHAR> back(4 * 512);
    ASSERT_EQ(vxdrv_sector_io(disk, 1, 100, 4, back.data()), 0u);
    EXPECT_EQ(back, data);

    // Sector 102 lies inside the range 100 to 103, so one bad sector must fail the whole transfer.
    // The same fault gives a different code for each direction.
    bus().disk(0)->faults().add_bad_sector(102);
    EXPECT_EQ(vxdrv_sector_io(disk, 1, 100, 4, back.data()), VXDRV_STATUS_READ_FAILED);
    EXPECT_EQ(vxdrv_sector_io(disk, 0, 100, 4, data.data()), VXDRV_STATUS_WRITE_FAILED);
    // The transfer goes down on the caller's buffer: it needs no pool.
    kernel().pool().fail_nth(VXDRV_POOL_TAG, 1);
    // Two sectors from 100 end at 101, short of the bad one, so a failure here could come only
    // from the armed pool fault.
    EXPECT_EQ(vxdrv_sector_io(disk, 1, 100, 2, back.data()), 0u);
    EXPECT_FALSE(holds_driver_pool(kernel()));
}

// ---- partitions -------------------------------------------------------------------

struct Entry {
    ULONG number, type, boot, recognised;
    UCHAR letter;
    ULONG64 first, count;
    UCHAR bus;
};

// Entries follow each other without padding, 98 bytes apart, so entry 3 starts at byte 294.
Entry entry_at(const std::vector<UCHAR>& entries, ULONG i) {
    namespace at = VXDRV_partition_entry_at;
    const UCHAR* e = entries.data() + std::size_t(i) * VXDRV_partition_entry::size;
    // Copied with memcpy because the fields need not be aligned: entry 1 starts at byte 98, which
    // is not a multiple of 4.
    auto u32 = [&](std::size_t o) { ULONG v; std::memcpy(&v, e + o, 4); return v; };
    auto u64 = [&](std::size_t o) { ULONG64 v; std::memcpy(&v, e + o, 8); return v; };
    return {u32(at::number), u32(at::type), u32(at::boot_indicator), u32(at::recognised),
            e[at::drive_letter], u64(at::first), u64(at::count), e[at::bus]};
}

TEST_F(driver_utils, PartitionsCarryTheirLettersSectorsAndBus) {
    std::vector<UCHAR> entries(8 * VXDRV_partition_entry::size, 0);
    ULONG count = 0;
    ASSERT_EQ(vxdrv_get_partitions(filter(0), 8, entries.data(), &count), 0u);
    ASSERT_EQ(count, 4u);  // two primaries, the extended partition, one logical
    const Entry first = entry_at(entries, 0);
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.type, 0x07u);
    EXPECT_EQ(first.boot, 1u);
    EXPECT_EQ(first.recognised, 1u);
    EXPECT_EQ(first.letter, 'C');
    EXPECT_EQ(first.first, 2048u);
    EXPECT_EQ(first.count, 40960u);
    EXPECT_EQ(first.bus, 1);  // ATA
    const Entry second = entry_at(entries, 1);
    EXPECT_EQ(second.number, 2u);
    // A partition without a drive-letter link is still listed, with 0 for its letter.
    EXPECT_EQ(second.letter, 0);
    // The extended partition takes up an entry but no place in the numbering: the logical
    // partition after it is number 3, although it is the fourth entry.
    EXPECT_EQ(entry_at(entries, 2).type, 0x05u);
    EXPECT_EQ(entry_at(entries, 3).number, 3u);
    EXPECT_EQ(entry_at(entries, 3).letter, 'E');
    EXPECT_EQ(entries[4 * VXDRV_partition_entry::size], 0) << "past the count stays untouched";

    std::vector<UCHAR> one(VXDRV_partition_entry::size, 0);
    // Too little room is reported as an error, yet the entries that fit are filled in and `count`
    // is the full number. A caller can use it to size a second attempt.
    EXPECT_EQ(vxdrv_get_partitions(filter(0), 1, one.data(), &count), VXDRV_STATUS_MORE_ENTRIES);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(entry_at(one, 0).number, 1u);
}

TEST_F(driver_utils, NineLogicalPartitionsAreAllListed) {
    DiskImageBuilder layout(disk_sectors);
    layout.primary(0x07, 2048, 8192).extended(10240, 100000);
    // The logical partitions start 8192 sectors apart and are 8000 long. The last starts at 10241
    // + 8 * 8192 = 75777 and ends before 83777, well inside the extended partition, which ends at
    // 110240.
    for (int i = 0; i < 9; ++i) layout.logical(0x07, 10241 + std::uint64_t(i) * 8192, 8000);
    vxdrv_device_extension* disk = started(1, layout);
    ASSERT_NE(disk, nullptr);
    // Each EBR but the last also lists the link to the next one.
    std::vector<UCHAR> entries(32 * VXDRV_partition_entry::size, 0);
    ULONG count = 0;
    ASSERT_EQ(vxdrv_get_partitions(disk, 32, entries.data(), &count), 0u);
    // 19 entries: the primary, the extended partition, nine logical partitions and eight links.
    ASSERT_EQ(count, 2u + 9 + 8);
    std::vector<ULONG64> logical_starts;
    for (ULONG i = 0; i < count; ++i) {
        const Entry e = entry_at(entries, i);
        // The primary is number 1, so numbers from 2 up pick out the logical partitions. The
        // extended partition and the links must stay below 2, or the total of nine would not come
        // out.
        if (e.number >= 2) {
            // The size is read before the push, so the first logical partition must be number 0 +
            // 2 = 2 and the ninth 8 + 2 = 10. The numbers run on across the links between them.
            EXPECT_EQ(e.number, logical_starts.size() + 2);
            logical_starts.push_back(e.first);
        }
    }
    ASSERT_EQ(logical_starts.size(), 9u);
    for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(logical_starts[i], 10241 + ULONG64(i) * 8192);
}

TEST_F(driver_utils, WithoutALayoutTheWholeDiskIsOneEntry) {
    machine::DiskFaults& faults = bus().disk(0)->faults();
    // With the layout request refused, the driver has to fall back on the partition-information
    // request, which describes the disk as a whole.
    faults.fail_control_code(IOCTL_DISK_GET_DRIVE_LAYOUT, STATUS_IO_TIMEOUT);
    std::vector<UCHAR> entries(4 * VXDRV_partition_entry::size, 0);
    ULONG count = 0;
    ASSERT_EQ(vxdrv_get_partitions(filter(0), 4, entries.data(), &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(entry_at(entries, 0).count, disk_sectors);

    // The layout fault is still active, so now neither request is answered.
    faults.fail_control_code(IOCTL_DISK_GET_PARTITION_INFO, STATUS_IO_TIMEOUT);
    EXPECT_EQ(vxdrv_get_partitions(filter(0), 4, entries.data(), &count),
              VXDRV_STATUS_NO_PARTITION);
    // `count` held 1 from the call before; a failure must reset it so that no caller walks stale
    // entries.
    EXPECT_EQ(count, 0u);
}

TEST_F(driver_utils, BusCodesFollowTheQueryHotPlugAndEnumerator) {
    struct Case {
        const char* name;
        STORAGE_BUS_TYPE bus;
        bool hotplug;
        const char16_t* enumerator;
        bool query_fails;
        UCHAR code;
    };
    // The reported bus is only the starting point. SCSI becomes 4 or 5 depending on the hot-plug
    // answer and the enumerator, and a PCMCIA enumerator overrides ATA, giving 9 in place of 1.
    // The lower-case "pcmcia" also requires a comparison that ignores case.
    const Case cases[] = {
        {"ATA", BusTypeAta, false, u"IDE", false, 1},
        {"SCSI hot-pluggable", BusTypeScsi, true, u"USBSTOR", false, 4},
        {"SCSI from the 1394 storage enumerator", BusTypeScsi, false, u"SBP2", false, 5},
        {"PCMCIA card reporting ATA", BusTypeAta, false, u"pcmcia", false, 9},
        {"RAID", BusTypeRAID, false, u"IDE", false, 7},
        {"failed query", BusTypeScsi, false, u"IDE", true, 0},
    };
    // Each case gets a disk of its own, because the bus, hot-plug and enumerator settings are
    // fixed when it is attached.
    ULONG number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskSpec spec;
        spec.bus = c.bus;
        spec.device_hotplug = c.hotplug;
        spec.enumerator = c.enumerator;
        vxdrv_device_extension* disk = started(number, DiskImageBuilder(4096), spec);
        ASSERT_NE(disk, nullptr);
        // Armed only once the disk is attached, so the failure meets the bus-code query and not
        // the attachment.
        if (c.query_fails)
            bus().disk(number)->faults().fail_control_code(IOCTL_STORAGE_QUERY_PROPERTY,
                                                           STATUS_IO_TIMEOUT);
        EXPECT_EQ(vxdrv_bus_code(disk), c.code);
        ++number;
    }
}

// A disk that claims more than it returns: a layout counting 50 entries in
// a header-only answer, and short partition, geometry, property and
// hot-plug answers.
NTSTATUS lying_disk_dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Requests other than device control succeed with nothing done, which lets a filter sit on top
    // of this device.
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 0);
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Fields that an answer below does not set read as 0 and not as leftovers of the buffer.
    if (room >= 40) std::memset(out, 0, 40);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
        const ULONG claimed = 50;
        std::memcpy(out, &claimed, sizeof claimed);
        // Eight bytes cover the partition count and the signature, but none of the 50 entries
        // claimed.
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 8);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
        const ULONG bytes = 512;
        std::memcpy(out + offsetof(DISK_GEOMETRY, BytesPerSector), &bytes, sizeof bytes);
        // The 512 is really in the buffer, at offset 20, but the answer is said to end after 8
        // bytes. Code that ignores the returned length would accept it.
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 8);
    }
    // Sixteen bytes reach only the starting offset and the length, not the rest of the record.
    case IOCTL_DISK_GET_PARTITION_INFO: return vxdrv_complete_irp(irp, STATUS_SUCCESS, 16);
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        const ULONG bus = BusTypeScsi;
        std::memcpy(out + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), &bus, sizeof bus);
        // BusType lies at offset 28, beyond the 8 bytes reported.
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 8);
    }
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
        out[offsetof(STORAGE_HOTPLUG_INFO, DeviceHotplug)] = 1;
        // Four bytes cover just the Size field; the hot-plug flag set above lies after it.
        return vxdrv_complete_irp(irp, STATUS_SUCCESS, 4);
    default: return vxdrv_complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS lying_disk_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major code gets the one routine, which sorts the requests out itself.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = lying_disk_dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\LyingDisk");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &device);
    // The initializing flag has to go before vxdrv_add_device can put a filter on this device.
    if (NT_SUCCESS(status)) device->Flags = (device->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
    return status;
}

TEST_F(driver_utils, AnswersAreReadOnlyAsFarAsTheDiskReturnedThem) {
    ASSERT_EQ(load_driver(u"LyingDisk", lying_disk_entry), STATUS_SUCCESS);
    PDEVICE_OBJECT lying = kernel().device(u"\\Device\\LyingDisk");
    ASSERT_NE(lying, nullptr);
    // Called directly, since this device belongs to its own test driver and not to the simulated
    // bus that attach() works on.
    ASSERT_EQ(vxdrv_add_device(driver(), lying), STATUS_SUCCESS);
    auto* disk = static_cast<vxdrv_device_extension*>(lying->AttachedDevice->DeviceExtension);

    // The buffer says 512, so true here would mean that bytes past the returned length had been
    // believed.
    EXPECT_FALSE(vxdrv_has_512_byte_sectors(lying));
    // Believing the short answers would make this a hot-pluggable SCSI disk, which is code 4; a
    // truncated answer must count as unknown.
    EXPECT_EQ(vxdrv_bus_code(disk), 0);
    std::vector<UCHAR> entries(4 * VXDRV_partition_entry::size, 0);
    // A non-zero start shows that the failing call really writes 0.
    ULONG count = 7;
    // The layout is rejected because its entries were not returned, and the 16-byte partition
    // answer is too short to stand in for it.
    EXPECT_EQ(vxdrv_get_partitions(disk, 4, entries.data(), &count), VXDRV_STATUS_NO_PARTITION);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(holds_driver_pool(kernel()));
}

// ---- registry ---------------------------------------------------------------------

class driver_utils_registry : public DriverFixture {
protected:
    // Opens the service key without going through the driver, so the tests can prepare values with
    // write access. The caller closes the handle; it is null when the open fails.
    HANDLE open_key(ACCESS_MASK access) {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, service_key);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwOpenKey(&key, access, &attributes), STATUS_SUCCESS);
        return key;
    }
    void set(HANDLE key, const char16_t* name, ULONG type, std::vector<UCHAR> data) {
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, name);
        // The assertion ends only this helper; the calling test carries on after a failure.
        ASSERT_EQ(ZwSetValueKey(key, &value, 0, type, data.data(), ULONG(data.size())),
                  STATUS_SUCCESS);
    }
};

TEST_F(driver_utils_registry, BinaryValuesAreCutToTheBufferAndOtherTypesIgnored) {
    HANDLE writer = open_key(KEY_ALL_ACCESS);
    std::vector<UCHAR> exact(6144), longer(7000);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = UCHAR(i * 13);
    // Exact is the first 6144 bytes of Longer, so it is also what a cut read of Longer must
    // return.
    std::memcpy(exact.data(), longer.data(), exact.size());
    ASSERT_EQ(vxdrv_reg_write_binary(writer, u"Exact", exact.data(), ULONG(exact.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(vxdrv_reg_write_binary(writer, u"Longer", longer.data(), ULONG(longer.size())),
              STATUS_SUCCESS);
    set(writer, u"NotBinary", REG_DWORD, {1, 0, 0, 0});
    set(writer, u"Flags", REG_DWORD, {7, 0, 0, 0});
    set(writer, u"FlagsAsBinary", REG_BINARY, {9, 0, 0, 0});
    // Everything is written before the driver's own routine opens the key, which asks for read
    // access only.
    ZwClose(writer);

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, service_key);
    HANDLE key = vxdrv_open_service_key(&path);
    ASSERT_NE(key, nullptr);
    std::vector<UCHAR> buffer(6144);
    ULONG length = ULONG(buffer.size());
    EXPECT_EQ(vxdrv_reg_read_binary(key, u"Exact", buffer.data(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6144u);
    EXPECT_EQ(buffer, exact);

    // Cleared because the buffer still holds the right bytes from the read before, and a call that
    // copied nothing would pass.
    std::fill(buffer.begin(), buffer.end(), 0);
    // The length goes in as the room and comes out as the bytes copied, so it is set again before
    // each read.
    length = ULONG(buffer.size());
    EXPECT_EQ(vxdrv_reg_read_binary(key, u"Longer", buffer.data(), &length),
              STATUS_BUFFER_OVERFLOW);
    // 7000 bytes are stored and 6144 fit; the status is the only sign that 856 were left out.
    EXPECT_EQ(length, 6144u);
    EXPECT_EQ(buffer, exact);

    length = ULONG(buffer.size());
    EXPECT_NE(vxdrv_reg_read_binary(key, u"NotBinary", buffer.data(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
    length = ULONG(buffer.size());
    EXPECT_EQ(vxdrv_reg_read_binary(key, u"Missing", buffer.data(), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // 42 is a marker: the first read must replace it and the refused read below must leave it
    // alone.
    ULONG value = 42;
    EXPECT_EQ(vxdrv_reg_read_dword(key, u"Flags", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
    value = 42;
    // This value has the four bytes of a REG_DWORD, so its size fits and only the type check can
    // refuse it.
    EXPECT_NE(vxdrv_reg_read_dword(key, u"FlagsAsBinary", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
    ZwClose(key);

    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"\\Registry\\Machine\\System\\NoSuchKey");
    EXPECT_EQ(vxdrv_open_service_key(&missing), nullptr);
}

// ---- caller check -----------------------------------------------------------------

TEST_F(driver_utils, OnlyAdministratorsAndTheLocalSystemPassTheCallerCheck) {
    // Gives the test known identities: uids 0 and 1500 count as the local system, and group 27 as
    // the administrators.
    machine().reload("[identity]\nLocalSystemUids = 0, 1500\nAdminGroup = 27\n");
    // No caller has been set yet, so the check sees kernel code.
    EXPECT_EQ(vxdrv_check_caller(), 0u) << "the kernel itself";
    struct Case {
        const char* name;
        win32::Identity identity;
        ULONG expected;
    };
    // The last two cases are both ordinary uids; what separates them is membership of group 27
    // against group 100.
    const Case cases[] = {
        {"root", {0, 0, {}, 100}, 0},
        {"a configured LocalSystem uid", {1500, 1500, {}, 101}, 0},
        {"an Administrators member", {1000, 1000, {27}, 102}, 0},
        {"a plain user", {1001, 1001, {100}, 103}, VXDRV_STATUS_NOT_PRIVILEGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller applies until the end of this pass, so no case runs under the identity of the
        // one before.
        nt::ScopedCaller caller(nt::user_caller(c.identity));
        EXPECT_EQ(vxdrv_check_caller(), c.expected);
    }
}

// ---- drive-letter links -----------------------------------------------------------

class driver_utils_links : public KernelFixture {
protected:
    void link(const char16_t* from, const char16_t* to) {
        UNICODE_STRING name, target;
        RtlInitUnicodeString(&name, from);
        RtlInitUnicodeString(&target, to);
        ASSERT_EQ(IoCreateSymbolicLink(&name, &target), STATUS_SUCCESS);
    }
    ULONG letters_of(const char16_t* device) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, device);
        // Room for the link targets. It is passed with sizeof because the length is in bytes, as
        // in a UNICODE_STRING, and not in characters.
        WCHAR scratch[128];
        return vxdrv_find_dos_link(&name, scratch, sizeof scratch);
    }
};

TEST_F(driver_utils_links, DriveLetterLinksAreFoundOnEachVersion) {
    // Restarts the system with minor version 1 and then 0; the links are made anew after each
    // start, and the same result is expected on both.
    for (ULONG minor : {1u, 0u}) {
        SCOPED_TRACE(minor);
        nt::BootRecord record = boot_record();
        record.minor_version = minor;
        reboot(record);
        link(u"\\DosDevices\\D:", u"\\Device\\HarddiskVolume2");
        // Same target as D: but in lower case, so the comparison must ignore case to find it.
        link(u"\\DosDevices\\Q:", u"\\device\\harddiskvolume2");
        link(u"\\DosDevices\\E:", u"\\Device\\HarddiskVolume3");
        // Leads to the right volume, but its name is not a drive letter, so it must add no bit.
        link(u"\\DosDevices\\VOL2", u"\\Device\\HarddiskVolume2");
        // D is bit 3 and Q is bit 16, giving 8 + 65536 = 65544. E: leads to another volume and
        // stays out.
        EXPECT_EQ(letters_of(u"\\Device\\HarddiskVolume2"), (1u << 3) | (1u << 16));
        EXPECT_EQ(letters_of(u"\\Device\\HarddiskVolume9"), 0u);
    }
}

}  // namespace
