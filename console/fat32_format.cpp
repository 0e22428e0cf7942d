// The FAT32 format of a recovery medium: the drive's checks, then the FAT
// formatter's writes through the locked volume device, then the partition
// type, dismount and unlock.

#include "fat32_format.h"

#include <utility>

#include "datastore/file_handle.h"
#include "format_codes.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

constexpr UCHAR kFat32LbaType = 0x0C;

// The volume device, unlocked (once locked) and closed on every way out.
class LockedVolume {
public:
    // If the lock is refused, the throw leaves an unfinished object, so the destructor body does
    // not run; the handle_ member is already built and is still destroyed.
    explicit LockedVolume(char letter) {
        const char16_t name[] = {u'\\', u'\\', u'.', u'\\', char16_t(letter), u':', 0};
        // For G the name is \\.\G: without a closing backslash, which would name the root
        // directory instead of the volume. Share mode 0 makes the open exclusive, and the
        // unbuffered mode demands whole-sector offsets and lengths.
        handle_.reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_NO_BUFFERING, nullptr));
        if (!handle_.valid()) VXLX_throw(VXLX_FORMAT_OPEN_FAILED);
        if (!control(FSCTL_LOCK_VOLUME)) VXLX_throw(VXLX_FORMAT_LOCK_FAILED);
        locked_ = true;
    }
    // This body runs before handle_ is destroyed, so the unlock still has an open device. Its
    // result is dropped because a destructor must not throw.
    ~LockedVolume() {
        if (locked_) control(FSCTL_UNLOCK_VOLUME);
    }
    LockedVolume(const LockedVolume&) = delete;
    LockedVolume& operator=(const LockedVolume&) = delete;

    HANDLE get() const { return handle_.get(); }

    // The device call takes a non-const input pointer, hence the cast. It needs somewhere to put
    // the byte count because no overlapped structure is passed.
    bool control(DWORD code, const void* in = nullptr, DWORD in_size = 0, void* out = nullptr,
                 DWORD out_size = 0) const {
        DWORD returned = 0;
        return DeviceIoControl(handle_.get(), code, const_cast<void*>(in), in_size, out, out_size,
                               &returned, nullptr) != FALSE;
    }
    template <class Record>
    void query(DWORD code, Record& out, std::uint32_t failure) const {
        if (!control(code, nullptr, 0, &out, sizeof out)) VXLX_throw(failure);
    }
    void unlock() {
        // Cleared before the call, so that a failed unlock, which throws, is not tried a second
        // time by the destructor.
        locked_ = false;
        if (!control(FSCTL_UNLOCK_VOLUME)) VXLX_throw(VXLX_FORMAT_UNLOCK_FAILED);
    }
    void close() { handle_.reset(); }

private:
    datastore::FileHandle handle_;
    bool locked_ = false;
};

// Sectors of the volume, from its first byte, in unbuffered whole-sector writes.
class VolumeWriter final : public VXLX_sector_writer {
public:
    // The handle is borrowed from LockedVolume and must stay open as long as this writer is used.
    explicit VolumeWriter(HANDLE volume) : volume_(volume) {}

    DWORD write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) override {
        return write_sectors(sector, data);
    }
    // Sector numbers count from the start of the volume: sector 32 is written at byte 16384. The
    // data must be a whole number of 512-byte sectors.
    DWORD write_sectors(std::uint64_t first, std::span<const std::uint8_t> data) override {
        LARGE_INTEGER at{};
        at.QuadPart = LONGLONG(first * 512);
        DWORD written = 0;
        if (!SetFilePointerEx(volume_, at, nullptr, FILE_BEGIN) ||
            !WriteFile(volume_, data.data(), DWORD(data.size()), &written, nullptr))
            return GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        // A short write counts as a failure even though the system call succeeded; 0 is the only
        // result that means all bytes went out.
        return written == data.size() ? 0 : ERROR_WRITE_FAULT;
    }

private:
    HANDLE volume_;
};

}  // namespace

// Only a wrong sector size returns early, with layout and drive fields left at their defaults. The
// other refusals still fill in the geometry.
VXLX_fat32_plan fat32_plan(const DISK_GEOMETRY& geometry, const PARTITION_INFORMATION& partition) {
    VXLX_fat32_plan plan;
    if (geometry.BytesPerSector != 512) return plan.code = VXLX_FORMAT_SECTOR_SIZE, plan;
    const LONGLONG length = partition.PartitionLength.QuadPart;
    // A zero or negative length becomes 0; cast directly, a negative one would turn into a huge
    // unsigned size.
    plan.layout = VXLX_fat_formatter::layout(length > 0 ? std::uint64_t(length) : 0);
    // Too many sectors is an error, whereas the too-small refusals only set a flag, because the
    // caller can still hand the drive to another formatter.
    switch (plan.layout.refusal) {
    case VXLX_fat_refusal::none: break;
    case VXLX_fat_refusal::too_many_sectors: plan.code = VXLX_FORMAT_TOO_LARGE; break;
    case VXLX_fat_refusal::too_few_sectors:
    case VXLX_fat_refusal::too_few_clusters:
    case VXLX_fat_refusal::fat_too_small: plan.too_small = true; break;
    }
    plan.geometry.sectors_per_track = std::uint16_t(geometry.SectorsPerTrack);
    plan.geometry.heads = std::uint16_t(geometry.TracksPerCylinder);
    // The partition's start on the disk. The writer itself counts from the volume's first byte, so
    // this field alone carries the offset into the boot sector.
    plan.geometry.hidden_sectors = partition.HiddenSectors;
    return plan;
}

VXLX_fat32_outcome fat32_format(char letter, VXLX_format_progress_sink& sink,
                                VXLX_fat_formatter::LocalClock clock) {
    VXLX_trace_scope scope("fat32_format");
    VXLX_fat_formatter formatter(std::move(clock));
    LockedVolume volume(letter);
    DISK_GEOMETRY geometry{};
    volume.query(IOCTL_DISK_GET_DRIVE_GEOMETRY, geometry, VXLX_FORMAT_GEOMETRY_FAILED);
    PARTITION_INFORMATION partition{};
    volume.query(IOCTL_DISK_GET_PARTITION_INFO, partition, VXLX_FORMAT_PARTITION_FAILED);
    const VXLX_fat32_plan plan = fat32_plan(geometry, partition);
    // A wrong sector size fails before any progress is reported; a volume that is too large fails
    // after the 10.
    if (plan.code == VXLX_FORMAT_SECTOR_SIZE) VXLX_throw(plan.code);
    sink.progress(10);
    if (plan.code) VXLX_throw(plan.code);
    // Returning here destroys the volume object, which unlocks and closes the drive before the
    // caller goes on.
    if (plan.too_small) return VXLX_fat32_outcome::too_small;

    sink.progress(20);
    VolumeWriter writer(volume.get());
    const auto stage = [&](VXLX_fat_formatter::Stage s) {
        if (s == VXLX_fat_formatter::Stage::boot_records) sink.progress(30);
        if (s == VXLX_fat_formatter::Stage::fats) sink.progress(40);
    };
    // The start sector is 0 because the device is the volume, not the disk. The writer's own error
    // code is not passed on: every failed write ends as the same format code.
    if (formatter.write_volume(plan.layout, 0, writer, plan.geometry, stage) != 0)
        VXLX_throw(VXLX_FORMAT_WRITE_FAILED);

    sink.progress(60);
    // The type changes only after every write has succeeded, so a failed write leaves the
    // partition entry as it was.
    const SET_PARTITION_INFORMATION type{kFat32LbaType};
    if (!volume.control(IOCTL_DISK_SET_PARTITION_INFO, &type, sizeof type))
        VXLX_throw(VXLX_FORMAT_SET_TYPE_FAILED);
    sink.progress(75);
    // The dismount comes after the last write and while the lock is still held.
    if (!volume.control(FSCTL_DISMOUNT_VOLUME)) VXLX_throw(VXLX_FORMAT_DISMOUNT_FAILED);
    sink.progress(90);
    // Unlocked explicitly, since the destructor would swallow a failure that has to be thrown
    // here.
    volume.unlock();
    // Closed before the last reports, so that a receiver acting on done can open the drive, which
    // the exclusive handle would prevent.
    volume.close();
    sink.progress(100);
    sink.done();
    return VXLX_fat32_outcome::formatted;
}
