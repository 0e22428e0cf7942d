// The client manager's life and the pieces every section shares: the
// local-access rule, the lazily made disk manager, the datastore and machine
// record at the VXFS root, and the SID and user-id checks.

#include "manager/client_manager.h"

#include <cstring>
#include <new>

#include "util/trace_scope.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_object.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "vxlx/sid.h"
#include "win32/errors.h"

namespace {

constexpr DWORD kLastUserId = 0xFFFE;
constexpr WCHAR kDataStoreTail[] = u"\\DataStore";

}  // namespace

VXLX_client_manager::VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host)
    : VXLX_client_manager(host, reader_host, vxlx::real_client_manager_seams()) {}

VXLX_client_manager::VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host,
                                         vxlx::ClientManagerSeams& seams)
    : host_(host), reader_host_(reader_host), seams_(seams) {
    // Later checks only read the flag computed here, so a change in the process's rights during
    // the object's life goes unnoticed.
    enable_load_driver_privilege();
    local_access_ = compute_local_access();
}

// The unnamed tag only picks this overload. Neither the driver privilege nor the access
// computation runs here; the flag is simply set.
VXLX_client_manager::VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host,
                                         vxlx::ClientManagerSeams& seams, service_access_t)
    : host_(host), reader_host_(reader_host), seams_(seams), local_access_(true) {}

VXLX_client_manager::~VXLX_client_manager() { close_disk_manager(); }

void VXLX_client_manager::require_local_access() const {
    if (!local_access_) VXLX_throw(VXLX_ERROR_NO_LOCAL_ACCESS);
}

void VXLX_client_manager::trace_error(std::uint32_t code) noexcept {
    WCHAR text[256] = {};
    try {
        host_.get_error_description(code, text, 256);
    } catch (...) {
        text[0] = 0;  // a host without a text for the code still gets the line
    }
    // Ends the text even when the host filled all 256 characters.
    text[255] = 0;
    host_.trace_w(0, u"Error [%08x]: %s\n", code, text);
}

// Access is checked before the present manager is closed, so a refused call leaves it in place.
// The old one goes before the new one is made, so after a failed making there is none, and the
// next disk_manager() call tries again.
void VXLX_client_manager::open_disk_manager() {
    VXLX_trace_scope scope("VXLX_client_manager::open_disk_manager");
    require_local_access();
    close_disk_manager();
    try {
        disk_manager_ = seams_.make_disk_manager(host_);
    } catch (const VXLX_error& error) {
        trace_error(error.code());
        throw;
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
        // Running out of memory reaches the caller as a VXLX_error, like the other failures.
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
}

void VXLX_client_manager::close_disk_manager() noexcept {
    if (!disk_manager_) return;
    try {
        // Abandoning leaves another process's transaction alone: only a
        // manager with one of its own has anything to abandon.
        if (disk_manager_->has_own_transaction() && disk_manager_->is_partially_installed())
            disk_manager_->abandon_install();
    } catch (const VXLX_error& error) {
        // The installation stays pending for whoever looks next; say why.
        trace_error(error.code());
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
    }
    // Reached after a failed abandon too: the manager is dropped whatever became of the
    // installation.
    disk_manager_.reset();
}

// The reference lasts only until open_disk_manager or close_disk_manager runs, as both destroy the
// object behind it.
vxlx::DiskManagerSeam& VXLX_client_manager::disk_manager() {
    if (!disk_manager_) open_disk_manager();
    return *disk_manager_;
}

// Skips the access check only while a disk manager exists; without one, disk_manager() goes
// through open_disk_manager, which asks for local access. `root` must hold VXLX_PATH_CHARS
// characters, since the last one is always written.
void VXLX_client_manager::get_vxfs_root_unchecked(WCHAR* root) {
    vxlx::DiskManagerSeam& disks = disk_manager();
    disks.open(false);
    root[0] = 0;
    disks.get_vxfs_root(root);
    root[VXLX_PATH_CHARS - 1] = 0;
}

void VXLX_client_manager::get_vxfs_root(WCHAR* root) {
    // Checked before `root` is touched, so a refusal leaves the caller's buffer as it was.
    require_local_access();
    get_vxfs_root_unchecked(root);
}

void VXLX_client_manager::vxfs_path(const WCHAR* tail, WCHAR* path) {
    path[0] = 0;
    disk_manager().get_vxfs_root(path);
    path[VXLX_PATH_CHARS - 1] = 0;
    // A cut path would name another file; refuse it instead.
    if (!append_path(path, tail)) VXLX_throw(ERROR_FILENAME_EXCED_RANGE);
}

void VXLX_client_manager::open_datastore(VXLX_datastore& store) {
    // vxfs_path asks for the root without opening the disk manager itself, so this has to come
    // first.
    disk_manager().open(false);
    WCHAR path[VXLX_PATH_CHARS] = {};
    vxfs_path(kDataStoreTail, path);
    store.open(path, false);
}

void VXLX_client_manager::open_machine_object(VXLX_datastore& store,
                                              VXLX_machine_object& machine,
                                              VXLX_auth_data& key, ObjectAccess access) {
    open_datastore(store);
    disk_manager().get_disk_key(key);
    // An empty key is refused before the machine object is opened.
    if (key.get_length() == 0) VXLX_throw(VXLX_ERROR_DISK_KEY_EMPTY);
    machine.open_machine(access == ObjectAccess::write);
    machine.set_machine_key(&key);
}

void VXLX_client_manager::open_machine_record(VXLX_datastore& store,
                                              VXLX_machine_object& machine, VXLX_auth_data& key,
                                              VXLX_machine_record& record, ObjectAccess access) {
    open_machine_object(store, machine, key, access);
    VXLX_machine_record read{};
    machine.read_machine_record(read);
    if (read.version != VXLX_MACHINE_RECORD_VERSION) VXLX_throw(VXLX_ERROR_RECORD_VERSION);
    // Assigned only once the version matches; on any failure the caller's record keeps its old
    // contents.
    record = read;
}

// An exception from opening or from `edit` leaves before the write, so the stored record stays as
// it was.
VXLX_machine_record VXLX_client_manager::rewrite_machine_record(
    const std::function<void(VXLX_machine_record&)>& edit) {
    // The machine object is built on the store, so the store is declared first and destroyed after
    // it; the explicit closes below keep the same order.
    VXLX_datastore store(host_);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    VXLX_machine_record record{};
    open_machine_record(store, machine, key, record, ObjectAccess::write);
    edit(record);
    machine.write_machine_record(record);
    machine.close();
    store.close();
    return record;
}

void VXLX_client_manager::store_machine_id(DWORD mid, DWORD dbid) {
    VXLX_trace_scope scope("VXLX_client_manager::store_machine_id");
    require_local_access();
    // The lambda runs before this call returns, so capturing the parameters by reference is fine.
    // Every other field goes back as it was read.
    rewrite_machine_record([&](VXLX_machine_record& record) {
        record.mid = mid;
        record.dbid = dbid;
    });
}

void VXLX_client_manager::check_same_user(const VXLX_sid& sid) {
    if (local_access_) return;
    VXLX_sid own;
    own.set_process_user_sid();
    if (!own.sid_equals(sid)) VXLX_throw(VXLX_ERROR_NOT_SAME_USER);
}

// Searches upward from 1, so a gap is filled first: with 1, 2 and 4 taken the answer is 3. A
// nearly full class costs up to 65534 lookups.
DWORD VXLX_client_manager::find_free_user_id(VXLX_datastore_object& object) {
    for (DWORD id = 1; id <= kLastUserId; ++id) {
        if (!object.exists(id)) return id;
    }
    // 0 lies outside the range tried, so it cannot be mistaken for an id.
    return 0;
}
