// What the pre-boot side and the console leave in the machine object for
// the system to pass on: the boot information record naming the user who
// logged on at boot (answered once, then deleted) and the plain machine
// value the console's key backup page reads.

#include "manager/client_manager.h"

#include <algorithm>
#include <array>

#include "util/trace_scope.h"
#include "vaultrix/boot_info_record.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/machine_object.h"
#include "vxlx/secure.h"

static_assert(VXBI_RECORD_SIZE == VXDS_ATTR_BOOT_INFO_SIZE);

namespace {

bool is_boot_info(const vxlx::SecureBytes& record) {
    return record[VXBI_VERSION_AT] == VXBI_VERSION &&
           std::equal(VXBI_SIGNATURE.begin(), VXBI_SIGNATURE.end(),
                      record.begin() + VXBI_SIGNATURE_AT);
}

}  // namespace

DWORD VXLX_client_manager::get_machine_attribute() {
    VXLX_trace_scope scope("VXLX_client_manager::get_machine_attribute");
    if (!local_access_) return seams_.make_pipe_client()->get_machine_attribute();
    VXLX_datastore store(host_);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    open_machine_object(store, machine, key, ObjectAccess::read);
    machine.set_encryption(false);
    return machine.get_attribute_u32(VXDS_ATTR_KEY_BACKUP_VALUE);
}

DWORD VXLX_client_manager::get_boot_logon_user() {
    VXLX_trace_scope scope("VXLX_client_manager::get_boot_logon_user");
    // Remote callers ask the service themselves; whom it answers is its rule.
    require_local_access();
    VXLX_datastore store(host_);
    VXLX_machine_object machine(store);
    VXLX_auth_data key;
    open_machine_object(store, machine, key, ObjectAccess::write);
    machine.set_encryption(true);
    if (!machine.has_attribute(VXDS_ATTR_BOOT_INFO)) VXLX_throw(VXLX_ERROR_NO_BOOT_INFO);
    vxlx::SecureBytes record(VXBI_RECORD_SIZE);
    machine.read_attribute(VXDS_ATTR_BOOT_INFO, record.data(), DWORD(record.size()), true);
    if (!is_boot_info(record)) VXLX_throw(VXLX_ERROR_BAD_BOOT_INFO);
    // Each pre-boot logon is answered once.
    machine.write_attribute(VXDS_ATTR_BOOT_INFO, nullptr, 0);
    return vxproto::le_load<std::uint32_t>(record.data() + VXBI_USER_ID_AT);
}
