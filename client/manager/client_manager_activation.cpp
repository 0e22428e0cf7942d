// The activation lifecycle of VXLX_client_manager: the state a machine is
// in, beginning boot protection, and committing or dropping what was begun.
// The installation step itself (modules, datastore, machine object) is in
// client_manager_activation_setup.cpp; deactivation and the crypt table in
// client_manager_activation_deactivate.cpp.

#include <new>

#include "manager/client_manager.h"
#include "manager/client_manager_activation.h"
#include "manager/client_manager_activation_pause.h"
#include "util/trace_scope.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "win32/system.h"

namespace {

constexpr std::uint32_t not_installed = 0xE0050001;

// Empty when the platform cannot tell; the machine object takes any name.
void read_computer_name(WCHAR (&name)[VXLX_PATH_CHARS]) {
    DWORD size = VXLX_PATH_CHARS;
    if (!GetComputerNameW(name, &size)) name[0] = 0;
    name[VXLX_PATH_CHARS - 1] = 0;
}

}  // namespace

DWORD VXLX_client_manager::get_activation_state_ex(DWORD&) {
    VXLX_trace_scope scope("VXLX_client_manager::get_activation_state_ex");
    return get_activation_state();
}

DWORD VXLX_client_manager::get_activation_state() {
    VXLX_trace_scope scope("VXLX_client_manager::get_activation_state");
    if (!local_access_) return seams_.make_pipe_client()->get_activation_state();

    VXLX_datastore store(host_);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    vxlx::DiskManagerSeam& disks = disk_manager();
    // Asked first: the disk manager counts a pending installation as installed.
    if (disks.is_partially_installed()) return VXLX_ACTIVATION_INSTALLING;
    if (!disks.is_installed()) return VXLX_ACTIVATION_NONE;

    VXLX_machine_record record{};
    open_machine_record(store, machine, key, record, ObjectAccess::read);
    machine.close();
    store.close();
    return record.activated != 0 ? VXLX_ACTIVATION_ACTIVE : VXLX_ACTIVATION_DEACTIVATING;
}

void VXLX_client_manager::begin_activation(const WCHAR* first_text, const WCHAR* second_text,
                                           VXLX_auth_data& machine_key,
                                           VXLX_auth_data& recovery_key) {
    VXLX_trace_scope scope("VXLX_client_manager::begin_activation");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    host_.trace_w(0, u"Starting boot protection installation\n");
    try {
        WCHAR computer_name[VXLX_PATH_CHARS] = {};
        read_computer_name(computer_name);
        const DWORD algorithm_id = host_.get_default_algorithm();
        scope.print("About to call init_machine_config");
        VXLX_machine_record record{};
        init_machine_record(algorithm_id, first_text, second_text, record);
        host_.generate_key(algorithm_id, &machine_key);
        host_.generate_key(algorithm_id, &recovery_key);
        recovery_key.set_length(record.key_bits / 8);
        init_machine_config(computer_name, record, 0, algorithm_id, machine_key, recovery_key);
        sync_vxfs_files();
        set_default_locale();
    } catch (...) {
        // The first error is the one the caller sees; a failing abandon only
        // leaves its trace.
        try {
            if (disks.is_partially_installed()) disks.abandon_install();
        } catch (...) {
            trace_current_error();
        }
        throw;
    }
}

void VXLX_client_manager::finalise_activation() {
    VXLX_trace_scope scope("VXLX_client_manager::finalise_activation");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    if (disks.is_partially_installed()) {
        host_.trace_w(0, u"Finalising boot protection installation\n");
        disks.commit_install();
    } else if (!disks.is_installed()) {
        // Nothing was begun: marking the machine activated and waking the
        // worker would announce a protection that does not exist.
        VXLX_throw(not_installed);
    }
    set_activated_flag(1);
    wake_crypt_worker();
}

void VXLX_client_manager::abandon_activation() {
    VXLX_trace_scope scope("VXLX_client_manager::abandon_activation");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    if (!disks.is_partially_installed()) return;
    try {
        disks.abandon_install();
    } catch (...) {
        trace_current_error();
    }
}

void VXLX_client_manager::wake_crypt_worker() {
    vxlx::CryptWorkerPause pause(seams_.make_crypt_events(host_));
}

void VXLX_client_manager::trace_current_error() noexcept {
    try {
        throw;
    } catch (const VXLX_error& error) {
        trace_error(error.code());
    } catch (const std::bad_alloc&) {
        trace_error(VXLX_ERROR_OUT_OF_MEMORY);
    } catch (...) {
        host_.trace_w(0, u"Unhandled exception\n");
    }
}
