#pragma once
// The fixed volumes of the client manager's drive list as the console's
// pages show them: every entry that is not removable and whose volume
// answers, with its label. The status line and the Encryption page leave
// out the factory recovery partition and the recovery and tool volumes; the
// Change Encryption dialog keeps them while they are being converted.

#include <string>
#include <vector>

#include "win32/types.h"

struct VXLX_drive_list;
namespace vxlx {
class ClientManagerOps;
}

struct VXLX_fixed_volume {
    char16_t letter;      // upper case
    std::u16string label;
};

// The drive list's entries (at most 256, whatever count it states) that are
// not removable, have a letter A-Z (either case) and whose root "X:\"
// answers volume information, in list order; a letter listed again is left
// out.
std::vector<VXLX_fixed_volume> VXLX_readable_fixed_volumes(const VXLX_drive_list& list);

// The letter (upper case) of the recovery partition when the client manager
// reports it as a factory image, else 0. Throws what the query throws.
char16_t VXLX_factory_recovery_letter(vxlx::ClientManagerOps& manager);

// The volumes a user may encrypt: the readable fixed volumes without the
// factory recovery partition and without recovery or tool volumes
// (VXLX_is_recovery_volume). A failing drive list query gives none, a
// failing recovery partition query excludes nothing; both are traced and
// nothing is thrown.
std::vector<VXLX_fixed_volume> VXLX_encryptable_volumes(vxlx::ClientManagerOps& manager);
