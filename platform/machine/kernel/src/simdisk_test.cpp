// Two simulated disks behind a logging filter: what a partition manager
// made of them, what they answer, and I/O through volumes.

#include "machine/simdisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disk_fixture.h"
#include "nt/object_namespace.h"

namespace machine_test {
namespace {

using machine::DiskSpec;
using test_support::DiskImageBuilder;

// Copies bytes because a record inside a reply may not be aligned for its type. The reply must
// hold at least at + sizeof(T) bytes, as nothing here checks it.
template <typename T>
T as(const Result& r, std::size_t at = 0) {
    T value{};
    std::memcpy(&value, r.data.data() + at, sizeof value);
    return value;
}

// Reads the image file directly instead of asking the disk, so a test can tell what really reached
// the file.
std::vector<std::byte> file_bytes(const std::filesystem::path& path, std::uint64_t offset,
                                  std::size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::vector<std::byte> out(length);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    return out;
}

// Disk 0 is a file image with two primaries and two logicals, numbered 1 to 4 and found at
// volumes()[0] to [3]. Disk 1 is a removable memory disk with one partition. The tests below
// repeat these sector numbers, so a change to the layout has to be made in both places.
class TwoDisks : public DiskFixture {
protected:
    void SetUp() override {
        DiskFixture::SetUp();
        DiskImageBuilder fixed(65536);
        // Each logical has its own table in the sector before it: the one at 16129 is described at
        // 16128 and the one at 26200 at 26199. The signature bytes 11 22 33 44 read back as the
        // little-endian number 0x44332211.
        fixed.primary(0x07, 63, 8000, true)
            .primary(0x0C, 8064, 8000)
            .extended(16128, 40000)
            .logical(0x07, 16129, 10000)
            .logical(0x06, 26200, 10000)
            .signature({0x11, 0x22, 0x33, 0x44, 0, 0});
        DiskSpec first;
        first.backing = image("disk0.img", fixed);
        first.number = 0;
        // Letters are keyed by partition number. Partitions 2 and 4 get none, which is what lets a
        // later test expect D: to be absent.
        first.letters = {{1, u'C'}, {3, u'E'}};
        ASSERT_EQ(bus().attach_disk(first), STATUS_SUCCESS);

        DiskImageBuilder stick(8192);
        stick.primary(0x0B, 2048, 6000);
        DiskSpec usb;
        usb.backing = machine::make_memory_store(8192);
        // The builder hands over its sectors one call at a time, which fills a memory store the
        // same way as a file.
        stick.write_to([&](std::uint64_t lba, std::span<const std::byte> s) { usb.backing->write(lba, s); });
        usb.number = 1;
        // The bus type says SCSI while the enumerator says USBSTOR and the hotplug flag is set, so
        // the tests can tell that each answer comes from its own field.
        usb.bus = BusTypeScsi;
        usb.device_hotplug = true;
        usb.removable = true;
        usb.enumerator = u"USBSTOR";
        usb.letters = {{1, u'F'}};
        ASSERT_EQ(bus().attach_disk(usb), STATUS_SUCCESS);
    }

    PDEVICE_OBJECT named(const char16_t* name) { return kernel().device(name); }
};

// Three tables of four entries each give 12 slots, used or not, and the reply is 8 + 12 * 32 = 392
// bytes long.
TEST_F(TwoDisks, LayoutListsFourEntriesPerTableWithNumbersForPartitions) {
    Result r = control(top_of(0), IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 1024);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(as<ULONG>(r, 0), 12u);  // the MBR and two EBRs
    EXPECT_EQ(as<ULONG>(r, 4), 0x44332211u);
    EXPECT_EQ(r.information, 8u + 12 * 32);
    struct Expect { int slot; LONGLONG start; ULONG number; UCHAR type; bool boot; };
    // Slots 0 to 3 are the MBR, 4 to 7 the first EBR and 8 to 11 the second. Slot 2 is the
    // extended container and slot 5 the link to the next EBR; both are listed with type 0x05 but
    // number 0.
    for (const Expect& e : {Expect{0, 63 * 512LL, 1, 0x07, true}, Expect{1, 8064 * 512LL, 2, 0x0C, false},
                            Expect{2, 16128 * 512LL, 0, 0x05, false}, Expect{3, 0, 0, 0, false},
                            Expect{4, 16129 * 512LL, 3, 0x07, false}, Expect{5, 26199 * 512LL, 0, 0x05, false},
                            Expect{8, 26200 * 512LL, 4, 0x06, false}}) {
        // Skips the 8-byte header, then 32 bytes for each slot: slot 4 begins at byte 136.
        auto p = as<PARTITION_INFORMATION>(r, 8 + 32 * std::size_t(e.slot));
        EXPECT_EQ(p.StartingOffset.QuadPart, e.start) << e.slot;
        EXPECT_EQ(p.PartitionNumber, e.number) << e.slot;
        EXPECT_EQ(p.PartitionType, e.type) << e.slot;
        EXPECT_EQ(bool(p.BootIndicator), e.boot) << e.slot;
        EXPECT_EQ(bool(p.RecognizedPartition), e.number != 0) << e.slot;
    }
}

TEST_F(TwoDisks, PartitionManagerNamesLinksAndLetters) {
    machine::SimDisk* disk = bus().disk(0);
    ASSERT_EQ(disk->volumes().size(), 4u);
    EXPECT_EQ(named(u"\\Device\\Harddisk0\\DR0"), disk->device());
    EXPECT_EQ(named(u"\\Device\\Harddisk0\\Partition0"), disk->device());
    for (const auto& volume : disk->volumes()) {
        // Builds a single digit, which is enough for partition numbers up to 9.
        std::u16string link = u"\\Device\\Harddisk0\\Partition" + std::u16string(1, u'0' + volume->partition_number());
        EXPECT_EQ(named(link.c_str()), volume->device());
        EXPECT_EQ(named(volume->name().c_str()), volume->device());
    }
    EXPECT_EQ(named(u"\\GLOBAL??\\C:"), disk->volumes()[0]->device());
    EXPECT_EQ(named(u"\\??\\E:"), disk->volumes()[2]->device());
    EXPECT_EQ(named(u"\\??\\D:"), nullptr);
    EXPECT_EQ(named(u"\\??\\F:"), bus().disk(1)->volumes()[0]->device());
    // Volume numbers carry on from disk 0, whose four volumes came first.
    EXPECT_EQ(bus().disk(1)->volumes()[0]->name(), u"\\Device\\HarddiskVolume5");
}

// The bus keeps a removed disk (requests may still name it) but not its
// device: that was deleted, and the number is free for the next disk.
TEST_F(TwoDisks, hardening_RemovedOrFailedDiskHasNoDeviceAndItsNumberAttachesAgain) {
    // Copied before the removal. The copy shares the backing store, so the contents are still
    // there when the spec is attached again.
    machine::DiskSpec again = bus().disk(1)->spec();
    ASSERT_EQ(bus().remove_disk(1, machine::Removal::surprise), STATUS_SUCCESS);
    EXPECT_EQ(bus().disk(1)->device(), nullptr);
    EXPECT_EQ(bus().disk(1)->top_reference(), nullptr);
    EXPECT_EQ(bus().disk(1)->volumes()[0]->device(), nullptr);
    EXPECT_EQ(named(u"\\Device\\Harddisk1\\DR1"), nullptr);
    EXPECT_EQ(named(u"\\??\\F:"), nullptr);
    // The disk is still in the bus's list but marked removed, so a second removal finds nothing to
    // do.
    EXPECT_EQ(bus().remove_disk(1, machine::Removal::orderly), STATUS_NO_SUCH_DEVICE);

    machine::DiskSpec failing = again;
    failing.number = 2;
    failing.letters.clear();
    kernel().faults().attach.fail_nth(1);  // the filter's AddDevice fails
    EXPECT_FALSE(NT_SUCCESS(bus().attach_disk(failing)));
    kernel().faults().attach.clear();
    // The failed attach leaves disk 2 in the list, so the lookup gives an object, but its device
    // has been deleted. The next attach of the same number must still succeed.
    EXPECT_EQ(bus().disk(2)->device(), nullptr);
    EXPECT_EQ(named(u"\\Device\\Harddisk2\\DR2"), nullptr);
    EXPECT_EQ(bus().attach_disk(failing), STATUS_SUCCESS);

    ASSERT_EQ(bus().attach_disk(again), STATUS_SUCCESS);
    machine::SimDisk* back = bus().disk(1);
    ASSERT_NE(back->device(), nullptr);
    EXPECT_EQ(named(u"\\Device\\Harddisk1\\DR1"), back->device());
    ASSERT_EQ(back->volumes().size(), 1u);
    EXPECT_EQ(named(u"\\??\\F:"), back->volumes()[0]->device());
    // Sector 0 of the volume is sector 2048 of the store. Comparing the two shows that the new
    // volume is wired to the old contents.
    const Result first = read(back->volumes()[0]->device(), 0, 512);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    std::vector<std::byte> sector(512);
    ASSERT_EQ(again.backing->read(2048, sector), STATUS_SUCCESS);
    EXPECT_EQ(first.data, sector);
}

TEST_F(TwoDisks, BusHotPlugNumberAndGeometry) {
    struct Case { ULONG disk; ULONG bus; bool hotplug; const char16_t* enumerator; ULONG media; };
    // Disk 0's spec sets neither bus nor enumerator, so its row checks the defaults, while disk
    // 1's row checks values that were given.
    for (const Case& c : {Case{0, BusTypeAta, false, u"IDE", FixedMedia},
                          Case{1, BusTypeScsi, true, u"USBSTOR", RemovableMedia}}) {
        STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
        std::vector<std::byte> in(sizeof query);
        std::memcpy(in.data(), &query, sizeof query);
        Result property = control(top_of(c.disk), IOCTL_STORAGE_QUERY_PROPERTY, in, 40);
        ASSERT_EQ(property.status, STATUS_SUCCESS);
        EXPECT_EQ(as<STORAGE_DEVICE_DESCRIPTOR>(property).BusType, c.bus);
        Result hotplug = control(top_of(c.disk), IOCTL_STORAGE_GET_HOTPLUG_INFO, {}, 8);
        EXPECT_EQ(bool(as<STORAGE_HOTPLUG_INFO>(hotplug).DeviceHotplug), c.hotplug);
        Result number = control(top_of(c.disk), IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12);
        EXPECT_EQ(as<STORAGE_DEVICE_NUMBER>(number).DeviceNumber, c.disk);
        Result geometry = control(top_of(c.disk), IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 1024);
        EXPECT_EQ(as<DISK_GEOMETRY>(geometry).BytesPerSector, 512u);
        EXPECT_EQ(as<DISK_GEOMETRY>(geometry).MediaType, c.media);
        char16_t name[16] = {};
        ULONG length = 0;
        // Asked of the bus device itself, not the top of the stack, since that is the device the
        // property was set on.
        ASSERT_EQ(IoGetDeviceProperty(bus().disk(c.disk)->device(), DevicePropertyEnumeratorName,
                                      sizeof name, name, &length), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), c.enumerator);
    }
}

// Four bytes are less than any of these records needs; the shortest, the hotplug record, takes 8.
// The failure must also report no bytes returned.
TEST_F(TwoDisks, ShortOutputBuffersAreTooSmallAndUntouched) {
    for (ULONG code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_STORAGE_GET_DEVICE_NUMBER,
                       IOCTL_STORAGE_GET_HOTPLUG_INFO, IOCTL_DISK_GET_DRIVE_LAYOUT,
                       IOCTL_DISK_GET_PARTITION_INFO}) {
        Result r = control(top_of(0), code, {}, 4);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << std::hex << code;
        EXPECT_EQ(r.information, 0u);
    }
}

TEST_F(TwoDisks, WriteThroughFilterLandsInImageAndVolumeReadsItsPartition) {
    const auto& volume = bus().disk(0)->volumes()[1];  // partition 2 at sector 8064
    const auto data = pattern(1024, 5);
    // The offset is relative to the volume: sector 3 of a partition at 8064 is disk sector 8067,
    // byte 4130304 of the image.
    Result w = write(volume->device(), 3 * 512, data);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 1024u);
    EXPECT_EQ(file_bytes(image_path("disk0.img"), (8064 + 3) * 512, 1024), data);
    bool seen = false;
    for (const FilterEvent& e : filter_events())
        seen |= e.kind == FilterEvent::dispatch && e.major == IRP_MJ_WRITE && e.offset == (8064 + 3) * 512;
    EXPECT_TRUE(seen) << "the volume's write did not cross the filter";

    Result first = read(volume->device(), 0, 512);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.data, file_bytes(image_path("disk0.img"), 8064 * 512, 512));
    // Only the first half of this read lies in the partition. The disk has plenty of sectors
    // beyond it, so the refusal has to come from the volume's own bound. The next line checks that
    // the last sector alone is readable.
    EXPECT_EQ(read(volume->device(), volume->length() - 512, 1024).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read(volume->device(), volume->length() - 512, 512).status, STATUS_SUCCESS);
}

TEST_F(TwoDisks, VolumeAnswersItsOwnRecordsAndForwardsGeometry) {
    const auto& volume = bus().disk(0)->volumes()[2];  // logical, partition 3
    Result info = control(volume->device(), IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    auto ex = as<PARTITION_INFORMATION_EX>(info);
    EXPECT_EQ(ex.StartingOffset.QuadPart, 16129 * 512LL);
    EXPECT_EQ(ex.PartitionNumber, 3u);
    EXPECT_EQ(ex.Mbr.PartitionType, 0x07);
    Result number = control(volume->device(), IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12);
    EXPECT_EQ(as<STORAGE_DEVICE_NUMBER>(number).PartitionNumber, 3u);
    Result length = control(volume->device(), IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    EXPECT_EQ(as<LONGLONG>(length), 10000 * 512LL);
    // Four bytes hold the length but not the name. The answer is an overflow that still gives the
    // length in bytes, from which a caller can size the second try.
    Result name = control(volume->device(), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 4);
    EXPECT_EQ(name.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(as<USHORT>(name), volume->name().size() * 2);
    name = control(volume->device(), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 128);
    ASSERT_EQ(name.status, STATUS_SUCCESS);
    // The characters start after the 2-byte length and are taken by count, so the check does not
    // depend on a terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data.data() + 2), volume->name().size()),
              volume->name());
    Result geometry = control(volume->device(), IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24);
    ASSERT_EQ(geometry.status, STATUS_SUCCESS);
    EXPECT_EQ(as<DISK_GEOMETRY>(geometry).BytesPerSector, 512u);
}

// The type byte lands in the entry's own table, the MBR's or an EBR's, and
// both the volume and the next layout read report it.
TEST_F(TwoDisks, VolumeSetsItsPartitionTypeInItsTable) {
    struct Case { const char* name; std::size_t volume; std::uint64_t type_byte; };
    // A table starts at byte 446 of its sector, its entries are 16 bytes long and the type is byte
    // 4 of an entry. The second MBR entry's type is therefore at 446 + 16 + 4 = 466.
    const Case cases[] = {
        {"primary, second MBR entry", 1, 446 + 16 + 4},
        {"logical, first entry of the second EBR", 3, 26199 * 512ull + 446 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& volume = bus().disk(0)->volumes()[c.volume];
        const auto before = file_bytes(image_path("disk0.img"), 0, 512);
        // The input is a single byte, the new type.
        Result set = control(volume->device(), IOCTL_DISK_SET_PARTITION_INFO, {std::byte{0x0E}}, 0);
        ASSERT_EQ(set.status, STATUS_SUCCESS);
        EXPECT_EQ(file_bytes(image_path("disk0.img"), c.type_byte, 1)[0], std::byte{0x0E});
        Result info = control(volume->device(), IOCTL_DISK_GET_PARTITION_INFO, {}, 32);
        EXPECT_EQ(as<PARTITION_INFORMATION>(info).PartitionType, 0x0E);
        Result layout = control(top_of(0), IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 1024);
        // Volume 1 is slot 1 of the layout, and volume 3 is slot 8, the first entry of the third
        // table.
        EXPECT_EQ(as<PARTITION_INFORMATION>(layout, 8 + 32 * (c.volume == 1 ? 1 : 8)).PartitionType,
                  0x0E);
        if (c.volume == 3) {
            // Changing a logical's type must leave the MBR as it was. The snapshot is taken inside
            // the loop, so it already includes the change made by the first case.
            EXPECT_EQ(file_bytes(image_path("disk0.img"), 0, 512), before);
        }
    }
    // An empty input, type 0 and the extended type 0x05 are all refused, and the last check shows
    // that the partition kept its type 0x07.
    const auto& volume = bus().disk(0)->volumes()[0];
    for (const std::vector<std::byte>& bad :
         {std::vector<std::byte>{}, {std::byte{0}}, {std::byte{0x05}}}) {
        EXPECT_EQ(control(volume->device(), IOCTL_DISK_SET_PARTITION_INFO, bad, 0).status,
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(as<PARTITION_INFORMATION>(control(volume->device(), IOCTL_DISK_GET_PARTITION_INFO, {}, 32))
                  .PartitionType,
              0x07);
}

TEST_F(DiskFixture, EightLogicalsDoNotFitInOneKilobyte) {
    DiskImageBuilder builder(20000);
    builder.extended(100, 19000);
    // Eight logicals mean eight EBRs besides the MBR, so 9 tables and 36 entries. The reply takes
    // 8 + 36 * 32 = 1160 bytes, more than 1024 and less than 2048.
    for (int i = 0; i < 8; ++i) builder.logical(0x07, 101 + 1000 * std::uint64_t(i), 900);
    DiskSpec spec;
    spec.backing = image("many.img", builder);
    ASSERT_EQ(bus().attach_disk(spec), STATUS_SUCCESS);
    EXPECT_EQ(bus().disk(0)->volumes().size(), 8u);
    Result small = control(top_of(0), IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 1024);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    Result whole = control(top_of(0), IOCTL_DISK_GET_DRIVE_LAYOUT, {}, 2048);
    ASSERT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(as<ULONG>(whole), 36u);
}

// A backing whose sectors cannot be read, through the store seam.
class UnreadableStore : public machine::ForwardingStore {
public:
    // The base class is initialised first, so it gets its reference while target still holds the
    // store; the move into keep_ then keeps that store alive as long as this object.
    explicit UnreadableStore(std::shared_ptr<machine::SectorStore> target)
        : ForwardingStore(*target), keep_(std::move(target)) {}
    NTSTATUS read(std::uint64_t, std::span<std::byte>) override { return STATUS_DEVICE_DATA_ERROR; }

private:
    std::shared_ptr<machine::SectorStore> keep_;
};

TEST_F(DiskFixture, AttachRefusesBadSpecsAndShortImages) {
    DiskSpec unreadable;
    unreadable.backing = std::make_shared<UnreadableStore>(machine::make_memory_store(100));
    // The store's own error comes back unchanged, and the lookup that follows shows that the
    // refused disk was never put in the bus's list.
    EXPECT_EQ(bus().attach_disk(unreadable), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(bus().disk(0), nullptr);
    DiskSpec none;
    EXPECT_EQ(bus().attach_disk(none), STATUS_INVALID_PARAMETER);
    DiskSpec odd;
    odd.backing = machine::make_memory_store(100);
    odd.sector_size = 1000;
    EXPECT_EQ(bus().attach_disk(odd), STATUS_INVALID_PARAMETER);
    DiskSpec short_image;
    short_image.backing = image("short.img", DiskImageBuilder(100));
    // The spec claims 200 sectors and the image has 100, so the attach must be refused.
    short_image.stated_sectors = 200;
    EXPECT_EQ(bus().attach_disk(short_image), STATUS_INVALID_PARAMETER);
    std::unique_ptr<machine::SectorStore> missing;
    // A missing file and an empty one are told apart by their statuses.
    EXPECT_EQ(machine::open_image_store(image_path("absent.img"), missing), STATUS_OBJECT_NAME_NOT_FOUND);
    std::ofstream(image_path("empty.img")).close();
    EXPECT_EQ(machine::open_image_store(image_path("empty.img"), missing), STATUS_INVALID_PARAMETER);
}

TEST_F(DiskFixture, ReadOnlyDiskRefusesWritesAndKeepsItsSectors) {
    DiskSpec spec;
    spec.backing = machine::make_memory_store(1024);
    spec.read_only = true;
    ASSERT_EQ(bus().attach_disk(spec), STATUS_SUCCESS);
    EXPECT_TRUE(bus().disk(0)->device()->Characteristics & FILE_READ_ONLY_DEVICE);
    // The number is STATUS_MEDIA_WRITE_PROTECTED. The read that follows finds zeros, so the
    // refused write changed nothing.
    EXPECT_EQ(write(top_of(0), 512, pattern(512, 1)).status, static_cast<NTSTATUS>(0xC00000A2));
    EXPECT_EQ(read(top_of(0), 512, 512).data, std::vector<std::byte>(512));
}

TEST(MemoryStore, SectorsAboveFourGigaSectorsKeepTheirBytes) {
    auto store = machine::make_memory_store(std::uint64_t(1) << 36);
    // Needs more than 32 bits: cut down to 32, this sector number would become 5 and the data
    // would land at the start of the store.
    const std::uint64_t far = (std::uint64_t(1) << 33) + 5;
    const auto data = pattern(1024, 9);
    ASSERT_EQ(store->write(far, data), STATUS_SUCCESS);
    std::vector<std::byte> back(1536);
    // Starts one sector early, so the first 512 bytes must still be zero and the two sectors
    // written must follow. A position off by one would show up here.
    ASSERT_EQ(store->read(far - 1, back), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<std::byte>(back.begin(), back.begin() + 512), std::vector<std::byte>(512));
    EXPECT_EQ(std::vector<std::byte>(back.begin() + 512, back.end()), data);
}

}  // namespace
}  // namespace machine_test
