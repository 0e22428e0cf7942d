#pragma once
// VXLX_client_manager: the one object through which the domain service, the
// console and the drive encryption service drive the installation. A process
// in the local Administrators group runs each operation itself ("local
// access"); any other sends it to the service over the pipe, or is refused.
//
// Failures are thrown as VXLX_error. One thread uses one object; the disk
// manager's global mutexes and the datastore's sharing keep processes apart.

#include <functional>
#include <memory>

#include "manager/client_manager_seams.h"
#include "vxlx/client_manager_ops.h"
#include "vxlx/auth_data.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/machine_record.h"
#include "vxlx/secure.h"
#include "vxlx/tok_config.h"
#include "win32/find.h"
#include "win32/types.h"

class VXLX_datastore;
class VXLX_datastore_object;
class VXLX_datastore_user;
class VXLX_host;
class VXLX_machine_object;
class VXLX_sid;
class VXLX_user_list;
class VXRDR_host;
struct VXLX_drive_list;

// The operation needs local access and the process has none.
inline constexpr std::uint32_t VXLX_ERROR_NO_LOCAL_ACCESS = 0xE0050016;
// A machine record of another version than VXLX_MACHINE_RECORD_VERSION.
inline constexpr std::uint32_t VXLX_ERROR_RECORD_VERSION = 0xE0050013;
// The disk manager handed out a key without bytes.
inline constexpr std::uint32_t VXLX_ERROR_DISK_KEY_EMPTY = 0xE002001A;
// Win32 access denied: a request for another user's SID.
inline constexpr std::uint32_t VXLX_ERROR_NOT_SAME_USER = 5;
// The boot information record has another version or signature.
inline constexpr std::uint32_t VXLX_ERROR_BAD_BOOT_INFO = 25;
// No boot information record: nobody logged on at boot since it was read.
inline constexpr std::uint32_t VXLX_ERROR_NO_BOOT_INFO = 26;

// HKLM key of "Activated" and "MachineGuid".
inline constexpr WCHAR VXLX_PRODUCT_KEY[] =
    u"Software\\Vaultrix International\\Drive Encryption for LX Guardwell";

// Enables the privilege `name` (e.g. u"SeShutdownPrivilege") in the process
// token; false when a step fails (nothing is traced).
bool enable_process_privilege(const WCHAR* name) noexcept;

// Loads the pre-boot side's driver privilege into the process token when the
// platform has one; every failure is ignored.
void enable_load_driver_privilege() noexcept;

// Zeroes `data`, then fills it with the first match of `path` that is not a
// folder; false when there is none.
bool find_file_data(const WCHAR* path, WIN32_FIND_DATAW& data);

// The running executable's folder (its path cut at the last backslash) into
// `buffer` of `capacity` characters, always terminated when capacity > 0.
void module_dir(WCHAR* buffer, DWORD capacity);

// The operations hosts run per request (vxlx::ClientManagerOps) are members
// of the same names here.
class VXLX_client_manager : public vxlx::ClientManagerOps {
public:
    // ---- access, records and machine identity

    // Real disk manager, pipe and crypt events. Both hosts are borrowed and
    // outlive the manager. The local-access flag is fixed here.
    VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host);
    // The same over `seams` (borrowed, outlives the manager).
    VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host,
                        vxlx::ClientManagerSeams& seams);
    // The drive encryption service's manager: it has local access without
    // asking, so it runs every operation itself and never sends one over
    // the pipe (to the service, that is to itself). The service checks at
    // its start that the process has local access.
    struct service_access_t {};
    static constexpr service_access_t service_access{};
    VXLX_client_manager(VXLX_host& host, VXRDR_host& reader_host,
                        vxlx::ClientManagerSeams& seams, service_access_t);
    // close_disk_manager: an installation this object began and did not
    // commit is abandoned.
    ~VXLX_client_manager() override;
    VXLX_client_manager(const VXLX_client_manager&) = delete;
    VXLX_client_manager& operator=(const VXLX_client_manager&) = delete;

    // The flag fixed at construction.
    bool has_local_access() const noexcept override { return local_access_; }

    // Local access; replaces any present disk manager with a new one. A
    // failure is traced and thrown; the manager is then without one.
    void open_disk_manager();
    // Abandons this object's pending installation (failure swallowed, traced)
    // and drops the disk manager.
    void close_disk_manager() noexcept;
    // Opens the disk manager with mounting and `store` at "<root>\DataStore"
    // read-only.
    void open_datastore(VXLX_datastore& store);
    // Local access; `root` holds 260 characters.
    void get_vxfs_root(WCHAR* root) override;
    // With local access nothing; without it the process user's SID must equal
    // `sid`'s, else VXLX_ERROR_NOT_SAME_USER.
    void check_same_user(const VXLX_sid& sid);
    // The first id of 1..0xFFFE that `object`'s class does not hold; 0 when
    // all are taken.
    DWORD find_free_user_id(VXLX_datastore_object& object);
    // The default records of a new user.
    void init_user_records(VXLX_token_config_record& config, VXLX_user_key_info& key_info);
    // The default machine record. Texts may be null (empty).
    void init_machine_record(DWORD algorithm_id, const WCHAR* first_text,
                             const WCHAR* second_text, VXLX_machine_record& record);
    // REG_DWORD "Activated"; failures traced and ignored.
    void set_activated_flag(DWORD value) noexcept;
    // The machine id: CRC-32 of the stored (or, with local access, newly
    // made and kept) MachineGuid. `buffer` (`capacity` characters) gets the
    // text, always terminated. Without local access and with nothing stored:
    // VXLX_ERROR_NO_LOCAL_ACCESS and an empty buffer. A capacity below 2:
    // ERROR_INVALID_PARAMETER, nothing read or written.
    DWORD get_machine_id(WCHAR* buffer, DWORD capacity) override;
    // Local access; writes MID and DBID into the machine record.
    void store_machine_id(DWORD mid, DWORD dbid) override;
    // DefaultLanguage and DefaultKeyboard in the VXFS and the installation's
    // Locale.ini; failures traced and ignored.
    void set_default_locale();
    // Mirrors the installation folders of VXLX_vxfs_sync_list into the VXFS.
    void sync_vxfs_files();
    // The same into the VXFS at `root` (as another disk manager found it).
    void sync_vxfs_files(const WCHAR* root);
    // Mirrors one folder (recursively, with the same pattern). A source
    // matching nothing leaves the target as it is. Failures traced, ignored.
    void sync_vxfs_folder(const WCHAR* source, const WCHAR* target, const WCHAR* pattern);

    // Written by the host before begin_activation; read by set_default_locale.
    WORD keyboard_layout_id = 1033;
    // Writes keyboard_layout_id.
    void set_keyboard_layout_id(WORD layout_id) override { keyboard_layout_id = layout_id; }

    // ---- activation and deactivation
    // States are the VXLX_ACTIVATION_* of manager/client_manager_activation.h.
    // Every operation but get_activation_state needs local access. Key
    // holders are the caller's and are never traced. Disk manager, datastore
    // and module errors pass through unchanged.

    // Local: from the disk manager and the machine record's activated mark
    // (empty disk key: VXLX_ERROR_DISK_KEY_EMPTY; other record version:
    // VXLX_ERROR_RECORD_VERSION). Without local access: the service's answer.
    DWORD get_activation_state() override;
    DWORD get_activation_state_ex(DWORD& detail) override;
    // Begins boot protection with new keys in both holders (the recovery
    // key's length is the algorithm's key size) and lays out the VXFS volume.
    // On failure a pending installation is abandoned before the first error
    // is thrown.
    void begin_activation(const WCHAR* first_text, const WCHAR* second_text,
                          VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key) override;
    // The installation step of begin_activation: 0xE0020005 when the driver
    // lacks the algorithm (nothing begun), else install or emergency boot
    // recovery, modules into the VXFS, datastore and machine object.
    void init_machine_config(const WCHAR* machine_name, VXLX_machine_record& record,
                             DWORD value_4c00006, DWORD algorithm_id,
                             VXLX_auth_data& machine_key, VXLX_auth_data& recovery_key);
    // Commits a pending installation, sets "Activated" and wakes the worker.
    // Neither pending nor installed: 0xE0050001, nothing written or woken.
    void finalise_activation() override;
    // Abandons a pending installation; its failure is traced, not thrown.
    void abandon_activation() override;
    // Installed and not pending only, else nothing. Clears the activated mark,
    // "Activated" and the TPM policy; wakes the worker when drives still hold
    // encrypted data, else removes boot protection. After the removal the
    // notices (suite key, service, slot-state pulse) are traced on failure
    // and the call succeeds.
    void deactivate() override;
    // Sets the activated mark again (and the TPM policy when every user's
    // token is TPM-protected) with the worker paused; resumed on every path.
    void reactivate() override;
    // Stores the first min(count, 26) entries as given, the rest of the table
    // zero, then wakes the worker. Null entries with a count: error 87.
    void set_crypt_letters(const VXLX_crypt_letter* letters, DWORD count) override;

private:
    // Rewrites the machine record's activated mark; copies the stored crypt
    // table to `letters` (26 entries) when given.
    void mark_activated(DWORD mark, VXLX_crypt_letter* letters);
    // Pauses and at once resumes the crypt worker, which wakes it.
    void wake_crypt_worker();
    // The notices after a removal, each failure traced and swallowed.
    void announce_removal() noexcept;
    // Call inside a catch block: traces what is being handled.
    void trace_current_error() noexcept;

public:
    // ---- users and tokens
    // Without local access the user list, adding and editing users and the
    // token operations go to the service over the pipe; removal only when the
    // caller allows it; crypt_with_disk_key needs local access. Credential
    // keys and blobs, key records and decrypted records are wiped on every
    // path and never traced. Datastore, disk manager, pipe and module errors
    // pass through unchanged.

    // Enrols a user of token type 0x01008004 and returns its id. The object is
    // named by `logon_name` as given (over 255 units: 0xE0050038, nothing
    // made). Without local access `sid` must be the process user's (else 5,
    // nothing sent). A credential key over 128 bytes: 0xE0100001; no free id:
    // 0xE0050033; both before anything is stored. A later failure deletes the
    // new object before the first error is thrown. While an installation is
    // pending the VXFS BootCode.ini and the machine's user list are updated;
    // their failures are traced and do not fail the call.
    DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name, const WCHAR* domain,
                   const VXLX_sid& sid, const BYTE* credential_key, DWORD credential_key_length,
                   const BYTE* credential_blob, DWORD credential_blob_length,
                   DWORD tpm_flag) override;
    // Switches the open `user` to `token_type` and enrols it with an empty
    // password (enrol flags 1 when `enrol_flag` is set). No token host:
    // 0xE0010046. On failure the previous type and its token data come back.
    void set_user_token_type(VXLX_datastore_user& user, DWORD token_type, DWORD enrol_flag);
    // Deletes the user's object; the machine's user list stays as it is.
    // Without local access: the service does it when `allow_remote` is set,
    // else 0xE0050016.
    void remove_user(DWORD user_id, DWORD allow_remote) override;
    // The user whose SID equals `sid` (none: 0xE0800009) is renamed to
    // "domain\new_name" when a name is given (the given domain, else the
    // stored one); a non-empty domain and display name are stored. A new name
    // over 255 units: 0xE0050038 before anything changes.
    void edit_user(const VXLX_sid& sid, const WCHAR* new_name, const WCHAR* display_name,
                   const WCHAR* domain) override;
    // Adds every enrolled user to `list`.
    void get_user_list(VXLX_user_list& list) override;
    // Local access: the user's stored authentication data record (0x80400008)
    // as stored, encrypted under the disk key.
    void read_user_auth_record(DWORD user_id, VXLX_auth_record& record) override;
    // Local access; crypts `length` bytes in place with the disk key
    // (direction 1 encrypts, 0 decrypts).
    void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD unused, void* buffer,
                             DWORD length) override;
    // Opens `store` and `user` (the caller's, so the records it passes can
    // name the user), unlocks the user with its stored authentication data
    // and sends `code` to the token of type 0x01008004. Returns the token's
    // result; an output length that came back changed: 0xE080000D; no token
    // host: 0xE0010046.
    DWORD user_token_control(DWORD user_id, VXLX_datastore& store, VXLX_datastore_user& user,
                             DWORD code, void* input, DWORD input_length, void* output,
                             DWORD* output_length);
    // The token's property flags (VXTOK_PROP_*). For this and the next three:
    // an answer without done: 0xE080000D; a failed one: its status.
    DWORD get_user_token_state(DWORD user_id) override;
    // The factors tried and passed at the user's last logon.
    void get_user_token_info(DWORD user_id, DWORD* first_value, DWORD* second_value) override;
    // The user's logon payload into `data` (empty when there is none). The
    // container wipes the bytes when it lets them go; on failure it is empty.
    void get_user_token_data(DWORD user_id, vxlx::SecureBytes& data) override;
    // `record` (or none) is the key record the token takes with mask bit 16.
    void set_user_token_properties(DWORD user_id, DWORD values, DWORD mask,
                                   const BYTE* credential_key, DWORD key_length,
                                   const BYTE* credential_blob, DWORD blob_length,
                                   DWORD value_20, DWORD value_24,
                                   const VXLX_auth_record* record) override;
    // Whether every user's token has TPM protection on; true without users.
    bool is_tpm_active() override;
    // The installation folder's LxPolicy\TpmPolicy.xml says "Enabled".
    bool read_tpm_policy() override;
    // Writes the policy to the installation folder and, when boot protection
    // is installed, applies it to the users and writes the VXFS copy. File
    // errors are thrown as their Win32 codes.
    void write_tpm_policy(bool enabled) override;
    // Switches each user's TPM protection on (only where the token holds the
    // credential blob) or off.
    void apply_tpm_policy_to_users(bool enabled);

private:
    // The steps of add_user once the user object exists.
    void store_new_user(VXLX_datastore& store, VXLX_datastore_user& user, DWORD user_id,
                        DWORD algorithm_id, VXLX_auth_data& user_key, VXLX_auth_data& disk_key,
                        const WCHAR* domain, const VXLX_sid& sid, const WCHAR* display_name);
    // BootCode.ini and the machine's user list when an installation is
    // pending; each failure, the pending question's included, is traced and
    // swallowed.
    void register_pending_user(VXLX_datastore& store, VXLX_auth_data& disk_key, DWORD user_id,
                               const WCHAR* logon_name) noexcept;
    // The VXFS root, locally or from the service.
    void find_vxfs_root(WCHAR* root);
    // Sends a token control code whose answer (done, status) lies in
    // `answer`; throws as the token callers say.
    void send_token_control(DWORD user_id, VXLX_datastore& store, VXLX_datastore_user& user,
                            DWORD code, void* input, DWORD input_length, DWORD* answer,
                            DWORD* output_length);

public:
    // ---- drives, crypt letters, machine attribute, recovery partition and
    // boot logon user (the service's and the console's builds)
    // Without local access the first four are the service's answers over the
    // pipe, passed on unchanged. Disk manager, driver, datastore and pipe
    // errors pass through unchanged.

    // The lettered, recognised partitions of non-zero start and size, in the
    // driver's order (at most 30 per disk, at most 256 in all), with
    // VXLX_DRIVE_BOOT for an active partition and VXLX_DRIVE_REMOVABLE for
    // one on a USB, IEEE 1394 or PCMCIA bus or of a removable drive.
    void get_drive_list(VXLX_drive_list& list) override;
    // The drive crypt table of the machine record: `room` entries of `table`
    // are cleared, then the first min(26, room) copied. Room 0 touches
    // nothing; a null table with room: ERROR_INVALID_PARAMETER. A record of
    // another version: VXLX_ERROR_RECORD_VERSION.
    void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) override;
    // The machine object's u32 attribute VXDS_ATTR_KEY_BACKUP_VALUE, read
    // with attribute encryption off; missing: the datastore's error.
    DWORD get_machine_attribute() override;
    // The letter of the first partition (all disks, USB, IEEE 1394 and
    // PCMCIA skipped) whose first sector holds "RECOVERY" at offset 3 or 496;
    // 0 when none. `factory_image`, when given, is set to 0 first and then to
    // is_factory_image of the letter found.
    BYTE get_recovery_partition(DWORD* factory_image = nullptr) override;
    // 1 when "<letter>:\Master.log" has [Master] Factory = 1 or the Windows
    // folder holds RKINST\SCRIPT.INI, else 0. Never throws.
    DWORD is_factory_image(WCHAR letter) noexcept;
    // Local access (else VXLX_ERROR_NO_LOCAL_ACCESS, nothing opened): the
    // user id of the boot information record, which is deleted once read so
    // that each pre-boot logon is answered once. None:
    // VXLX_ERROR_NO_BOOT_INFO; another version or signature:
    // VXLX_ERROR_BAD_BOOT_INFO, the record kept; another length: the
    // datastore's VXDS_E_ATTR_SIZE.
    DWORD get_boot_logon_user() override;

    // The key map file of the keyboard the pre-boot side uses. With boot
    // protection (any activation state but none) the VXFS names it: its
    // Boot\Bootcode.ini [Locale] Keyboard, else its Locale\Locale.ini
    // [Settings] DefaultKeyboard; the VXFS root comes from the service
    // without local access. Without boot protection the installation's
    // Locale.ini [LanguageIdMap] entry of the machine's keyboard layout does
    // ("%04x.Keyboard" of the layout id, then of its low byte). The keyboard's
    // [Keyboards] section gives `MapFile`, and "<root>\Locale\<MapFile>" goes
    // to `path`, and `Name` (into `name`, cut at `name_size`, when given).
    // 0 when a file, name or entry is missing or the path does not fit in
    // `path_size` characters (a cut path names another file); `path` and
    // `name` are then empty. Activation state and VXFS root errors pass
    // through.
    DWORD find_keyboard_map(WCHAR* path, DWORD path_size, WCHAR* name, DWORD name_size);
    // 1 when every character of `password` can be typed at pre-boot with the
    // key map find_keyboard_map names (the built-in layout alone when there
    // is none or it is refused), else 0; an empty password gives 1. The
    // password is read in place, never copied or traced. A null password:
    // ERROR_INVALID_PARAMETER. `name` as find_keyboard_map's. Without local
    // access the service answers (pipe command 12: the password travels in a
    // request that is wiped, and `name` stays empty).
    DWORD check_password_keyboard(const WCHAR* password, WCHAR* name, DWORD name_size) override;

    // ---- the console's own operations

    // Local access (else VXLX_ERROR_NO_LOCAL_ACCESS). Only with the system
    // installed and no installation pending: the driver's disk key into
    // `machine_key` (empty: VXLX_ERROR_DISK_KEY_EMPTY) and, when asked for,
    // the machine object's VXDS_ATTR_RECOVERY_KEY image into `recovery_key`
    // as stored (a shorter attribute leaves the rest zero). In any other
    // state both stay as they are and nothing fails.
    void get_recovery_records(VXLX_auth_data& machine_key, VXLX_auth_data* recovery_key) override;
    // Whether the token of type 0x01008004 says it can be used; false when no
    // module serves that type. No token host: 0xE0010046. The modules are
    // unloaded again on every path.
    bool is_tpm_available() override;

private:
    // ---- shared by all three sections

    // Throws VXLX_ERROR_NO_LOCAL_ACCESS without local access.
    void require_local_access() const;
    // The disk manager, made when absent (open_disk_manager).
    vxlx::DiskManagerSeam& disk_manager();
    // What an operation does with the machine object: a status request only
    // reads it, and readers share it (a writer has it alone).
    enum class ObjectAccess { read, write };
    // Opens the disk manager with mounting and `store` at "<root>\DataStore"
    // read-only, reads the disk key into `key` (empty:
    // VXLX_ERROR_DISK_KEY_EMPTY) and opens `machine` with it for `access`.
    void open_machine_object(VXLX_datastore& store, VXLX_machine_object& machine,
                             VXLX_auth_data& key, ObjectAccess access);
    // open_machine_object, then reads `record` (version other than 2:
    // VXLX_ERROR_RECORD_VERSION).
    void open_machine_record(VXLX_datastore& store, VXLX_machine_object& machine,
                             VXLX_auth_data& key, VXLX_machine_record& record,
                             ObjectAccess access);
    // Opens the machine record as above, lets `edit` change it, writes it
    // back and closes the object and the store; returns the record written.
    VXLX_machine_record rewrite_machine_record(
        const std::function<void(VXLX_machine_record&)>& edit);
    // "<VXFS root>\<tail>" into `path` (260 characters); the disk manager
    // must be open with mounting.
    void vxfs_path(const WCHAR* tail, WCHAR* path);
    // Traces "Error [%08x]: %s\n" with the host's text of `code`.
    void trace_error(std::uint32_t code) noexcept;

    bool compute_local_access();
    void get_vxfs_root_unchecked(WCHAR* root);

    // Appends `tail` to `path` (260 characters); false, `path` unchanged,
    // when the whole would not fit.
    static bool append_path(WCHAR* path, const WCHAR* tail) noexcept;
    // "<folder>\<name>" into `path`; false and traced when too long.
    bool join_path(const WCHAR* folder, const WCHAR* name, WCHAR* path) noexcept;
    void mirror_entry(const WCHAR* source, const WCHAR* target, const WCHAR* pattern,
                      const WIN32_FIND_DATAW& found) noexcept;
    void delete_vxfs_extras(const WCHAR* source, const WCHAR* target) noexcept;
    void apply_locale_entry(const WCHAR* file, WORD& id, const char* suffix,
                            const WCHAR* setting) noexcept;
    // Key "%04x.<suffix>" of `id` in [LanguageIdMap] of `file` into `value`
    // (`size` characters), else the same of its low byte, which `id` keeps.
    // False when neither is there.
    static bool read_language_map(const WCHAR* file, DWORD& id, const char* suffix,
                                  WCHAR* value, DWORD size) noexcept;

    VXLX_host& host_;
    VXRDR_host& reader_host_;
    vxlx::ClientManagerSeams& seams_;
    std::unique_ptr<vxlx::DiskManagerSeam> disk_manager_;
    bool local_access_ = false;
};
