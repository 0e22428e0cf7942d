// Taking protection away and giving it back: deactivation (at once when no
// drive holds encrypted data, else by waking the service's worker to decrypt
// first), reactivation while that decryption runs, and the drive crypt table
// the worker converts to. Each wakes the worker only after its record write.

#include <algorithm>
#include <cstring>

#include "manager/client_manager.h"
#include "manager/client_manager_activation_pause.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace {

constexpr WCHAR lorexa_key[] = u"Software\\Lorexa\\Drive Encryption for LX Guardwell";

// Clears the default value of the suite's product key, when the suite
// installed one; a machine without it is left without it.
void clear_lorexa_default() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, lorexa_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return;
    }
    const DWORD zero = 0;
    const LSTATUS status = RegSetValueExW(key, nullptr, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) VXLX_throw(static_cast<std::uint32_t>(status));
}

}  // namespace

void VXLX_client_manager::mark_activated(DWORD mark, VXLX_crypt_letter* letters) {
    const VXLX_machine_record record =
        rewrite_machine_record([&](VXLX_machine_record& stored) { stored.activated = mark; });
    if (letters != nullptr) {
        std::memcpy(letters, record.crypt_table, sizeof(record.crypt_table));
    }
}

void VXLX_client_manager::deactivate() {
    VXLX_trace_scope scope("VXLX_client_manager::deactivate");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    if (!disks.is_installed() || disks.is_partially_installed()) return;

    // The stored table keeps the administrator's choice for a reactivation;
    // the worker is asked to take every one of its drives back to clear.
    VXLX_crypt_letter clear[VXLX_CRYPT_LETTER_COUNT] = {};
    mark_activated(0, clear);
    for (VXLX_crypt_letter& entry : clear) entry.crypt_mode = VXLX_CRYPT_MODE_NONE;
    set_activated_flag(0);
    write_tpm_policy(false);

    if (disks.has_crypt_work(clear, VXLX_CRYPT_LETTER_COUNT)) {
        wake_crypt_worker();
        return;
    }
    host_.trace_w(0, u"Disabling Vaultrix boot protection\n");
    disks.remove();
    announce_removal();
}

void VXLX_client_manager::announce_removal() noexcept {
    // Protection is gone once remove returned: what follows only tells
    // others, so a failure here is traced and the deactivation still stands.
    try {
        clear_lorexa_default();
    } catch (...) {
        trace_current_error();
    }
    try {
        seams_.make_pipe_client()->deactivate_complete();
    } catch (...) {
        trace_current_error();
    }
    try {
        seams_.make_crypt_events(host_)->pulse_slot_state();
    } catch (...) {
        trace_current_error();
    }
}

void VXLX_client_manager::reactivate() {
    VXLX_trace_scope scope("VXLX_client_manager::reactivate");
    require_local_access();
    vxlx::DiskManagerSeam& disks = disk_manager();
    // Held over the record write: the worker must not act on a half-changed
    // machine; resumed on every path out.
    vxlx::CryptWorkerPause pause(seams_.make_crypt_events(host_));
    if (!disks.is_installed() || disks.is_partially_installed()) return;
    mark_activated(1, nullptr);
    if (is_tpm_active()) write_tpm_policy(true);
}

void VXLX_client_manager::set_crypt_letters(const VXLX_crypt_letter* letters, DWORD count) {
    VXLX_trace_scope scope("VXLX_client_manager::set_crypt_letters");
    require_local_access();
    if (letters == nullptr && count != 0) VXLX_throw(ERROR_INVALID_PARAMETER);
    rewrite_machine_record([&](VXLX_machine_record& record) {
        const DWORD taken = std::min<DWORD>(count, VXLX_CRYPT_LETTER_COUNT);
        std::memset(record.crypt_table, 0, sizeof(record.crypt_table));
        if (taken != 0) {
            std::memcpy(record.crypt_table, letters, taken * sizeof(VXLX_crypt_letter));
        }
    });
    wake_crypt_worker();
}
