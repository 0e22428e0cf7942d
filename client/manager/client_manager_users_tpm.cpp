// The TPM policy: whether every user's token is TPM-protected, switching the
// users' protection to match the policy, and the policy file in the
// installation folder (read by every process of the system) and in the VXFS
// volume (read by the pre-boot environment).

#include "manager/client_manager.h"

#include "manager/client_manager_users_tpm_policy.h"
#include "util/trace_scope.h"
#include "vxlx/host.h"
#include "vxlx/token.h"
#include "vxlx/user_list.h"

namespace {

// The installation folder, whichever program hosts the library: the same
// file for the service, the domain service and the console.
void installation_dir(VXLX_host& host, WCHAR* dir) {
    dir[0] = 0;
    host.get_module_dir(dir);
    dir[VXLX_PATH_CHARS - 1] = 0;
}

}  // namespace

bool VXLX_client_manager::is_tpm_active() {
    VXLX_trace_scope scope("VXLX_client_manager::is_tpm_active");
    VXLX_user_list users;
    get_user_list(users);
    for (VXLX_user_entry* entry = users.next_user_entry(nullptr); entry != nullptr;
         entry = users.next_user_entry(entry)) {
        const DWORD state = get_user_token_state(entry->get_entry_user_id());
        if ((state & VXTOK_PROP_TPM_PROTECTION) == 0) return false;
    }
    return true;
}

void VXLX_client_manager::apply_tpm_policy_to_users(bool enabled) {
    VXLX_trace_scope scope("VXLX_client_manager::apply_tpm_policy_to_users");
    VXLX_user_list users;
    get_user_list(users);
    for (VXLX_user_entry* entry = users.next_user_entry(nullptr); entry != nullptr;
         entry = users.next_user_entry(entry)) {
        const DWORD id = entry->get_entry_user_id();
        const DWORD state = get_user_token_state(id);
        // TPM protection needs the credential blob the token holds.
        const bool on = enabled && (state & VXTOK_PROP_CREDENTIAL_HELD) != 0;
        set_user_token_properties(id, on ? VXTOK_PROP_TPM_PROTECTION : 0,
                                  VXTOK_PROP_TPM_PROTECTION, nullptr, 0, nullptr, 0, 0, 0,
                                  nullptr);
    }
}

bool VXLX_client_manager::read_tpm_policy() {
    VXLX_trace_scope scope("VXLX_client_manager::read_tpm_policy");
    WCHAR dir[VXLX_PATH_CHARS];
    installation_dir(host_, dir);
    return read_tpm_policy_file(dir);
}

void VXLX_client_manager::write_tpm_policy(bool enabled) {
    VXLX_trace_scope scope("VXLX_client_manager::write_tpm_policy");
    const bool installed = seams_.make_disk_manager(host_)->is_installed();
    if (installed) apply_tpm_policy_to_users(enabled);

    WCHAR dir[VXLX_PATH_CHARS];
    installation_dir(host_, dir);
    write_tpm_policy_file(dir, enabled);

    if (installed) {
        WCHAR root[VXLX_PATH_CHARS] = {};
        get_vxfs_root(root);
        write_tpm_policy_file(root, enabled);
    }
}
