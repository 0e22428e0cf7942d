// The boot image's host files: where Vaultrix.rsv goes, replacing it, and the
// second name Vaultrix.csc that something outside the system may leave.

#include <array>

#include "disk/boot_image.h"
#include "disk/boot_image_files.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"

bool VXLX_boot_image::create_boot_temp_file(std::uint64_t size, std::u16string& host_path,
                                            std::u16string* temp_path) {
    VXLX_trace_scope scope("VXLX_boot_image::create_boot_temp_file");
    partition_ = find_host_partition(disk_, size);
    if (!partition_) return false;
    const std::u16string root = partition_->root();
    host_path = root + VXLX_BOOT_HOST_FILE;
    if (temp_path == nullptr) return true;
    std::array<WCHAR, MAX_PATH> name{};
    if (GetTempFileNameW(root.c_str(), u"$VX", 0, name.data()) == 0)
        VXLX_throw(VXLX_ERROR_BOOT_HOST_FILE);
    *temp_path = name.data();
    return true;
}

bool VXLX_boot_image::rename_boot_host_file(const std::u16string& from,
                                            const std::u16string& to) {
    VXLX_trace_scope scope("VXLX_boot_image::rename_boot_host_file");
    const DWORD old_attributes = GetFileAttributesW(to.c_str());
    if (old_attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Replaced in one step: the old file stays whole until the new one has
    // its name, so a failed move leaves the old chain's sectors owned.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        scope.print("Rename from %S to %S failed error=%d", from.c_str(), to.c_str(),
                    int(GetLastError()));
        SetFileAttributesW(from.c_str(), VXLX_BOOT_HOST_ATTRIBUTES);
        if (old_attributes != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(to.c_str(), VXLX_BOOT_HOST_ATTRIBUTES);
        return false;
    }
    SetFileAttributesW(to.c_str(), VXLX_BOOT_HOST_ATTRIBUTES);
    return true;
}

bool VXLX_boot_image::host_file_paths(std::u16string& host_path, std::u16string& second) {
    if (!create_boot_temp_file(0, host_path, nullptr)) return false;
    second = boot_folder_of(host_path) + VXLX_BOOT_SECOND_HOST_FILE;
    return true;
}

bool VXLX_boot_image::second_host_file_found() noexcept {
    try {
        std::u16string host_path, second;
        return host_file_paths(host_path, second) && boot_file_exists(second);
    } catch (...) {
        return true;
    }
}

bool VXLX_boot_image::regenerate_boot_host_file() {
    VXLX_trace_scope scope("VXLX_boot_image::regenerate_boot_host_file");
    try {
        std::u16string host_path, second;
        if (!host_file_paths(host_path, second) || !boot_file_exists(second)) return false;
        if (boot_file_exists(host_path)) {
            scope.print("Regenerating bootcode host file");
            return true;
        }
        VXLX_locker_off unlocked;
        scope.print("Renaming bootcode host file");
        SetFileAttributesW(second.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!MoveFileW(second.c_str(), host_path.c_str())) return true;
        SetFileAttributesW(host_path.c_str(), VXLX_BOOT_HOST_ATTRIBUTES);
        return false;
    } catch (const VXLX_error&) {
        VXLX_catch_current();
        return false;
    } catch (const std::bad_alloc&) {
        VXLX_catch_current();
        return false;
    }
}
