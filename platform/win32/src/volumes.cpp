// Drive letters from the machine and volume facts from the backends.

#include "win32/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "front.h"
#include "machine/drive_table.h"
#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace win32 {
namespace {

// Answers drive and volume queries in two steps: a lookup first produces a common form, either a
// mask of 26 letter bits or a VolumeFacts, and the exported calls then translate it for the
// caller. Letters come from the drive table plus the configured system drive; facts come from
// statvfs and stat for local paths and from the path's route otherwise. In the volume calls the
// outputs may be null, and a failed lookup leaves them untouched.
const machine::MachineConfig& config() { return machine::current_config(); }

// The letters as the kernel host has them now (machine.ini's without one),
// so a disk attached or removed at run time shows in every process.
DWORD drive_mask(const machine::DriveTable& drives) {
    DWORD mask = 0;
    // Bit 0 is A, so C sets 1u << 2 = 4. The table's letters must be capitals from A to Z, as no
    // range test is made here.
    for (const auto& [letter, unused] : drives) mask |= 1u << (letter - 'A');
    const char system = config().system_drive[0];
    // The system drive counts as present even if the table lacks it; a first character outside A
    // to Z adds no bit.
    if (system >= 'A' && system <= 'Z') mask |= 1u << (system - 'A');
    return mask;
}

DWORD local_volume(const std::string& path, VolumeFacts& facts) {
    struct statvfs vfs;
    struct stat st;
    // Both calls must succeed before any fact is written: statvfs gives the sizes, stat the device
    // number.
    if (::statvfs(path.c_str(), &vfs) != 0 || ::stat(path.c_str(), &st) != 0)
        return error_from_errno(errno);
    // Paths on one device get the same serial. The multiplication spreads small device numbers
    // over the 32 bits that the cast keeps.
    facts.serial = static_cast<DWORD>(st.st_dev * 2654435761u);
    facts.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    // A fixed answer, whatever file system the host uses.
    facts.file_system = u"NTFS";
    facts.bytes_per_sector = 512;
    // A unit of 4096 bytes gives 8 sectors. Units under 512 bytes would give 0 and make the
    // cluster size a zero divisor in GetDiskFreeSpaceW, hence the minimum of 1.
    facts.sectors_per_cluster = std::max<DWORD>(1, static_cast<DWORD>(vfs.f_frsize / 512));
    // The block counts are in units of f_frsize, and they are widened before the multiplication so
    // that large volumes do not overflow.
    facts.total_bytes = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
    facts.free_bytes = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree includes.
    facts.available_bytes = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
    return ERROR_SUCCESS;
}

// The facts of the volume holding `root`; null means the current folder.
// `sizes_only`: a routed volume is asked for its sizes alone (one request
// to the kernel, not three).
DWORD volume_of(LPCWSTR root, VolumeFacts& facts, bool sizes_only = false) {
    ResolvedPath path;
    if (const DWORD e = resolve_name(root ? root : u".", path)) return e;
    // sizes_only makes no difference here, as the same two system calls yield all the facts.
    if (path.route == PathRoute::local) return local_volume(path.local, facts);
    DWORD error = ERROR_SUCCESS;
    const auto route = route_of(path, error);
    if (!route) return error;
    return sizes_only ? route->volume_sizes(path.windows, facts) : route->volume(path.windows, facts);
}

void give(const std::u16string& text, LPWSTR buffer, DWORD size) {
    // A null buffer or a size of 0 means that the caller does not want this text.
    if (buffer && size) copy_text(buffer, size, std::u16string_view(text));
}

}  // namespace
}  // namespace win32

using namespace win32;

UINT GetDriveTypeW(LPCWSTR root) {
    if (!root) return DRIVE_FIXED;
    const std::u16string r(root, text_length(root, MAX_PATH));
    // Two leading backslashes mean a network name, unless a dot and another backslash follow,
    // which is the device form.
    if (r.rfind(u"\\\\", 0) == 0) return r.rfind(u"\\\\.\\", 0) == 0 ? DRIVE_UNKNOWN : DRIVE_REMOTE;
    // Only a letter with a colon, optionally followed by one backslash, goes on to the drive
    // lookup. Other text is answered as a fixed drive, and an empty string as no root.
    if (r.size() < 2 || r[1] != u':' || (r.size() > 3) || (r.size() == 3 && r[2] != u'\\'))
        return r.empty() ? DRIVE_NO_ROOT_DIR : DRIVE_FIXED;
    const char16_t letter = to_upper(r[0]);
    // One snapshot serves both the mask and the lookup below, so the two cannot disagree.
    const machine::DriveTable drives = machine::current_drives();
    // The range is tested first, which keeps the shift between 0 and 25.
    if (letter < u'A' || letter > u'Z' || !(drive_mask(drives) & (1u << (letter - u'A'))))
        return DRIVE_NO_ROOT_DIR;
    const auto it = drives.find(static_cast<char>(letter));
    // The system drive can be in the mask without a table entry and then counts as fixed.
    return it != drives.end() && it->second.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

DWORD GetLogicalDrives() { return drive_mask(machine::current_drives()); }

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
    std::u16string all;
    const DWORD mask = drive_mask(machine::current_drives());
    // Each drive takes four characters including its own terminator, so C and D make 8.
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) all += std::u16string{char16_t(u'A' + i), u':', u'\\', u'\0'};
    // The size needed includes the final terminator, 9 for two drives, while success returns 8
    // without it. A result larger than the given size thus means that nothing was written.
    if (!buffer || size < all.size() + 1) return static_cast<DWORD>(all.size() + 1);
    std::copy(all.begin(), all.end(), buffer);
    buffer[all.size()] = u'\0';
    return static_cast<DWORD>(all.size());
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial_number, LPDWORD max_component_length,
                           LPDWORD file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size) {
    VolumeFacts facts;
    if (const DWORD e = volume_of(root, facts)) return fail(e);
    give(facts.label, volume_name, volume_name_size);
    give(facts.file_system, file_system_name, file_system_name_size);
    if (serial_number) *serial_number = facts.serial;
    if (max_component_length) *max_component_length = facts.max_name_length;
    if (file_system_flags) *file_system_flags = facts.flags;
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectors_per_cluster, LPDWORD bytes_per_sector,
                       LPDWORD free_clusters, LPDWORD total_clusters) {
    VolumeFacts facts;
    if (const DWORD e = volume_of(root, facts, true)) return fail(e);
    // Both factors must be nonzero, since clusters divides by the product.
    const ULONGLONG cluster = ULONGLONG(facts.bytes_per_sector) * facts.sectors_per_cluster;
    auto clusters = [&](ULONGLONG bytes) {
        // Counts beyond 32 bits are capped instead of wrapping to a small number; with clusters of
        // 4096 bytes that begins at about 16 TiB.
        return static_cast<DWORD>(std::min<ULONGLONG>(bytes / cluster, 0xFFFFFFFFu));
    };
    if (sectors_per_cluster) *sectors_per_cluster = facts.sectors_per_cluster;
    if (bytes_per_sector) *bytes_per_sector = facts.bytes_per_sector;
    // Reports the space open to the caller, not all free space.
    if (free_clusters) *free_clusters = clusters(facts.available_bytes);
    if (total_clusters) *total_clusters = clusters(facts.total_bytes);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* free_to_caller,
                         ULARGE_INTEGER* total_bytes, ULARGE_INTEGER* free_bytes) {
    VolumeFacts facts;
    if (const DWORD e = volume_of(directory, facts, true)) return fail(e);
    // Can be smaller than free_bytes, which on a local volume also counts the reserved blocks.
    // These sizes are 64-bit bytes and need no cap.
    if (free_to_caller) free_to_caller->QuadPart = facts.available_bytes;
    if (total_bytes) total_bytes->QuadPart = facts.total_bytes;
    if (free_bytes) free_bytes->QuadPart = facts.free_bytes;
    return TRUE;
}
