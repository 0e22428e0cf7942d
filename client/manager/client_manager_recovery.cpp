// What only the console asks of the client manager: the two key records a
// recovery backup writes, and whether a TPM can be used at all.

#include "manager/client_manager.h"

#include <cstring>

#include "util/trace_scope.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"
#include "vxlx/token.h"
#include "vxlx/token_manager.h"
#include "vxlx/token_proxy.h"

namespace {
constexpr DWORD kNoTokenHost = 0xE0010046;
}  // namespace

void VXLX_client_manager::get_recovery_records(VXLX_auth_data& machine_key,
                                               VXLX_auth_data* recovery_key) {
    VXLX_trace_scope scope("VXLX_client_manager::get_recovery_records");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    // Keys of an installation still being made are not worth a backup: the
    // records stay empty and the caller has nothing to write.
    if (!disks.is_installed() || disks.is_partially_installed()) return;

    VXLX_datastore store(host_);
    open_datastore(store);
    disks.get_disk_key(machine_key);
    if (machine_key.get_length() == 0) VXLX_throw(VXLX_ERROR_DISK_KEY_EMPTY);
    if (recovery_key == nullptr) return;

    VXLX_machine_object machine(store);
    machine.open_machine(false);
    machine.set_machine_key(&machine_key);
    // The stored image goes into the record as it is, whatever its length
    // field says: the file carries images, and a shorter attribute leaves
    // the rest of the record zero.
    VXLX_auth_record* image = recovery_key->get_record();
    vxlx::secure_zero(image, sizeof *image);
    machine.read_attribute(VXDS_ATTR_RECOVERY_KEY, image, VXDS_ATTR_RECOVERY_KEY_SIZE, false);
}

bool VXLX_client_manager::is_tpm_available() {
    VXLX_trace_scope scope("VXLX_client_manager::is_tpm_available");
    VXTOK_host* token_host = host_.get_token_host();
    if (token_host == nullptr) VXLX_throw(kNoTokenHost);
    // The proxy goes before its manager, and the manager unloads the modules.
    VXLX_token_manager manager(token_host);
    VXLX_token_proxy proxy(manager, VXTOK_TYPE_MULTI_FACTOR);
    manager.load_token_modules();
    try {
        return proxy.get_availability() != 0;
    } catch (const VXLX_error& error) {
        // No module of the type installed: no TPM to use.
        if (error.code() == VXLX_ERROR_TOKEN_NO_MODULE) return false;
        throw;
    }
}
