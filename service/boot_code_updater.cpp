// The boot code and pre-boot file update of a service start.

#include "boot_code_updater.h"

#include <string>

#include "datastore/file_handle.h"
#include "manager/client_manager.h"
#include "util/crc.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/registry.h"

namespace {

// Brings the pre-boot folders in the VXFS volume into line with the installation, then installs
// BOOTCODE.BIN when its CRC-32 differs from the registry value. check_for_updates drives the other
// methods in a fixed order: mirror, compare, apply, store. The object keeps nothing between runs;
// the registry value is its only memory. An exception in an earlier step skips the store, so the
// old value still differs on the next run.
constexpr DWORD crc_piece = 16384;

// Asks for the key with a create call, so a missing key is created even when the caller only wants
// to read. A failure leaves the handle null instead of throwing, so callers must test get().
class RegistryKey {
public:
    RegistryKey(REGSAM access) {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLX_PRODUCT_KEY, 0, nullptr, 0, access, nullptr,
                            &key_, nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

VXLX_boot_code_updater::VXLX_boot_code_updater(VXLX_host& host, VXRDR_host& reader_host,
                                               vxlx::ClientManagerSeams& seams)
    : host_(host), reader_host_(reader_host), seams_(seams) {}

std::u16string VXLX_boot_code_updater::boot_code_path() {
    WCHAR folder[VXLX_PATH_CHARS] = {};
    host_.get_module_dir(folder);
    // The string below is built up to the first terminator, so one is forced into the last slot
    // whatever the host wrote.
    folder[VXLX_PATH_CHARS - 1] = u'\0';
    return std::u16string(folder) + u"\\BOOTCODE.BIN";
}

void VXLX_boot_code_updater::check_for_updates() noexcept {
    VXLX_trace_scope scope("VXLX_boot_code_updater::check_for_updates");
    try {
        const std::unique_ptr<vxlx::DiskManagerSeam> disks = seams_.make_disk_manager(host_);
        if (!disks->is_installed()) return;
        disks->open(false);
        sync_install_folders(*disks);
        // The CRC is taken once, before applying, and that same value is stored. A file replaced
        // while the boot code is applied therefore differs from the stored value on the next run.
        const DWORD crc = file_crc32(boot_code_path().c_str());
        if (crc != get_stored_boot_code_crc()) apply_new_boot_code(*disks);
        store_boot_code_crc(crc);
    } catch (const VXLX_error& error) {
        host_.trace_w(0, u"Error %08x checking for file updates\n", error.code());
    } catch (const std::bad_alloc&) {
        host_.trace_w(0, u"Error %08x checking for file updates\n", VXLX_ERROR_OUT_OF_MEMORY);
    } catch (...) {
        host_.trace_w(0, u"Error %08x checking for file updates\n", ERROR_GEN_FAILURE);
    }
}

void VXLX_boot_code_updater::sync_install_folders(vxlx::DiskManagerSeam& disks) {
    WCHAR root[VXLX_PATH_CHARS] = {};
    disks.get_vxfs_root(root);
    root[VXLX_PATH_CHARS - 1] = u'\0';
    VXLX_client_manager(host_, reader_host_, seams_).sync_vxfs_files(root);
}

DWORD VXLX_boot_code_updater::file_crc32(const WCHAR* path) {
    const datastore::FileHandle file(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) VXLX_throw(GetLastError());
    std::uint32_t crc = 0;
    std::uint8_t piece[crc_piece];
    for (LONGLONG left = size.QuadPart; left > 0;) {
        // The minimum is taken in 64 bits before the cast, so a large size is not cut short. A
        // 40000-byte file gives pieces of 16384, 16384 and 7232 bytes.
        const DWORD want = left < crc_piece ? DWORD(left) : crc_piece;
        DWORD got = 0;
        if (!ReadFile(file.get(), piece, want, &got, nullptr)) VXLX_throw(GetLastError());
        // A file that shrinks during the read ends here; with zero bytes read, the loop would
        // otherwise never finish.
        if (got != want) VXLX_throw(ERROR_HANDLE_EOF);
        // Passing the running CRC back in makes the result equal to one pass over the whole file.
        crc = crc32_bytes(piece, got, crc);
        left -= got;
    }
    return crc;
}

DWORD VXLX_boot_code_updater::get_stored_boot_code_crc() {
    const RegistryKey key(KEY_READ);
    DWORD type = 0, value = 0, size = sizeof value;
    if (key.get() &&
        RegQueryValueExW(key.get(), VXLX_BOOT_CODE_CRC_VALUE, nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value)
        return value;
    return file_crc32(boot_code_path().c_str());
}

void VXLX_boot_code_updater::store_boot_code_crc(DWORD crc) noexcept {
    const RegistryKey key(KEY_ALL_ACCESS);
    if (key.get())
        RegSetValueExW(key.get(), VXLX_BOOT_CODE_CRC_VALUE, 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&crc), sizeof crc);
}

void VXLX_boot_code_updater::apply_new_boot_code(vxlx::DiskManagerSeam& disks) {
    host_.trace_w(0, u"Applying new boot code\n");
    disks.open(false);
    disks.update_boot_code();
}
