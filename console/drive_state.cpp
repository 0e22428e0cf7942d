// The drive state of a recovery medium and the recovery volume filter.

#include "drive_state.h"

#include <algorithm>

#include "console_strings.h"
#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/format.h"
#include "win32/text.h"
#include "win32/volumes.h"

namespace {

// Decides whether a drive can take the recovery file and which volume labels the drive lists leave
// out. The drive test queries the volume and its free space and passes the results to a
// classification that touches no device, so the rules can be checked without a drive. The refresh
// wraps that test and adds a display text. Both name comparisons go through this upper-casing
// helper, which makes them independent of case.
std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](WCHAR c) { return win32::to_upper(c); });
    return out;
}

}  // namespace

DWORD VXLX_classify_drive(bool volume_read, std::u16string_view file_system, bool free_read,
                          ULONGLONG free_bytes) {
    if (!volume_read) return VXLX_DRIVE_NO_VOLUME;
    if (upper(file_system).find(u"FAT") == std::u16string::npos) return VXLX_DRIVE_NOT_FAT;
    // Unknown free space must not count as too full, since the zero passed along would mean a full
    // medium.
    if (!free_read) return VXLX_DRIVE_NOT_FAT;
    return free_bytes >= VXLX_RECOVERY_SPACE_NEEDED ? VXLX_DRIVE_USABLE : VXLX_DRIVE_TOO_FULL;
}

DWORD Vxlx_test_drive_state(WCHAR drive_letter, ULONGLONG& free_bytes,
                            std::u16string& file_system) {
    VXLX_trace_scope scope("Vxlx_test_drive_state");
    const WCHAR root[] = {drive_letter, u':', u'\\', 0};
    // Names of up to 256 characters and their terminator fit.
    WCHAR volume_name[MAX_PATH + 1] = {};
    WCHAR system_name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root, volume_name, MAX_PATH + 1, nullptr, nullptr, nullptr,
                               system_name, MAX_PATH + 1)) {
        scope.print("GetVolumeInformation failed, GetLastError %x", GetLastError());
        // Returns before either output is assigned, so the caller's values stand.
        return VXLX_classify_drive(false, {}, false, 0);
    }
    file_system = system_name;
    ULARGE_INTEGER free{};
    // Asks for the volume's total free bytes, not the share a quota leaves the caller.
    const bool free_read = GetDiskFreeSpaceExW(root, nullptr, nullptr, &free) != FALSE;
    if (!free_read) scope.print("GetDiskFreeSpaceEx failed, GetLastError %x", GetLastError());
    if (free_read) free_bytes = free.QuadPart;
    const DWORD state = VXLX_classify_drive(true, file_system, free_read, free.QuadPart);
    scope.print("%c: %S, state %u", char(drive_letter), system_name, unsigned(state));
    return state;
}

VXLX_backup_drive_state VXLX_refresh_drive_state(WCHAR drive_letter) {
    VXLX_backup_drive_state drive;
    std::u16string file_system;
    drive.state = Vxlx_test_drive_state(drive_letter, drive.free_bytes, file_system);
    const std::u16string format = VXLX_console_string(VXLX_IDS_CURRENT_MEDIA_FORMAT);
    drive.media_format = win32::format_wide(format.c_str(), file_system.c_str());
    return drive;
}

bool VXLX_is_recovery_volume(std::u16string_view label) {
    const std::u16string name = upper(label);
    // Only the last comparison is a prefix test: "lx_tools2" matches, "OS_TOOLS2" does not. A
    // label shorter than 8 characters compares unequal.
    return name == u"OS_TOOLS" || name == u"LX_RECOVERY" || name.compare(0, 8, u"LX_TOOLS") == 0;
}
