// The disk manager's boot code operations: preparing the boot disk during a
// transaction (disk information, VXFS volume, boot image, saved MBR, hook
// flags), bringing the boot code up to date, and the built-in images.

#include "disk/disk_manager.h"

#include <algorithm>
#include <array>

#include "disk/boot_image.h"
#include "disk/boot_placeholders.h"
#include "disk/boot_settings.h"
#include "disk/file_locker.h"
#include "disk/host_file_placement.h"
#include "disk/vxfs.h"
#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace {

// The boot disk's disk information goes into the VXFS host file unless
// DiskInfoLocation is a REG_DWORD other than 1.
bool disk_info_in_host_file() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VXLX_DISK_MANAGER_KEY, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return true;
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS status = RegQueryValueExW(key, u"DiskInfoLocation", nullptr, &type,
                                            reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    return status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value == 1;
}

// Creates or replaces `<folder>\HookFlags.dat`; a file that cannot be made
// is skipped.
void write_flags_file(const std::u16string& folder, BYTE flags, const VXLX_trace_scope& scope) {
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::u16string path = folder + u"\\HookFlags.dat";
    scope.print("Hook flags file = %S", path.c_str());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, &flags, 1, &written, nullptr);
    CloseHandle(file);
}

std::u16string module_folder(VXLX_host& host) {
    std::array<WCHAR, VXLX_PATH_CHARS + 1> buffer{};
    host.get_module_dir(buffer.data());
    return std::u16string(buffer.data());
}

}  // namespace

void VXLX_disk_manager::create_boot_disk_structures(VXLX_disk& disk, DWORD db_id,
                                                    DWORD machine_id, DWORD alg_id,
                                                    bool emergency, bool upgrade) {
    VXLX_trace_scope scope("VXLX_disk_manager::create_boot_disk_structures");
    const bool in_host_file = disk_info_in_host_file();
    const DWORD ids[4] = {machine_id, db_id, alg_id, DWORD(!upgrade && !emergency)};
    VXLX_vxfs(*host_.get_token_host(), disk).dismount_vxfs_volume();
    VXLX_sector_bytes mbr{};
    if (!emergency) {
        driver_.sector_io(disk.get_disk_number(), 1, 0, mbr);
        if (!in_host_file) disk.create_disk_info(db_id, machine_id, alg_id, DWORD(!upgrade));
    }
    pending_chain_ = load_boot_code(disk);
    create_vxfs_on(disk, in_host_file ? ids : nullptr);
    vxfs_root_ = disk.get_vxfs_volume_path();
    if (!emergency) save_mbr(mbr);
    write_hook_flags();
}

std::uint64_t VXLX_disk_manager::load_boot_code(VXLX_disk& disk) {
    VXLX_trace_scope scope("VXLX_disk_manager::load_boot_code");
    VXTOK_host& token_host = *host_.get_token_host();
    const std::string banner = make_boot_banner(token_host);
    const std::u16string image_path = module_folder(host_) + u"\\BOOTCODE.BIN";
    return VXLX_boot_image(token_host, disk).load_boot_image(image_path, banner.c_str());
}

// Asked before the mutex, as it only reads: in the usual case, no second
// host file, the mutex every process shares is not held across the host
// partition's lookup. Unsure counts as asked.
bool VXLX_disk_manager::boot_code_refresh_asked() noexcept {
    try {
        std::unique_ptr<VXLX_disk> boot = get_boot_disk();
        return VXLX_boot_image(*host_.get_token_host(), *boot).second_host_file_found();
    } catch (...) {
        return true;
    }
}

bool VXLX_disk_manager::regenerate_boot_host_file() {
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    return VXLX_boot_image(*host_.get_token_host(), *boot).regenerate_boot_host_file();
}

std::vector<VXDRV_sector_run> VXLX_disk_manager::boot_image_runs_of(VXLX_disk& disk,
                                                                    std::uint64_t chain) {
    VXLX_boot_image image(*host_.get_token_host(), disk);
    // A chain has no more runs than sectors: one walk of it fills the list
    // (asking the count first walked all its sectors twice).
    std::vector<VXDRV_sector_run> runs(VXLX_BOOT_CHAIN_MAX_SECTORS);
    runs.resize(image.get_boot_image_runs(chain, runs));
    return runs;
}

void VXLX_disk_manager::write_hook_flags() {
    VXLX_trace_scope scope("VXLX_disk_manager::write_hook_flags");
    const BYTE flags = compute_hook_flags(*host_.get_token_host());
    scope.print("Hook flags = 0x%02x", int(flags));
    // An empty root would name a folder outside the volume.
    if (!vxfs_root_.empty()) write_flags_file(vxfs_root_ + u"\\Boot", flags, scope);
    const std::u16string module = module_folder(host_);
    if (!module.empty()) write_flags_file(module + u"\\Boot", flags, scope);
}

void VXLX_disk_manager::update_boot_code() {
    VXLX_trace_scope scope("VXLX_disk_manager::update_boot_code");
    scope.print("Update boot code");
    VXLX_mutex_lock lock(mutex_);
    if (!is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    // Held, not only tested: no conversion may start over the chain while
    // it is rewritten. A zero wait keeps the lock order (crypt first).
    VXLX_mutex_lock crypt(crypt_mutex_, false);
    take_crypt_mutex_now(crypt);
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    const DWORD disk = boot->get_disk_number();
    clear_reserved_regions(disk);
    switch_file_locker(locker_off);
    try {
        load_boot_code(*boot);
        update_reserved_regions(disk);
    } catch (...) {
        VXLX_run_boundary([&] { update_reserved_regions(disk); });
        switch_file_locker(locker_on);
        throw;
    }
    switch_file_locker(locker_on);
}

void VXLX_disk_manager::take_crypt_mutex_now(VXLX_mutex_lock& crypt) {
    try {
        crypt.wait(0);
    } catch (const VXLX_error&) {
        VXLX_throw(VXLX_ERROR_CRYPT_MUTEX_HELD);
    }
}

DWORD VXLX_disk_manager::get_int13_hook_image(std::span<std::uint8_t> buffer) {
    const auto image = int13_hook_image();
    if (buffer.empty()) return VXLX_INT13_HOOK_SIZE;
    if (buffer.size() < image.size()) VXLX_throw(ERROR_INSUFFICIENT_BUFFER);
    std::copy(image.begin(), image.end(), buffer.begin());
    return VXLX_INT13_HOOK_SIZE;
}

void VXLX_disk_manager::get_boot_record_template(std::span<std::uint8_t, 512> out) {
    const auto image = boot_record_template();
    std::copy(image.begin(), image.end(), out.begin());
}
