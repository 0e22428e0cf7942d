#pragma once
// What the client manager and the service's crypt worker ask of the disk
// manager, the service pipe, the crypt events and the driver's partition
// list, and nothing more. The manager reaches all four through a factory, so
// tests hand it recording fakes where the real machine is slow; the real
// factory wraps VXLX_disk_manager, VXLX_pipe_client, VXLX_crypt_events and
// VXLX_driver_interface with VXLX_disk. Failures are thrown as VXLX_error,
// exactly as the real objects throw them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vaultrix/driver_records.h"
#include "vxlx/crypt_letter.h"
#include "win32/types.h"

class VXLX_auth_data;
class VXLX_host;
class VXLX_progress_sink;
class VXLX_sid;
class VXLX_user_list;
struct VXLX_drive_list;

namespace vxlx {

// One process's view of the boot protection installation. Also the driver
// probe of has_local_access: is_installed throws 0xE0020021 when the driver
// refuses the caller.
class DiskManagerSeam {
public:
    virtual ~DiskManagerSeam() = default;

    virtual bool is_installed() = 0;
    // An installation begun and not committed, by any process.
    virtual bool is_partially_installed() = 0;
    // A transaction this manager began and has not ended.
    virtual bool has_own_transaction() = 0;
    // `no_mount` false mounts the VXFS volume.
    virtual void open(bool no_mount) = 0;
    // Copies the VXFS root (at most 260 characters with the NUL) to `root`.
    virtual void get_vxfs_root(WCHAR* root) = 0;
    virtual void get_disk_key(VXLX_auth_data& key) = 0;
    virtual void begin_install(DWORD dbid, DWORD mid, DWORD algorithm_id, VXLX_auth_data& key,
                               bool upgrade) = 0;
    virtual void commit_install() = 0;
    virtual void abandon_install() = 0;
    virtual bool is_algorithm_available(DWORD algorithm_id) = 0;
    virtual bool is_emergency_boot_active() = 0;
    virtual void begin_emergency_boot_recovery() = 0;
    // Whether converting to `table` (`count` entries) leaves any work.
    virtual bool has_crypt_work(const VXLX_crypt_letter* table, DWORD count) = 0;
    virtual void remove() = 0;
    // One state byte per lettered partition (state in the top three bits,
    // letter - 'a' in the low five), the rest zero.
    virtual void get_drive_crypt_states(std::span<std::uint8_t, 26> states) = 0;
    // Whether the drive sits on a USB, IEEE 1394 or PCMCIA bus.
    virtual bool is_unsupported_bus_drive(WCHAR letter) = 0;
    // Converts what the table asks for, reporting each chunk to `sink`; its
    // non-zero answer ends the conversion with that code. Another conversion
    // anywhere: 0xE0050011.
    virtual void apply_cryption(const VXLX_crypt_letter* table, DWORD count,
                                VXLX_progress_sink* sink) = 0;
    // Dismounts the VXFS volume and lets the driver go (a suspend).
    virtual void close() = 0;
    // Loads the installation's BOOTCODE.BIN into the boot image. Not
    // installed: 0xE0050001; a conversion running: 0xE0050011.
    virtual void update_boot_code() = 0;
};

// The pipe requests a process without local access sends to the service.
// Same contracts as VXLX_pipe_client's methods of the same names.
class PipeClientSeam {
public:
    virtual ~PipeClientSeam() = default;

    virtual DWORD get_activation_state() = 0;
    virtual DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name,
                           const WCHAR* domain, const VXLX_sid& sid, DWORD token_type,
                           const BYTE* credential_key, DWORD credential_key_length,
                           const BYTE* credential_blob, DWORD credential_blob_length,
                           DWORD tpm_flag) = 0;
    virtual void remove_user(DWORD user_id) = 0;
    virtual void edit_user(const VXLX_sid& sid, const WCHAR* new_name,
                           const WCHAR* display_name, const WCHAR* domain) = 0;
    virtual void get_user_list(VXLX_user_list& list) = 0;
    // `root` holds 260 characters.
    virtual void get_vxfs_root(WCHAR* root) = 0;
    virtual void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD reserved,
                                     void* data, DWORD length) = 0;
    virtual void deactivate_complete() = 0;
    virtual DWORD check_password_keyboard(const WCHAR* password) = 0;
    virtual void get_drive_list(VXLX_drive_list& list) = 0;
    // Copies the first min(sent, room) entries into `table` (room entries).
    virtual void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) = 0;
    virtual DWORD get_machine_attribute() = 0;
    // The drive letter (0: none); the factory-image flag into
    // `factory_image` when given.
    virtual BYTE get_recovery_partition(DWORD* factory_image) = 0;
};

// The disks the driver reports and their partitions, as the drive list and
// the recovery partition search read them. The real source asks the driver
// through VXLX_driver_interface and VXLX_disk; driver failures are thrown.
class PartitionSource {
public:
    virtual ~PartitionSource() = default;

    // The disk numbers, in the driver's order.
    virtual std::vector<DWORD> get_disks() = 0;
    // Fills up to entries.size() of `disk`'s partition entries and returns
    // how many it filled.
    virtual DWORD get_partitions(DWORD disk, std::span<VXDRV_partition_entry> entries) = 0;
    // Reads one 512-byte sector of `disk`.
    virtual void read_sector(DWORD disk, std::uint64_t sector,
                             std::span<std::uint8_t, 512> bytes) = 0;
};

// The crypt worker's pause and wake-up, and the drive-state pulse.
class CryptEventsSeam {
public:
    virtual ~CryptEventsSeam() = default;

    // Throws 0xE0050011 when the worker does not go idle (the pause event
    // is reset again then).
    virtual void pause_crypt_worker() = 0;
    virtual void resume_crypt_worker() noexcept = 0;
    // Pulses VaultrixSlotCryptStateEvent; failures are thrown as the Win32
    // error code.
    virtual void pulse_slot_state() = 0;
};

// Makes the three. Each object made is the caller's; the host is borrowed
// and outlives what is made on it.
class ClientManagerSeams {
public:
    virtual ~ClientManagerSeams() = default;

    // Allocation failure: 0xE0000001; other failures as the disk manager's
    // constructor throws them.
    virtual std::unique_ptr<DiskManagerSeam> make_disk_manager(VXLX_host& host) = 0;
    virtual std::unique_ptr<PipeClientSeam> make_pipe_client() = 0;
    virtual std::unique_ptr<CryptEventsSeam> make_crypt_events(VXLX_host& host) = 0;
    virtual std::unique_ptr<PartitionSource> make_partition_source(VXLX_host& host) = 0;
};

// The real objects. Lives for the process.
ClientManagerSeams& real_client_manager_seams();
// The real factory's disk manager: VXLX_disk_manager on the platform's driver.
std::unique_ptr<DiskManagerSeam> make_real_disk_manager(VXLX_host& host);
// The real partition source on the platform's driver device.
std::unique_ptr<PartitionSource> make_real_partition_source(VXLX_host& host);

}  // namespace vxlx
