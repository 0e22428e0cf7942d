#pragma once
// The library's one entry point to the protected disks: installing boot
// protection on the boot disk as a transaction (begin, commit, abandon),
// upgrades, recovery after an emergency boot, opening and closing the
// installation, removal, state queries, reserved regions and the disk key.
// The crypt work list and conversion are its other half (disk_manager_crypt).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disk/boot_record.h"
#include "disk/disk.h"
#include "disk/driver_interface.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/progress_sink.h"
#include "win32/types.h"

class VXLX_auth_data;
class VXLX_host;
class VXLX_mutex_lock;
class VXLX_trace_scope;
struct VXLX_crypt_work_item;  // disk/crypt_work_list.h

// Codes of the disk manager.
inline constexpr std::uint32_t VXLX_ERROR_NOT_INSTALLED = 0xE0050001;
inline constexpr std::uint32_t VXLX_ERROR_INSTALL_PENDING = 0xE0050002;
inline constexpr std::uint32_t VXLX_ERROR_NO_PENDING_INSTALL = 0xE0050003;
inline constexpr std::uint32_t VXLX_ERROR_UNSUPPORTED_VERSION = 0xE0050004;
inline constexpr std::uint32_t VXLX_ERROR_SAVE_MBR = 0xE0050005;
inline constexpr std::uint32_t VXLX_ERROR_NO_VXFS_ROOT = 0xE0050006;
inline constexpr std::uint32_t VXLX_ERROR_READ_MBR = 0xE0050007;
inline constexpr std::uint32_t VXLX_ERROR_WORK_LIST_FULL = 0xE005000A;
inline constexpr std::uint32_t VXLX_ERROR_CRYPT_MUTEX_HELD = 0xE0050011;
inline constexpr std::uint32_t VXLX_ERROR_NO_EMERGENCY_BOOT = 0xE005001F;
inline constexpr std::uint32_t VXLX_ERROR_SAME_VERSION = 0xE0050060;
inline constexpr std::uint32_t VXLX_ERROR_ALGORITHM_NOT_LOADED = 0xE0020005;
inline constexpr std::uint32_t VXLX_ERROR_NO_BOOT_DISK = 0xE002001B;
inline constexpr std::uint32_t VXLX_ERROR_MUTEX_WAIT = 0xDB000019;

inline constexpr DWORD VXLX_INT13_HOOK_SIZE = 1624;
inline constexpr DWORD VXLX_MAX_WORK_ITEMS = 500;

// One object is used by one thread at a time; any number of objects, in any
// number of processes, share the three named global objects:
//   VaultrixDiskPartiallyInstalledEvent  set while a transaction is pending
//   VaultrixDiskManagerMutex             held by the operations marked "mutex"
//   VaultrixDiskManagerCryptMutex        held while apply_cryption converts
// Lock order: crypt mutex, then the disk manager mutex. A holder of the disk
// manager mutex never waits on the crypt mutex: it tests it (is_crypt_busy)
// or takes it with a zero wait (update_boot_code, begin_upgrade and the
// emergency recovery hold it while they rewrite the boot chain). "mutex"
// operations wait without time-out; a failed wait throws 0xDB000019; the
// mutex is recursive, so they may call each other.
//
// Every failure is thrown as a VXLX_error code; driver and disk codes pass
// through unchanged. Key objects are borrowed for the call and the bytes
// that pass through this object are wiped.
class VXLX_disk_manager {
public:
    // `host` (trace, settings, folders) and `device` are borrowed and must
    // outlive the object. Creates or opens the three global objects
    // ("Global\" names from Windows major 5), giving the local system account
    // and Administrators full access; an object that can be neither created
    // nor opened throws the system error.
    explicit VXLX_disk_manager(VXLX_host& host,
                               VXLX_driver_device& device = VXLX_platform_driver_device());
    // Resets the partially-installed event when this object still has a
    // transaction pending (its temporary files stay) and closes the handles.
    virtual ~VXLX_disk_manager();
    VXLX_disk_manager(const VXLX_disk_manager&) = delete;
    VXLX_disk_manager& operator=(const VXLX_disk_manager&) = delete;

    // ---- transactions
    // mutex. Another process's pending transaction or an installed system:
    // 0xE0050002; the algorithm not loaded in the driver: 0xE0020005. Sets the
    // partially-installed event as its last step. When a step fails, what
    // the earlier steps left (temporary files, mounted volume, reserved
    // regions, the key, the unlocked file locker) is undone before the
    // error is passed on.
    virtual void begin_install(DWORD db_id, DWORD machine_id, DWORD alg_id,
                               VXLX_auth_data& key, bool upgrade);                 // 0
    virtual void begin_new_install(DWORD db_id, DWORD machine_id, DWORD alg_id,
                                   VXLX_auth_data& key);                           // 1
    // mutex. Writes the boot record to sector 0. Nothing pending in this
    // object: 0xE0050003.
    virtual void commit_install();                                                 // 2
    // mutex. Not partially installed: 0xE0050003. Another process's pending
    // transaction is left alone (and the call succeeds).
    virtual void abandon_install();                                                // 3
    // Installed 5.2: 0xE0050060; 5.0 or 5.1: 0xE0050002 (begin_install's
    // test); a conversion running anywhere: 0xE0050011.
    virtual void begin_upgrade(DWORD db_id, DWORD machine_id, DWORD alg_id,
                               VXLX_auth_data& key);                               // 4
    // 5.x: bytes 13 and 14 of sector 0 only; 4.x: commit_install; else nothing.
    virtual void commit_upgrade();                                                 // 5
    virtual void abandon_upgrade();                                                // 6
    // mutex. Partially installed or not installed: 0xE0050001; version not
    // supported: 0xE0050004; emergency boot not active: 0xE005001F; a
    // conversion running anywhere: 0xE0050011.
    virtual void begin_emergency_boot_recovery();                                  // 7
    // mutex. Saves `former_mbr` as OrigMbr.Dat, commits, clears boot flag bit 7.
    virtual void commit_emergency_boot_recovery(
        std::span<const std::uint8_t, 512> former_mbr);                            // 8
    virtual void abandon_emergency_boot_recovery();                                // 9

    // ---- state and lifetime
    virtual bool is_partially_installed();                                         // 10
    // A transaction this object began and has not ended (no mutex: its own
    // state). Only such a one is ever abandoned by it.
    bool has_own_transaction() const noexcept { return pending_chain_ != 0; }
    // mutex. Unless `no_mount`: needs a supported installation (0xE0050001,
    // 0xE0050004) unless emergency boot is active, brings the boot code host
    // file up to date (skipped while a conversion runs) and mounts the VXFS.
    virtual void open(bool no_mount);                                              // 11
    // mutex. flush_vxfs with dismount.
    virtual void close();                                                          // 12
    // mutex. No VXFS root: 0xE0050006; else uninstall with OrigMbr.Dat.
    virtual void remove();                                                         // 13
    // mutex. Restores bytes 0-439 of sector 0 from `former_mbr` and takes
    // everything else down (volume, regions, key). Needs an installed or
    // partially installed system unless opened without mount (0xE0050001).
    virtual void uninstall(std::span<const std::uint8_t, 512> former_mbr);         // 14

    // ---- crypt work (disk_manager_crypt.cpp)
    // mutex. Partially installed or not installed: 0xE0050001.
    virtual bool has_crypt_work(std::span<const VXLX_crypt_letter> table);         // 15
    // Converts what the table asks for under the crypt mutex. Another
    // conversion anywhere: 0xE0050011; the sink's non-zero answer ends it
    // with that code.
    virtual void apply_cryption(std::span<const VXLX_crypt_letter> table,
                                VXLX_progress_sink* sink);                         // 16
    // No mutex. One state byte per lettered partition, the rest zero.
    virtual void get_drive_crypt_states(std::span<std::uint8_t, 26> states);       // 17

    // The first disk of the driver's list that VXLX_disk::is_boot_disk
    // accepts, on this manager's driver interface (used on this thread,
    // before the manager goes). None: 0xE002001B.
    virtual std::unique_ptr<VXLX_disk> get_boot_disk();                            // 18
    // mutex. Empty: 0xE0050006.
    virtual std::u16string get_vxfs_root();                                        // 19
    virtual bool is_algorithm_available(DWORD alg_id);                             // 20
    // mutex. Partially installed, or a signature with a supported version.
    virtual bool is_installed();                                                   // 21
    // mutex. Partially installed, or a signature in sector 0.
    virtual bool has_boot_record();                                                // 22
    // mutex. Bit 7 of the driver's boot flags.
    virtual bool is_emergency_boot_active();                                       // 23
    // True when the crypt mutex is held by another thread or process.
    virtual bool is_crypt_busy();                                                  // 24
    // mutex. No signature: 0xE0050001.
    virtual DWORD get_installed_version();                                         // 25
    // mutex. Not installed: 0xE0050001; no VXFS root, OrigMbr.Dat missing or
    // short: 0xE0050007.
    virtual void read_saved_mbr(std::span<std::uint8_t, 512> mbr);                 // 26
    // mutex. Writes <VXFS root>\Disk\OrigMbr.Dat; failure: 0xE0050005.
    virtual void save_mbr(std::span<const std::uint8_t, 512> mbr);                 // 27
    // Returns 1624; copies the INT 13h hook image into `buffer` unless it is
    // empty. A non-empty buffer shorter than 1624 bytes gets nothing and
    // throws ERROR_INSUFFICIENT_BUFFER.
    virtual DWORD get_int13_hook_image(std::span<std::uint8_t> buffer = {});       // 28
    virtual DWORD get_boot_algorithm();                                            // 29
    // Slots 30 and 48 are this one operation.
    virtual void get_boot_record_template(std::span<std::uint8_t, 512> out);       // 30, 48
    // With a power fail pending on the boot disk: installs `key` and lets the
    // driver finish the interrupted conversion.
    virtual void handle_power_fail(VXLX_auth_data& key);                           // 31
    // mutex. Refills `key` with the driver's key bytes.
    virtual void get_disk_key(VXLX_auth_data& key);                                // 32
    // mutex. Not installed: 0xE0050001; a conversion running anywhere:
    // 0xE0050011 (nothing changed).
    virtual void update_boot_code();                                               // 33
    virtual DWORD get_boot_machine_id();                                           // 34
    virtual bool is_unsupported_bus_drive(WCHAR letter);                           // 35
    // mutex. Failures to open or flush are traced, not thrown.
    virtual void flush_vxfs(bool dismount);                                        // 36
    virtual bool is_supported_version(DWORD version);                              // 37

    // ---- work list helpers (disk_manager_crypt.cpp)
    // Orders the entries of non-zero size by first sector.
    virtual void sort_partitions(std::span<VXDRV_partition_entry> entries);        // 38
    virtual void sort_sector_runs(std::span<VXDRV_sector_run> runs);               // 39
    virtual void get_letter_crypt_run(const VXDRV_partition_entry& partition,
                                      std::span<const VXLX_crypt_letter> table,
                                      VXDRV_sector_run& wanted);                   // 40
    // Each appends to `output` (its size is the room) and returns the items
    // added; no room: 0xE005000A.
    virtual DWORD add_encrypt_items(BYTE letter, DWORD disk,
                                    std::span<const VXDRV_sector_run> crypt_runs,
                                    std::uint64_t first, std::uint64_t count,
                                    std::span<VXLX_crypt_work_item> output);       // 41
    virtual DWORD add_decrypt_items(BYTE letter, DWORD disk,
                                    std::span<const VXDRV_sector_run> crypt_runs,
                                    std::uint64_t first, std::uint64_t count,
                                    std::span<VXLX_crypt_work_item> output);       // 42
    virtual DWORD build_crypt_work_list(std::span<const VXLX_crypt_letter> table,
                                        std::span<VXLX_crypt_work_item> output);   // 43

    // ---- reserved regions (disk numbers of the driver)
    virtual void clear_all_reserved_regions();                                     // 44
    virtual void clear_reserved_regions(DWORD disk);                               // 45
    virtual void update_all_reserved_regions();                                    // 46
    // The disk's VXFS, boot image (boot disk) and info sectors when
    // installed; cleared when not.
    virtual void update_reserved_regions(DWORD disk);                              // 47

    // ---- boot code
    // Places BOOTCODE.BIN of the module folder on `disk`; returns the chain's
    // first sector (and rewrites the chain field of a signed sector 0).
    virtual std::uint64_t load_boot_code(VXLX_disk& disk);                         // 49
    // Disk information, VXFS volume, boot image, OrigMbr.Dat, hook flags.
    virtual void create_boot_disk_structures(VXLX_disk& disk, DWORD db_id,
                                             DWORD machine_id, DWORD alg_id,
                                             bool emergency, bool upgrade);        // 50
    virtual void write_hook_flags();                                               // 51

protected:
    VXLX_host& host() noexcept { return host_; }
    VXLX_driver_device& device() noexcept { return device_; }
    VXLX_driver_interface& driver() noexcept { return driver_; }
    HANDLE disk_manager_mutex() const noexcept { return mutex_; }
    HANDLE crypt_mutex() const noexcept { return crypt_mutex_; }

private:
    // set_file_lock's argument: non-zero switches the locker on.
    static constexpr DWORD locker_on = 1, locker_off = 0;

    // Finds the boot disk before the mutex is taken; see the definition.
    void learn_boot_disk() noexcept;
    // Sector 0 of the boot disk.
    VXLX_sector_bytes read_boot_sector0();
    void write_boot_sector0(const VXLX_sector_bytes& sector);
    // A signature with a supported version (0xE0050001, 0xE0050004).
    void require_supported_installation();
    // Whether a second host file asks for the boot code again (looked at
    // before the mutex); true when it cannot tell.
    bool boot_code_refresh_asked() noexcept;
    void refresh_boot_code(const VXLX_trace_scope& scope);
    void mount_boot_vxfs(VXLX_disk& boot, const VXLX_trace_scope& scope);
    // The install steps after the checks; see begin_install.
    void run_begin_install(DWORD db_id, DWORD machine_id, DWORD alg_id, VXLX_auth_data& key,
                           bool upgrade);
    void create_other_disk_info(VXLX_disk& boot, DWORD db_id, DWORD machine_id, DWORD alg_id,
                                bool upgrade);
    // Undoes what a pending transaction of this object left, every step
    // tried; returns the first failure's code, 0 when all went well.
    std::uint32_t undo_pending_install();
    std::vector<VXDRV_sector_run> reserved_runs_of(VXLX_disk& disk);
    // Takes the crypt mutex without waiting (a holder of the disk manager
    // mutex never waits on it); held elsewhere: 0xE0050011.
    void take_crypt_mutex_now(VXLX_mutex_lock& crypt);

    // Over the VXFS volume and boot image classes (disk_manager_boot.cpp).
    void mount_vxfs_of(VXLX_disk& boot);
    bool regenerate_boot_host_file();
    void create_vxfs_on(VXLX_disk& boot, const DWORD* ids);
    void commit_vxfs_host_file();
    void delete_vxfs_host_file();
    std::vector<VXDRV_sector_run> vxfs_runs_of(VXLX_disk& disk);
    std::vector<VXDRV_sector_run> boot_image_runs_of(VXLX_disk& disk, std::uint64_t chain);

    VXLX_host& host_;
    std::u16string vxfs_root_;        // at most 260 characters; empty until opened
    std::u16string vxfs_host_file_;   // the temporary host file of a pending install
    std::uint64_t pending_chain_ = 0; // non-zero exactly while a transaction is ours
    HANDLE partially_installed_ = nullptr;
    HANDLE mutex_ = nullptr;
    HANDLE crypt_mutex_ = nullptr;
    bool opened_without_mount_ = false;
    // The boot disk's number once found: which disk the system booted from
    // does not change while it runs, and a status request asks several times.
    DWORD boot_disk_ = 0;
    bool boot_disk_known_ = false;
    VXLX_driver_device& device_;
    VXLX_driver_interface driver_;
};

// The disk managers' two named mutexes, held open while this lives: a
// process that makes a manager for each request (the service) then has its
// managers open these objects again instead of making them anew in the
// machine and removing them at every request. A mutex keeps no state but
// its owner, so no manager sees a difference. The partially-installed event
// is not held: its state goes with the last manager that holds it.
class VXLX_disk_manager_mutexes {
public:
    // Holds what it can open; what it cannot, each manager makes as before.
    VXLX_disk_manager_mutexes() noexcept;
    ~VXLX_disk_manager_mutexes();
    VXLX_disk_manager_mutexes(const VXLX_disk_manager_mutexes&) = delete;
    VXLX_disk_manager_mutexes& operator=(const VXLX_disk_manager_mutexes&) = delete;

private:
    HANDLE mutex_ = nullptr;
    HANDLE crypt_mutex_ = nullptr;
};
