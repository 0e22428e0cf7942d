// Installing boot protection as a transaction: begin prepares everything on
// the boot disk and in the driver, commit writes the boot record to sector
// 0, abandon takes back what begin did. Upgrades and the recovery after an
// emergency boot are the same transaction with other entry checks.

#include "disk/disk_manager.h"

#include <array>

#include "disk/file_locker.h"
#include "util/mutex_lock.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/sync.h"

namespace {

// Bit 7 of the driver's boot flags. Committing a recovery clears this bit and leaves the other
// seven as they are.
constexpr BYTE emergency_boot_flag = 0x80;

// The major version is the top byte: 0x05020000 >> 24 is 5.
bool is_version_5(DWORD version) { return (version >> 24) == 5; }
bool is_version_4(DWORD version) { return (version >> 24) == 4; }

// Runs one undo step; the first failure's code is kept, later steps still run.
template <class Step>
void undo_step(std::uint32_t& first_error, Step&& step) {
    // The boundary turns a step's exception into a code, so a failing step cannot keep the later
    // ones from running.
    const std::uint32_t code = VXLX_run_boundary(step);
    if (first_error == 0) first_error = code;
}

}  // namespace

void VXLX_disk_manager::begin_install(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                      VXLX_auth_data& key, bool upgrade) {
    VXLX_trace_scope scope("VXLX_disk_manager::begin_install");
    scope.print("Begin install (DBID=%08x, MID=%08x, ALGID=%08x, Upgrade=%d)", db_id, machine_id,
                alg_id, int(upgrade));
    // begin_upgrade arrives here with this mutex already held, and abandon_install takes it again
    // below. That works because a thread that owns a Win32 mutex can take it again.
    VXLX_mutex_lock lock(mutex_);
    if (is_partially_installed()) {
        // The event is shared between managers while pending_chain_ belongs to this object. Event
        // set and chain 0 means someone else's transaction; a chain of its own means this object
        // is starting over.
        if (pending_chain_ == 0) VXLX_throw(VXLX_ERROR_INSTALL_PENDING);
        abandon_install();
    }
    // Upgrades pass this test too, so version 5.1, which counts as installed, is answered with
    // VXLX_ERROR_INSTALL_PENDING.
    if (is_installed()) VXLX_throw(VXLX_ERROR_INSTALL_PENDING);
    // Tested before the try block, while there is still nothing to undo.
    if (!is_algorithm_available(alg_id)) VXLX_throw(VXLX_ERROR_ALGORITHM_NOT_LOADED);
    try {
        run_begin_install(db_id, machine_id, alg_id, key, upgrade);
    } catch (...) {
        // Nobody else can abandon what is not marked pending, so this call
        // takes back its own steps before it reports the failure.
        undo_pending_install();
        throw;
    }
}

// The key goes to the driver first because create_other_disk_info later asks the driver for that
// key's check value. The event is set last, so others see a pending install only once its
// preparations are complete.
void VXLX_disk_manager::run_begin_install(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                          VXLX_auth_data& key, bool upgrade) {
    switch_file_locker(locker_off);
    driver_.set_key(alg_id, std::span(key.get_data(), key.get_length()));
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    create_boot_disk_structures(*boot, db_id, machine_id, alg_id, false, upgrade);
    create_other_disk_info(*boot, db_id, machine_id, alg_id, upgrade);
    SetEvent(partially_installed_);
}

// Disks that already hold encrypted runs get disk information under the new
// key's check value, so their runs stay readable after the install.
void VXLX_disk_manager::create_other_disk_info(VXLX_disk& boot, DWORD db_id, DWORD machine_id,
                                               DWORD alg_id, bool upgrade) {
    VXLX_trace_scope scope("VXLX_disk_manager::create_other_disk_info");
    // An upgrade passes 0 and keeps the crypt lists. A new install passes the setting, 1 by
    // default, and recreates the information with an empty list. With the setting at 0 a new
    // install returns below and leaves the other disks untouched.
    const DWORD clear =
        upgrade ? 0 : DWORD(host_.get_setting_int(u"Disk", u"Install.ClearCryptList", 1));
    if (!upgrade && clear == 0) return;
    scope.print("Creating disk info for encrypted disks");
    scope.print("(Upgrade=%d, Clear crypt list=%d)", int(upgrade), int(clear));
    std::array<DWORD, 128> numbers{};
    const DWORD count = std::min<DWORD>(driver_.get_disks(numbers), numbers.size());
    VXTOK_host& token_host = *host_.get_token_host();
    for (DWORD i = 0; i < count; ++i) {
        // The boot disk got its information in create_boot_disk_structures.
        if (numbers[i] == boot.get_disk_number()) continue;
        VXLX_disk disk(token_host, numbers[i], device_);
        VXDRV_disk_state state;
        disk.get_disk_state(state);
        if (state.count == 0) continue;
        scope.print("Creating disk info on Disk%d", int(numbers[i]));
        // The driver already holds the new key, so this is the new key's check value. It is stored
        // after create_disk_info because the information has to exist first.
        const std::uint64_t check = disk.get_driver_key_check();
        disk.create_disk_info(db_id, machine_id, alg_id, clear);
        disk.set_key_check(check);
    }
}

void VXLX_disk_manager::begin_new_install(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                          VXLX_auth_data& key) {
    begin_install(db_id, machine_id, alg_id, key, false);
}

void VXLX_disk_manager::commit_install() {
    VXLX_trace_scope scope("VXLX_disk_manager::commit_install");
    scope.print("Commit install");
    VXLX_mutex_lock lock(mutex_);
    // The event alone could belong to another manager. The chain shows that this object did the
    // preparing and knows what sector 0 must point to.
    if (!is_partially_installed() || pending_chain_ == 0)
        VXLX_throw(VXLX_ERROR_NO_PENDING_INSTALL);
    std::unique_ptr<VXLX_disk> boot = get_boot_disk();
    VXLX_sector_bytes boot_template{};
    get_boot_record_template(boot_template);
    // Combines the template with the present sector 0, the start of the boot chain and the first
    // information sector.
    const VXLX_sector_bytes record = VXLX_build_boot_record(
        boot_template, read_boot_sector0(), pending_chain_, boot->get_first_info_sector());
    // The host file gets its final name and the regions are reserved before sector 0 is written,
    // so the new boot record does not go in ahead of what it refers to.
    commit_vxfs_host_file();
    update_reserved_regions(boot->get_disk_number());
    write_boot_sector0(record);
    switch_file_locker(locker_on);
    // Reached only after the record is written. A failure before that leaves the event and the
    // chain set, so the transaction can still be abandoned.
    ResetEvent(partially_installed_);
    pending_chain_ = 0;
    vxfs_host_file_.clear();
}

void VXLX_disk_manager::abandon_install() {
    VXLX_trace_scope scope("VXLX_disk_manager::abandon_install");
    scope.print("Abandon install");
    VXLX_mutex_lock lock(mutex_);
    if (!is_partially_installed()) VXLX_throw(VXLX_ERROR_NO_PENDING_INSTALL);
    if (pending_chain_ == 0) return;  // another process's transaction
    if (const std::uint32_t code = undo_pending_install()) VXLX_throw(code);
}

// Also serves a begin that failed halfway, so it does not require the event to be set. Returns the
// first failing step's code, or 0.
std::uint32_t VXLX_disk_manager::undo_pending_install() {
    VXLX_trace_scope scope("VXLX_disk_manager::undo_pending_install");
    std::uint32_t first_error = 0;
    undo_step(first_error, [] { switch_file_locker(locker_off); });
    if (!vxfs_host_file_.empty())
        undo_step(first_error, [this] { delete_vxfs_host_file(); });
    // Cleared after the host file deletion, which ran while these members were still set.
    ResetEvent(partially_installed_);
    pending_chain_ = 0;
    vxfs_host_file_.clear();
    vxfs_root_.clear();
    // Cleared where nothing is installed; an installation under recovery
    // gets its own regions back rather than none.
    undo_step(first_error, [this] { update_all_reserved_regions(); });
    undo_step(first_error, [this] {
        // The key is dropped only if sector 0 has no boot signature. When a recovery is abandoned,
        // the installed system still needs it.
        if (!VXLX_has_boot_signature(read_boot_sector0())) driver_.set_key(0, {});
    });
    // The host files are kept in place by the locker once more.
    undo_step(first_error, [] { switch_file_locker(locker_on); });
    return first_error;
}

// The version is checked before the crypt mutex, so an up-to-date system answers
// VXLX_ERROR_SAME_VERSION even during a conversion. The crypt mutex is released when this call
// returns, not at the commit.
void VXLX_disk_manager::begin_upgrade(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                      VXLX_auth_data& key) {
    VXLX_trace_scope scope("VXLX_disk_manager::begin_upgrade");
    scope.print("Begin upgrade");
    VXLX_mutex_lock lock(mutex_);
    const DWORD version = get_installed_version();
    scope.print("Upgrade from version %08x", version);
    if (version == VXLX_BOOT_VERSION) VXLX_throw(VXLX_ERROR_SAME_VERSION);
    // The boot image chain is rewritten: no conversion may run over it.
    VXLX_mutex_lock crypt(crypt_mutex_, false);
    take_crypt_mutex_now(crypt);
    begin_install(db_id, machine_id, alg_id, key, true);
}

// Version 5 needs only its two version bytes changed: 0x05020000 gives 5 and 2. Version 4 gets a
// complete new boot record through commit_install, which requires a pending transaction. Another
// major version is left as it is.
void VXLX_disk_manager::commit_upgrade() {
    VXLX_trace_scope scope("VXLX_disk_manager::commit_upgrade");
    scope.print("Commit upgrade");
    VXLX_mutex_lock lock(mutex_);
    const DWORD version = get_installed_version();
    if (is_version_5(version)) {
        VXLX_sector_bytes sector = read_boot_sector0();
        sector[offsetof(VXLX_boot_record, version_major)] = BYTE(VXLX_BOOT_VERSION >> 24);
        sector[offsetof(VXLX_boot_record, version_minor)] = BYTE(VXLX_BOOT_VERSION >> 16);
        write_boot_sector0(sector);
    } else if (is_version_4(version)) {
        commit_install();
    }
}

void VXLX_disk_manager::abandon_upgrade() {
    VXLX_trace_scope scope("VXLX_disk_manager::abandon_upgrade");
    scope.print("Abandon upgrade");
    abandon_install();
}

// Unlike begin_install, this demands an existing installation. It takes the ids from the driver's
// information on the boot disk and leaves the key alone.
void VXLX_disk_manager::begin_emergency_boot_recovery() {
    VXLX_trace_scope scope("VXLX_disk_manager::begin_emergency_boot_recovery");
    scope.print("Begin emergency boot recovery");
    VXLX_mutex_lock lock(mutex_);
    if (is_partially_installed() || !is_installed()) VXLX_throw(VXLX_ERROR_NOT_INSTALLED);
    if (!is_supported_version(get_installed_version()))
        VXLX_throw(VXLX_ERROR_UNSUPPORTED_VERSION);
    if (!is_emergency_boot_active()) VXLX_throw(VXLX_ERROR_NO_EMERGENCY_BOOT);
    VXLX_mutex_lock crypt(crypt_mutex_, false);
    take_crypt_mutex_now(crypt);
    try {
        switch_file_locker(locker_off);
        std::unique_ptr<VXLX_disk> boot = get_boot_disk();
        VXDRV_disk_info info;
        driver_.get_disk_info(boot->get_disk_number(), info);
        create_boot_disk_structures(*boot, info.db_id, info.machine_id, info.alg_id, true, false);
        // Set last, as in an install. From here commit_install and abandon_install treat the
        // recovery as their own pending transaction.
        SetEvent(partially_installed_);
    } catch (...) {
        undo_pending_install();
        throw;
    }
}

void VXLX_disk_manager::commit_emergency_boot_recovery(
    std::span<const std::uint8_t, 512> former_mbr) {
    VXLX_trace_scope scope("VXLX_disk_manager::commit_emergency_boot_recovery");
    scope.print("Commit emergency boot recovery");
    VXLX_mutex_lock lock(mutex_);
    // Checked before OrigMbr.Dat is replaced, so a refused commit changes nothing.
    if (!is_partially_installed() || pending_chain_ == 0)
        VXLX_throw(VXLX_ERROR_NO_PENDING_INSTALL);
    // Saved before commit_install because that call clears the pending state on its way out.
    save_mbr(former_mbr);
    commit_install();
    // Cleared only after the commit has succeeded, so a failed one still counts as an emergency
    // boot and the recovery can be begun again.
    driver_.set_boot_flags(BYTE(driver_.get_boot_flags() & ~emergency_boot_flag));
}

void VXLX_disk_manager::abandon_emergency_boot_recovery() {
    VXLX_trace_scope scope("VXLX_disk_manager::abandon_emergency_boot_recovery");
    scope.print("Abandon emergency boot recovery");
    abandon_install();
}
