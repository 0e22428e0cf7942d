#pragma once
// At each start of the service on a protected machine: mirror the
// installation's pre-boot folders into the VXFS volume and, when the
// installation's BOOTCODE.BIN changed since the boot code was last applied
// (its CRC-32 is kept in the registry), install the new boot code.

#include "manager/client_manager_seams.h"
#include "win32/types.h"

class VXLX_host;
class VXRDR_host;

// REG_DWORD under HKLM\<VXLX_PRODUCT_KEY>.
inline constexpr WCHAR VXLX_BOOT_CODE_CRC_VALUE[] = u"BootCodeCrc";

class VXLX_boot_code_updater {
public:
    // Both hosts are borrowed; disk managers come from `seams`.
    VXLX_boot_code_updater(VXLX_host& host, VXRDR_host& reader_host,
                           vxlx::ClientManagerSeams& seams = vxlx::real_client_manager_seams());

    // The whole check; every failure is traced and ends it before the CRC
    // is stored, so the next start tries again.
    void check_for_updates() noexcept;
    // Mirrors every folder of VXLX_vxfs_sync_list into the VXFS at the disk
    // manager's root.
    void sync_install_folders(vxlx::DiskManagerSeam& disks);
    // CRC-32 of the whole file read in 16 KiB pieces; 0 when it cannot be
    // opened. A piece that cannot be read throws its error: a CRC that left
    // it out would name another file.
    static DWORD file_crc32(const WCHAR* path);
    // The stored CRC, or the current file's when none is stored (a first
    // start applies nothing). A value of another type or size counts as none.
    DWORD get_stored_boot_code_crc();
    // Failures are ignored.
    void store_boot_code_crc(DWORD crc) noexcept;
    void apply_new_boot_code(vxlx::DiskManagerSeam& disks);

private:
    std::u16string boot_code_path();

    VXLX_host& host_;
    VXRDR_host& reader_host_;
    vxlx::ClientManagerSeams& seams_;
};
