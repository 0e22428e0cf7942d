// The installation step of an activation: the boot protection transaction
// begun through the disk manager, the modules the pre-boot side loads copied
// into the VXFS volume, and the datastore with its machine object laid out
// there. Anything that fails is thrown; begin_activation abandons.

#include "env/algorithm_enumerator.h"
#include "env/reader_manager.h"
#include "vxlx/token_manager.h"
#include "manager/client_manager.h"
#include "util/trace_scope.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "vxlx/machine_object.h"

namespace {

constexpr std::uint32_t algorithm_unavailable = 0xE0020005;

}  // namespace

void VXLX_client_manager::init_machine_config(const WCHAR* machine_name,
                                              VXLX_machine_record& record, DWORD value_4c00006,
                                              DWORD algorithm_id, VXLX_auth_data& machine_key,
                                              VXLX_auth_data& recovery_key) {
    VXLX_trace_scope scope("VXLX_client_manager::init_machine_config");
    VXLX_datastore store(host_);
    VXLX_algorithm_enumerator algorithms(&host_);
    VXLX_token_manager tokens(host_.get_token_host());
    VXLX_reader_manager readers(&reader_host_);
    vxlx::DiskManagerSeam& disks = disk_manager();

    if (!disks.is_algorithm_available(algorithm_id)) VXLX_throw(algorithm_unavailable);
    tokens.load_token_modules();
    readers.load_reader_modules();

    if (disks.is_emergency_boot_active()) {
        disks.begin_emergency_boot_recovery();
    } else {
        disks.begin_install(record.dbid, record.mid, algorithm_id, machine_key, false);
    }

    WCHAR root[VXLX_PATH_CHARS] = {};
    disks.get_vxfs_root(root);
    algorithms.install_algorithm_modules(root);
    tokens.install_token_modules(root);
    readers.install_reader_modules(root);

    WCHAR store_folder[VXLX_PATH_CHARS] = {};
    vxfs_path(u"\\DataStore", store_folder);
    store.create(store_folder);

    VXLX_machine_object machine(store);
    machine.create_machine(machine_name, record, algorithm_id, &machine_key);
    machine.set_machine_value_4c00006(value_4c00006);
    machine.store_database_auth_data(&recovery_key);
    machine.write_attribute(VXDS_ATTR_RECOVERY_KEY, recovery_key.get_record(),
                            VXDS_ATTR_RECOVERY_KEY_SIZE);
    machine.close();
}
