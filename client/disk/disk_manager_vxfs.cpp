// The disk manager over the VXFS volume: creating its host file during a
// transaction, moving it into place on commit, deleting it on abandon,
// mounting it at open, and the sectors it occupies.

#include "disk/disk_manager.h"

#include "disk/vxfs.h"
#include "util/trace_scope.h"
#include "vxlx/host.h"

void VXLX_disk_manager::mount_vxfs_of(VXLX_disk& boot) {
    VXLX_vxfs(*host_.get_token_host(), boot).mount_vxfs_volume();
}

void VXLX_disk_manager::create_vxfs_on(VXLX_disk& boot, const DWORD* ids) {
    VXTOK_host& token_host = *host_.get_token_host();
    VXLX_vxfs vxfs(token_host, boot);
    if (ids == nullptr) {
        vxfs.create_vxfs(vxfs_default_size_bytes(token_host), vxfs_host_file_, nullptr);
        return;
    }
    const VXLX_vxfs_ids record{ids[0], ids[1], ids[2], ids[3]};
    vxfs.create_vxfs(vxfs_default_size_bytes(token_host), vxfs_host_file_, &record);
}

void VXLX_disk_manager::commit_vxfs_host_file() {
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    VXLX_vxfs(*host_.get_token_host(), *boot).commit_vxfs_host_file(vxfs_host_file_);
}

void VXLX_disk_manager::delete_vxfs_host_file() {
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    VXLX_vxfs(*host_.get_token_host(), *boot).delete_vxfs_host_file(vxfs_host_file_);
}

std::vector<VXDRV_sector_run> VXLX_disk_manager::vxfs_runs_of(VXLX_disk& disk) {
    if (!disk.has_disk_info()) return {};
    VXLX_vxfs vxfs(*host_.get_token_host(), disk);
    std::vector<VXDRV_sector_run> runs(vxfs.get_vxfs_reserved_runs({}));
    runs.resize(vxfs.get_vxfs_reserved_runs(runs));
    return runs;
}
