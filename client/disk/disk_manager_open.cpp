// Opening, closing and removing an installation, the saved MBR in the VXFS
// volume, the disk key, and finishing a conversion a power cut interrupted.

#include "disk/disk_manager.h"

#include <algorithm>
#include <array>

#include "datastore/file_handle.h"
#include "disk/file_locker.h"
#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/handles.h"

namespace {

using datastore::FileHandle;

// The separators are added here, so root is expected without a trailing backslash: a root of X:
// gives X:\Disk, and the file below becomes X:\Disk\OrigMbr.Dat. flush_vxfs opens the same root
// string as the volume itself.
std::u16string saved_mbr_folder(const std::u16string& root) { return root + u"\\Disk"; }
std::u16string saved_mbr_path(const std::u16string& root) {
    return saved_mbr_folder(root) + u"\\OrigMbr.Dat";
}

}  // namespace

// With no_mount set, neither sector 0 is checked nor the volume path looked up, and vxfs_root_
// keeps its value. Otherwise a partial installation just takes over the path the driver reports,
// while a full one is checked, refreshed and mounted in that order.
void VXLX_disk_manager::open(bool no_mount) {
    VXLX_trace_scope scope("VXLX_disk_manager::open");
    scope.print("Open disk manager");
    learn_boot_disk();
    // A second host file that comes after this look is seen by the next open.
    const bool refresh_asked = !no_mount && boot_code_refresh_asked();
    VXLX_mutex_lock lock(mutex_);
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    // A partial installation gets no version check and no mount. The path may be empty here, and
    // read_saved_mbr and save_mbr then refuse to work.
    if (is_partially_installed()) {
        if (!no_mount) vxfs_root_ = boot->get_vxfs_volume_path();
    } else if (!no_mount) {
        // Comes before the refresh and the mount, so a disk with a foreign or unsupported sector 0
        // is left as it was found. During an emergency boot sector 0 is not held to this test.
        if (!is_emergency_boot_active()) require_supported_installation();
        if (refresh_asked) refresh_boot_code(scope);
        mount_boot_vxfs(*boot, scope);
    }
    // Set last: an exception above leaves the earlier value. uninstall reads it to decide whether
    // it may go on without a recognised installation.
    opened_without_mount_ = no_mount;
}

void VXLX_disk_manager::require_supported_installation() {
    const VXLX_sector_bytes sector = read_boot_sector0();
    // The version is taken from the same sector and means something only under a valid signature,
    // so the signature is tested first. The two failures carry different codes: nothing installed,
    // or installed with a version this code can't handle.
    if (!VXLX_has_boot_signature(sector)) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    if (!is_supported_version(VXLX_boot_record_version(sector)))
        VXLX_throw(VXLX_ERROR_UNSUPPORTED_VERSION);
}

// A conversion elsewhere would encrypt the chain sectors while they are
// rewritten, so the update waits for a later open and the .csc stays.
void VXLX_disk_manager::refresh_boot_code(const VXLX_trace_scope& scope) {
    if (!regenerate_boot_host_file()) return;
    try {
        update_boot_code();
    } catch (const VXLX_error& error) {
        // Just this one code is swallowed, and open goes on to mount the volume with the old boot
        // code. Any other error ends open before the mount.
        if (error.code() != VXLX_ERROR_CRYPT_MUTEX_HELD) throw;
        scope.print("Boot code update deferred while a drive converts");
    }
}

// Sets vxfs_root_. The driver's answer for the volume says both whether it
// is mounted and where: one question when it is.
void VXLX_disk_manager::mount_boot_vxfs(VXLX_disk& boot, const VXLX_trace_scope& scope) {
    vxfs_root_ = boot.get_vxfs_volume_path();
    if (!vxfs_root_.empty()) {
        scope.print("VXFS already mounted");
        return;
    }
    scope.print("Mounting VXFS");
    mount_vxfs_of(boot);
    // Runs once the mount has succeeded. It takes mutex_ again although open already holds it, so
    // the mutex must allow the same thread to enter twice.
    update_reserved_regions(boot.get_disk_number());
    // The first answer was empty because nothing was mounted, so the driver is asked again for the
    // path the mount has produced.
    vxfs_root_ = boot.get_vxfs_volume_path();
}

void VXLX_disk_manager::close() {
    VXLX_trace_scope scope("VXLX_disk_manager::close");
    VXLX_mutex_lock lock(mutex_);
    flush_vxfs(true);
    opened_without_mount_ = false;
}

// Flush errors are logged and not thrown, so a volume that can't be opened or flushed is still
// dismounted when dismount is set. If nothing is mounted, it returns early and vxfs_root_ stays
// unchanged.
void VXLX_disk_manager::flush_vxfs(bool dismount) {
    VXLX_trace_scope scope("VXLX_disk_manager::flush_vxfs");
    VXLX_mutex_lock lock(mutex_);
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    if (!boot->is_vxfs_mounted()) return;
    scope.print("Flushing VXFS");
    {
        // The inner block closes this handle before the dismount below, which would otherwise meet
        // a volume still held open by this very function. Both share flags let the open succeed
        // while others are using the volume.
        FileHandle volume(CreateFileW(vxfs_root_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      0, nullptr));
        if (!volume.valid())
            scope.print("Unable to open VXFS for flusing (%d)", int(GetLastError()));
        else if (!FlushFileBuffers(volume.get()))
            scope.print("Unable to flush VXFS (%d)", int(GetLastError()));
    }
    if (!dismount) return;
    boot->dismount_vxfs(1);
    vxfs_root_.clear();
}

void VXLX_disk_manager::remove() {
    VXLX_trace_scope scope("VXLX_disk_manager::remove");
    VXLX_mutex_lock lock(mutex_);
    scope.print("Remove vaultrix");
    if (vxfs_root_.empty()) VXLX_throw(VXLX_ERROR_NO_VXFS_ROOT);
    VXLX_sector_bytes mbr{};
    // The saved sector lives on the volume that uninstall dismounts, so it must be in memory
    // before uninstall starts.
    read_saved_mbr(mbr);
    uninstall(mbr);
}

// Takes the sector from the caller, so it also works without a mounted volume. After open(true)
// the installation check is skipped, which allows removal when is_installed would say no.
void VXLX_disk_manager::uninstall(std::span<const std::uint8_t, 512> former_mbr) {
    VXLX_trace_scope scope("VXLX_disk_manager::uninstall");
    VXLX_mutex_lock lock(mutex_);
    if (!opened_without_mount_ && !is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    const DWORD disk = boot->get_disk_number();
    VXLX_sector_bytes sector{};
    // Direction 1 reads and 0 writes. The current sector is read first and just its first
    // VXLX_BOOT_KEPT_FIRST bytes are replaced, so the bytes behind them stay as they are on the
    // disk now, not as they were when the copy was saved.
    driver_.sector_io(disk, 1, 0, sector);
    std::copy(former_mbr.begin(), former_mbr.begin() + VXLX_BOOT_KEPT_FIRST, sector.begin());
    // This write precedes the teardown: if it throws, the file locker, the volume, the reserved
    // regions and the key have not been touched yet.
    driver_.sector_io(disk, 0, 0, sector);
    switch_file_locker(locker_off);
    if (boot->is_vxfs_mounted()) boot->dismount_vxfs(1);
    clear_all_reserved_regions();
    driver_.set_key(0, {});
    vxfs_root_.clear();
}

void VXLX_disk_manager::read_saved_mbr(std::span<std::uint8_t, 512> mbr) {
    VXLX_trace_scope scope("VXLX_disk_manager::read_saved_mbr");
    VXLX_mutex_lock lock(mutex_);
    if (!is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    // Without a mounted VXFS the path would name a file at the root of
    // whatever drive is current, and uninstall would write it to sector 0.
    if (vxfs_root_.empty()) VXLX_throw(VXLX_ERROR_READ_MBR);
    const std::u16string path = saved_mbr_path(vxfs_root_);
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) VXLX_throw(VXLX_ERROR_READ_MBR);
    VXLX_sector_bytes bytes{};
    DWORD read = 0;
    // A file shorter than 512 bytes is an error too. The bytes go to a local buffer first, so on
    // failure the caller's mbr is unchanged.
    if (!ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &read, nullptr) ||
        read != bytes.size())
        VXLX_throw(VXLX_ERROR_READ_MBR);
    std::copy(bytes.begin(), bytes.end(), mbr.begin());
}

void VXLX_disk_manager::save_mbr(std::span<const std::uint8_t, 512> mbr) {
    VXLX_trace_scope scope("VXLX_disk_manager::save_mbr");
    VXLX_mutex_lock lock(mutex_);
    if (vxfs_root_.empty()) VXLX_throw(VXLX_ERROR_SAVE_MBR);
    // The result is ignored because the folder may exist already. If it is really missing, the
    // CreateFileW below fails and reports the error.
    CreateDirectoryW(saved_mbr_folder(vxfs_root_).c_str(), nullptr);
    const std::u16string path = saved_mbr_path(vxfs_root_);
    FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) VXLX_throw(VXLX_ERROR_SAVE_MBR);
    DWORD written = 0;
    if (!WriteFile(file.get(), mbr.data(), DWORD(mbr.size()), &written, nullptr) ||
        written != mbr.size())
        VXLX_throw(VXLX_ERROR_SAVE_MBR);
}

void VXLX_disk_manager::get_disk_key(VXLX_auth_data& key) {
    VXLX_trace_scope scope("VXLX_disk_manager::get_disk_key");
    VXLX_mutex_lock lock(mutex_);
    // Cleared before the driver is asked, so an exception from get_key doesn't leave the previous
    // key behind.
    key.clear();
    // Straight into the key object: no other copy of the bytes to wipe.
    const DWORD length =
        driver_.get_key(std::span(key.get_data(), key.get_capacity()), nullptr, nullptr);
    // The length is capped at the buffer: with a capacity of 32 and a reported length of 40, it
    // becomes 32.
    key.set_length(std::min(length, key.get_capacity()));
}

void VXLX_disk_manager::handle_power_fail(VXLX_auth_data& key) {
    VXLX_trace_scope scope("VXLX_disk_manager::handle_power_fail");
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    if (!boot->is_power_fail_pending()) return;
    scope.print("Handling power fail");
    // The key is set before the pending state is cleared. If set_key throws, the state stays
    // pending and a later call can try again. The algorithm comes from the disk's own information
    // record, not from the caller.
    driver_.set_key(boot->get_algorithm_id(), std::span(key.get_data(), key.get_length()));
    boot->clear_power_fail();
}
