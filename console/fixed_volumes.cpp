// The fixed volumes of the drive list, read through the volumes themselves.

#include "fixed_volumes.h"

#include <algorithm>
#include <iterator>

#include "drive_state.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/error.h"
#include "vxlx/pipe_records.h"
#include "win32/volumes.h"

namespace {

// Volume names of up to 260 characters and the terminator.
constexpr DWORD label_room = MAX_PATH + 1;

// Gives 0 for anything but a letter, which the callers read as no drive: 'g' becomes 'G', '1'
// becomes 0.
char16_t upper_letter(BYTE letter) {
    if (letter >= 'a' && letter <= 'z') return static_cast<char16_t>(letter - 'a' + 'A');
    return letter >= 'A' && letter <= 'Z' ? static_cast<char16_t>(letter) : 0;
}

}  // namespace

std::vector<VXLX_fixed_volume> VXLX_readable_fixed_volumes(const VXLX_drive_list& list) {
    std::vector<VXLX_fixed_volume> volumes;
    // The stated count is capped at the array's size, so the loop cannot run past the entries.
    const DWORD count = std::min<DWORD>(list.count, std::size(list.entries));
    for (DWORD i = 0; i < count; ++i) {
        const VXLX_drive_list_entry& entry = list.entries[i];
        const char16_t letter = upper_letter(entry.drive_letter);
        if (!letter || (entry.flags & VXLX_DRIVE_REMOVABLE)) continue;
        // Compared after the change to upper case, so 'c' and 'C' are one drive. Only volumes that
        // answered are in the list.
        if (std::any_of(volumes.begin(), volumes.end(),
                        [&](const VXLX_fixed_volume& seen) { return seen.letter == letter; }))
            continue;
        // The volume query wants the root with its closing backslash.
        const WCHAR root[] = {letter, u':', u'\\', 0};
        WCHAR label[label_room] = {};
        if (!GetVolumeInformationW(root, label, label_room, nullptr, nullptr, nullptr, nullptr, 0))
            continue;
        label[label_room - 1] = 0;
        volumes.push_back({letter, label});
    }
    return volumes;
}

char16_t VXLX_factory_recovery_letter(vxlx::ClientManagerOps& manager) {
    DWORD factory_image = 0;
    const BYTE letter = manager.get_recovery_partition(&factory_image);
    // The letter counts only together with the factory flag.
    return factory_image ? upper_letter(letter) : 0;
}

std::vector<VXLX_fixed_volume> VXLX_encryptable_volumes(vxlx::ClientManagerOps& manager) {
    VXLX_drive_list list{};
    // Without a list there is nothing to show, so the recovery partition is not asked for either.
    try {
        manager.get_drive_list(list);
    } catch (...) {
        VXLX_swallow_current();
        return {};
    }
    // Stays 0 when the query throws. No listed volume has letter 0, so only the label filter then
    // leaves volumes out.
    char16_t recovery = 0;
    try {
        recovery = VXLX_factory_recovery_letter(manager);
    } catch (...) {
        VXLX_swallow_current();
    }
    std::vector<VXLX_fixed_volume> volumes = VXLX_readable_fixed_volumes(list);
    std::erase_if(volumes, [&](const VXLX_fixed_volume& volume) {
        return volume.letter == recovery || VXLX_is_recovery_volume(volume.label);
    });
    return volumes;
}
