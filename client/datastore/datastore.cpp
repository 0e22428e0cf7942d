// The store's marker file and its lifecycle: create, open (holding
// DATASTORE.DAT with the share mode that keeps writers exclusive), close and
// remove. Folder tests and the wiping removal are in datastore_tree.cpp.

#include "vxlx/datastore.h"

#include "datastore/file_handle.h"
#include "util/trace_scope.h"
#include "vxlx/datastore_errors.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/text.h"

#include <cstring>

namespace {

// Counts characters without the NUL, so 259 passes and 260 is refused.
constexpr std::size_t max_folder_chars = 259;

// Checks the caller's folder and returns a copy of it. The length scan is bounded one past the
// limit, so a result of 260 already means too long. A null, empty or too long folder throws the
// code the caller passed in, which lets create() and open() report different errors.
std::u16string checked_folder(const WCHAR* folder, std::uint32_t code) {
    const std::size_t length = win32::text_length(folder, max_folder_chars + 1);
    if (folder == nullptr || length == 0 || length > max_folder_chars) VXLX_throw(code);
    return std::u16string(folder, length);
}

std::u16string marker_path(const std::u16string& folder) {
    return folder + u"\\DATASTORE.DAT";
}

// The marker starts zeroed, so fields not set here reach the disk as zeros.
VXDS_store_marker fresh_marker() {
    VXDS_store_marker marker{};
    std::memcpy(marker.signature, VXDS_STORE_SIGNATURE, sizeof marker.signature);
    marker.version = VXDS_STORE_VERSION;
    return marker;
}

// A failed write leaves no half marker behind.
void write_marker(const std::u16string& path) {
    datastore::FileHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) VXLX_throw(VXDS_E_STORE_CREATE);
    const VXDS_store_marker marker = fresh_marker();
    DWORD written = 0;
    const BOOL ok = WriteFile(file.get(), &marker, sizeof marker, &written, nullptr);
    // Closed before the delete below: the handle was opened without delete sharing, so DeleteFileW
    // would fail while it is still open.
    file.reset();
    // A short write counts as a failure even when WriteFile reports success.
    if (!ok || written != sizeof marker) {
        DeleteFileW(path.c_str());
        VXLX_throw(VXDS_E_STORE_CREATE);
    }
}

// Tests size, then signature, then version, and each has its own error code. Only the first sizeof
// marker bytes are read, so a longer file passes the size test and a shorter one fails it.
void check_marker(HANDLE file) {
    VXDS_store_marker marker{};
    DWORD read = 0;
    if (!ReadFile(file, &marker, sizeof marker, &read, nullptr) || read != sizeof marker) {
        VXLX_throw(VXDS_E_STORE_OPEN);
    }
    if (std::memcmp(marker.signature, VXDS_STORE_SIGNATURE, sizeof marker.signature) != 0) {
        VXLX_throw(VXDS_E_STORE_SIGNATURE);
    }
    // Only the high byte has to match: 0x0105 gives 1 and passes, 0x0205 gives 2 and throws.
    if ((marker.version >> 8) != 1) VXLX_throw(VXDS_E_STORE_VERSION);
}

}  // namespace

VXLX_datastore::VXLX_datastore(VXLX_host& host) noexcept : host_(host) {}

VXLX_datastore::~VXLX_datastore() {
    close();
}

// Makes at most the last folder level, since CreateDirectoryW needs an existing parent. An
// existing folder is accepted as long as it holds no marker.
void VXLX_datastore::create(const WCHAR* folder) {
    VXLX_trace_scope scope("VXLX_datastore::create");
    close();
    const std::u16string path = checked_folder(folder, VXDS_E_STORE_FOLDER);
    if (!folder_exists(path.c_str()) && !CreateDirectoryW(path.c_str(), nullptr)) {
        VXLX_throw(VXDS_E_STORE_FOLDER);
    }
    // Must come before write_marker, whose CREATE_ALWAYS would overwrite the marker of an existing
    // store.
    if (file_exists(marker_path(path).c_str())) VXLX_throw(VXDS_E_STORE_EXISTS);
    write_marker(marker_path(path));
    // The new store ends up open read-only; a caller that wants to write has to open it again with
    // writable set.
    open(path.c_str(), false);
}

void VXLX_datastore::open(const WCHAR* folder, bool writable) {
    VXLX_trace_scope scope("VXLX_datastore::open");
    close();
    const std::u16string path = checked_folder(folder, VXDS_E_STORE_OPEN);
    // The handle only ever reads; the share mode does the locking. A writable open shares nothing,
    // so it fails while another handle is open and blocks later ones. A read-only open admits
    // other readers.
    datastore::FileHandle file(CreateFileW(marker_path(path).c_str(), GENERIC_READ,
                                           writable ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) VXLX_throw(VXDS_E_STORE_OPEN);
    // If this throws, the local handle closes itself and the members below stay in their closed
    // state.
    check_marker(file.get());
    folder_ = path;
    file_ = file.release();
    writable_ = writable;
}

// Looks only for the marker's presence, not its content, so open() can still refuse a folder for
// which this returns true.
bool VXLX_datastore::exists(const WCHAR* folder) {
    if (folder == nullptr) return false;
    return file_exists(marker_path(folder).c_str());
}

// Can be called again on a closed store, which is how the destructor, create() and open() use it.
void VXLX_datastore::close() noexcept {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    folder_.clear();
    writable_ = false;
}

void VXLX_datastore::remove() {
    VXLX_trace_scope scope("VXLX_datastore::remove");
    if (!is_open()) VXLX_throw(VXDS_E_STORE_NOT_OPEN);
    if (!writable_) VXLX_throw(VXDS_E_STORE_READ_ONLY);
    // Copied because close() clears folder_. The close itself has to come first, as the store's
    // own handle would keep the marker from being deleted.
    const std::u16string folder = folder_;
    close();
    if (!remove_tree(folder.c_str())) VXLX_throw(VXDS_E_STORE_REMOVE);
}

// The pointer refers to folder_, so it must not be used after the store is closed, reopened or
// destroyed.
const WCHAR* VXLX_datastore::get_path() {
    if (!is_open()) VXLX_throw(VXDS_E_STORE_NOT_OPEN);
    return folder_.c_str();
}

VXLX_host* VXLX_datastore::get_held_pointer() noexcept {
    return &host_;
}
