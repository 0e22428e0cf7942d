// Driver commands of the VXFS volume: its state and names, mounting with the
// host path the driver's version calls for, dismounting and image sectors.

#include "disk/driver_interface.h"

#include "disk/driver_interface_request.h"
#include "util/trace_scope.h"
#include "vaultrix/driver_layouts.h"
#include "vxlx/error.h"
#include "win32/text.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace {

// Drivers whose version has a non-zero low word link the volume under a
// device name; older ones expose it as a network share.
constexpr std::string_view device_link_path = "\\VaultrixFs";
constexpr std::string_view share_path = "\\Vaultrix\\VxFs";

// The narrow text of a fixed field, cut at its NUL or at the field's end.
std::u16string field_text(VXLX_driver_request& request, std::size_t offset, std::size_t size) {
    const auto field = request.field(offset, size);
    // The search stops at the end of the field. A 48-byte device name without a NUL yields 48
    // characters and does not run on into the root name stored right behind it.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    const std::string_view text(reinterpret_cast<const char*>(field.data()),
                                static_cast<std::size_t>(end - field.begin()));
    return win32::ansi_to_utf16(text);
}

// The query behind all three volume getters: one reply carries the mounted field and both names,
// so they differ only in what they read from it.
struct VolumeRequest : VXLX_driver_request {
    explicit VolumeRequest(DWORD disk)
        : VXLX_driver_request(VXDRV_GET_VXFS_VOLUME, VXDRV_min_length(VXDRV_GET_VXFS_VOLUME)) {
        put_u32(VXDRV_layout::get_vxfs_volume::disk, disk);
    }
};

}  // namespace

DWORD VXLX_driver_interface::is_vxfs_mounted(DWORD disk) {
    VXLX_trace_scope scope("VXLX_driver_interface::is_vxfs_mounted");
    VolumeRequest request(disk);
    // The reply overwrites the request in the same buffer, so the fields are valid to read only
    // after this call. A failed status throws and never reaches the return.
    driver_command(request.bytes());
    return request.u32(VXDRV_layout::get_vxfs_volume::mounted);
}

std::u16string VXLX_driver_interface::get_vxfs_device_name(DWORD disk) {
    namespace at = VXDRV_layout::get_vxfs_volume;
    VXLX_trace_scope scope("VXLX_driver_interface::get_vxfs_device_name");
    VolumeRequest request(disk);
    driver_command(request.bytes());
    // The mounted field is not consulted here; the name is returned as the reply holds it,
    // converted into a string that outlives the request.
    return field_text(request, at::device_name, at::device_name_size);
}

std::u16string VXLX_driver_interface::get_vxfs_volume_path(DWORD disk) {
    namespace at = VXDRV_layout::get_vxfs_volume;
    VXLX_trace_scope scope("VXLX_driver_interface::get_vxfs_volume_path");
    VolumeRequest request(disk);
    driver_command(request.bytes());
    // No volume, no root: the callers' empty-root checks then answer for it.
    if (request.u32(at::mounted) == 0) return {};
    return u"\\" + field_text(request, at::root_name, at::root_name_size);
}

void VXLX_driver_interface::mount_vxfs(DWORD disk, DWORD first_fat_sector,
                                       std::span<const VXDRV_vxfs_map_entry> entries) {
    namespace at = VXDRV_layout::mount_vxfs;
    VXLX_trace_scope scope("VXLX_driver_interface::mount_vxfs");
    // Both size checks come before open_driver, so a refused mount sends nothing, not even the
    // version request.
    if (entries.empty()) VXLX_throw(VXLX_DRIVER_VXFS_NO_MAP);
    // The largest count whose request length still fits a DWORD. With entries at offset 136 and 16
    // bytes each this is 268435447, giving 4294967288 bytes; one more entry would exceed the
    // limit.
    constexpr std::size_t most = (std::numeric_limits<DWORD>::max() - at::entries) / at::entry_size;
    if (entries.size() > most) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    open_driver();  // the host path depends on the version
    // version_ is only filled once the driver is open. Version 0x00010001 has low word 1 and takes
    // the device link; 0x00010000 has low word 0 and takes the share.
    const bool device_link = (version_ & 0xFFFF) != 0;
    const std::string_view path = device_link ? device_link_path : share_path;

    VXLX_driver_request request(VXDRV_MOUNT_VXFS, at::entries + at::entry_size * entries.size());
    request.put_u32(at::disk, disk);
    // Only the characters are copied, without a NUL; the rest of the field stays zero and ends the
    // text.
    std::ranges::copy(path, request.field(at::host_path, path.size()).begin());
    request.put_u32(at::first_fat_sector, first_fat_sector);
    // The form must agree with the path written above, so both are derived from device_link.
    request.put_u8(at::form, device_link ? 1 : 0);
    request.put_u32(at::count, static_cast<DWORD>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are copied as they lie in memory, so the struct must keep the driver's packed
        // layout: 32 bits at 0, 64 bits at 4 and 32 bits at 12.
        request.put(at::entries + at::entry_size * i, entries[i]);
    }
    driver_command(request.bytes());
}

void VXLX_driver_interface::dismount_vxfs(DWORD disk, DWORD flag) {
    namespace at = VXDRV_layout::dismount_vxfs;
    VXLX_trace_scope scope("VXLX_driver_interface::dismount_vxfs");
    VXLX_driver_request request(VXDRV_DISMOUNT_VXFS, VXDRV_min_length(VXDRV_DISMOUNT_VXFS));
    request.put_u32(at::disk, disk);
    request.put_u32(at::flag, flag);
    driver_command(request.bytes());
}

// Direction 0 writes the caller's sector to the image and any other value reads into it. A failed
// status throws before the copy back, so a failed read leaves the caller's buffer as it was.
DWORD VXLX_driver_interface::vxfs_sector_io(DWORD disk, DWORD direction, DWORD image_sector,
                                            std::span<std::uint8_t, VXDRV_SECTOR_SIZE> data) {
    namespace at = VXDRV_layout::vxfs_sector_io;
    VXLX_trace_scope scope("VXLX_driver_interface::vxfs_sector_io");
    VXLX_driver_request request(VXDRV_VXFS_SECTOR_IO, VXDRV_min_length(VXDRV_VXFS_SECTOR_IO));
    request.put_u32(at::direction, direction);
    request.put_u32(at::disk, disk);
    request.put_u32(at::sector, image_sector);
    // A view into the request's buffer: it holds the outgoing data before driver_command and the
    // driver's data after it.
    auto field = request.field<VXDRV_SECTOR_SIZE>(at::data);
    // A read skips this copy, so the old contents of the caller's buffer are not sent to the
    // driver.
    if (direction == 0) std::ranges::copy(data, field.begin());
    const DWORD status = driver_command(request.bytes());
    if (direction != 0) std::ranges::copy(field, data.begin());
    return status;
}
