// Whether this disk is the one the machine boots from: an active partition
// on a bus the pre-boot code can reach and, when asked for, the system drive.

#include <array>
#include <cctype>

#include "disk/disk.h"
#include "util/trace_scope.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr DWORD kMaxPartitions = 30;

// The system drive's letter when the setting asks for it, else 0.
char16_t required_letter(VXTOK_host& host, const VXLX_trace_scope& scope) {
    if (host.get_flags() & VXLX_HOST_PREBOOT) return 0;
    std::array<WCHAR, 64> drive{};
    const DWORD length = GetEnvironmentVariableW(u"SystemDrive", drive.data(), drive.size());
    if (length > 0 && length < drive.size()) scope.print("SystemDrive=%S", drive.data());
    std::array<WCHAR, 16> setting{};
    host.get_setting_string(u"Disk", u"SystemDriveIsBootDisk", u"No", setting.data(),
                            setting.size());
    if (!win32::equals_ignore_case(std::u16string_view(setting.data()), u"yes")) return 0;
    // Asked for but unknown: no disk holds it.
    return length > 0 && length < drive.size() ? char16_t(std::toupper(drive[0])) : u'?';
}

}  // namespace

bool VXLX_disk::is_boot_disk() {
    VXLX_trace_scope scope("VXLX_disk::is_boot_disk");
    std::array<VXDRV_partition_entry, kMaxPartitions> entries;
    const DWORD n = get_partitions(entries);
    scope.print("Partitions on disk %d:", int(disk_));
    for (DWORD i = 0; i < n; ++i) {
        const auto& e = entries[i];
        scope.print("%d: %d, %d, %d, %c, %I64d, %I64d", int(e.number), int(e.type),
                    int(e.boot_indicator), int(e.recognised), e.drive_letter ? e.drive_letter : ' ',
                    e.first, e.count);
    }
    const char16_t letter = required_letter(host_, scope);
    for (DWORD i = 0; i < n; ++i) {
        if (entries[i].boot_indicator == 0) continue;
        if (VXLX_is_unsupported_bus(entries[i].bus)) {
            scope.print("Boot disk bus %d is not supported", int(entries[i].bus));
            continue;
        }
        if (letter == 0) return true;
        scope.print("Verifying disk contains SystemDrive letter");
        for (DWORD j = 0; j < n; ++j)
            if (std::toupper(entries[j].drive_letter) == letter) {
                scope.print("Disk %d contains SystemDrive", int(disk_));
                return true;
            }
    }
    return false;
}
