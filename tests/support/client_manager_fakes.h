#pragma once
// Recording fakes of the client manager's seams (manager/client_manager_seams.h):
// one ClientManagerFakes is the factory and the shared world its disk
// managers, pipe clients and crypt events act on, so a test scripts the
// machine once and reads one call log afterwards, whichever object made the
// call. Not thread-safe: the manager under test runs on the test's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manager/client_manager_seams.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/pipe_records.h"
#include "vxlx/progress_sink.h"

class ClientManagerFakes : public vxlx::ClientManagerSeams {
public:
    // The machine the disk managers see. begin_install sets `partially_installed`,
    // commit_install turns it into `installed`, abandon_install clears it,
    // begin_emergency_boot_recovery sets it too, remove clears `installed`.
    // `own_transaction`: a disk manager's begin sets it, its commit or
    // abandon clears it.
    struct Disk {
        bool installed = false;
        bool partially_installed = false;
        bool own_transaction = false;
        bool algorithm_available = true;
        bool emergency_boot = false;
        bool crypt_work = false;
        std::u16string vxfs_root;         // get_vxfs_root's answer
        std::vector<std::uint8_t> key;    // get_disk_key's bytes
        std::array<std::uint8_t, 26> drive_states{};  // get_drive_crypt_states
        std::u16string unsupported_bus_letters;       // either case
        // apply_cryption hands the sink one progress record per entry and
        // ends with the sink's first non-zero answer; `before_chunk` (when
        // set) runs before each, with the chunk's index.
        std::vector<VXLX_crypt_progress> chunks;
        std::function<void(std::size_t)> before_chunk;
    };
    // Arguments of the last begin_install.
    struct InstallArgs {
        DWORD dbid = 0, mid = 0, algorithm_id = 0;
        std::vector<std::uint8_t> key;
        bool upgrade = false;
    };
    // What the pipe answers.
    struct Pipe {
        DWORD activation_state = 0;
        DWORD added_user_id = 1;
        std::u16string vxfs_root;
        // XORed into every byte of crypt_with_disk_key's data, so a test can
        // see that the answer replaced it.
        std::uint8_t crypt_xor = 0x5A;
        DWORD password_typeable = 1;  // check_password_keyboard's answer
        // get_user_list adds these (id, logon name, token type; no SID).
        struct User { DWORD id; std::u16string name; DWORD token_type; };
        std::vector<User> users;
        // get_drive_list's count and entries (the rest of the record zero).
        std::vector<VXLX_drive_list_entry> drive_list;
        // get_crypt_letters copies the first min(size, room) of these.
        std::vector<VXLX_crypt_letter> crypt_letters;
        DWORD machine_attribute = 0;
        BYTE recovery_letter = 0;
        DWORD recovery_factory_image = 0;
    };
    // One disk as the partition source reports it; disks come in the order
    // of `disks`. A sector not scripted reads as zeros.
    struct ScriptedDisk {
        DWORD number = 0;
        std::vector<VXDRV_partition_entry> partitions;
        std::map<std::uint64_t, std::array<std::uint8_t, 512>> sectors;
    };

    Disk disk;
    Pipe pipe;
    std::vector<ScriptedDisk> disks;
    // The sectors read through the partition source, as (disk, sector).
    std::vector<std::pair<DWORD, std::uint64_t>> sectors_read;
    InstallArgs last_install;
    std::vector<VXLX_crypt_letter> last_crypt_work_table;
    std::vector<VXLX_crypt_letter> last_apply_table;  // of the last apply_cryption
    // Arguments of the last pipe request that carries data, as the fake
    // understood them (e.g. the bytes sent to crypt_with_disk_key).
    std::vector<std::uint8_t> last_pipe_data;
    DWORD last_removed_user = 0;
    // Algorithm and direction of the last pipe crypt_with_disk_key.
    DWORD last_crypt_algorithm = 0, last_crypt_direction = 0;

    // Every call in order, "disk.<method>", "pipe.<method>", "events.<method>",
    // (the fakes are called from the service's threads at once: the log and the
    // scripted failures change under `mutex_`; read `calls` once they are done)
    // "partitions.<method>"; the factory's own as "make.disk_manager",
    // "make.pipe_client", "make.crypt_events", "make.partition_source".
    std::vector<std::string> calls;

    // From now on, `call` (a name as logged) throws `code` each time, after
    // being logged. A code of 0 removes the failure.
    void fail(const std::string& call, std::uint32_t code);
    // `call` throws `code` once, on its next call only.
    void fail_once(const std::string& call, std::uint32_t code);

    // How often `call` was logged; whether it was at all.
    std::size_t count(const std::string& call) const;
    bool called(const std::string& call) const { return count(call) != 0; }
    // The log without the factory's own entries.
    std::vector<std::string> seam_calls() const;

    // --- the factory ---
    std::unique_ptr<vxlx::DiskManagerSeam> make_disk_manager(VXLX_host& host) override;
    std::unique_ptr<vxlx::PipeClientSeam> make_pipe_client() override;
    std::unique_ptr<vxlx::CryptEventsSeam> make_crypt_events(VXLX_host& host) override;
    std::unique_ptr<vxlx::PartitionSource> make_partition_source(VXLX_host& host) override;

    // Logs `call`, then throws when a failure is scripted for it. For the
    // fakes' own use and for additions of later tests.
    void enter(const std::string& call);
    // Logs `call` only (for methods that cannot throw).
    void log(const std::string& call);

private:
    // A fresh mutex for every copy, so tables can still reset the fakes by
    // assigning `{}`.
    struct Mutex : std::mutex {
        Mutex() = default;
        Mutex(const Mutex&) : std::mutex() {}
        Mutex& operator=(const Mutex&) { return *this; }
    };
    mutable Mutex mutex_;
    std::map<std::string, std::uint32_t> failures_;
    std::map<std::string, std::uint32_t> failures_once_;
};
