// The recording fakes of the client manager's seams: each call is logged in
// the shared world, may throw as scripted, and answers from the world's state.

#include "support/client_manager_fakes.h"

#include <algorithm>
#include <cstring>

#include "vaultrix/driver_protocol.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"

namespace {

// Stands in for the disk, pipe, partition and event seams with fakes that all hold a reference to
// one shared world. A typical fake method first enters its name in the world, which logs it and
// throws if a failure is scripted, and only then records arguments, changes state or answers.
// Tests therefore script state and failures beforehand and read the log and the last arguments
// afterwards. The factory methods follow the same path, so creating a fake can be made to fail
// too. The world must outlive the fakes it makes.
void copy_root(const std::u16string& root, WCHAR* out) {
    // The caller's buffer needs room for 260 characters: a root of 300 is cut to 259, with the
    // terminator at index 259.
    const std::size_t n = std::min<std::size_t>(root.size(), 259);
    std::memcpy(out, root.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

// A fake of `Seam` that records into, and answers from, the shared world.
template <class Seam>
class FakeOf : public Seam {
public:
    explicit FakeOf(ClientManagerFakes& world) : w_(world) {}

protected:
    ClientManagerFakes& w_;
};

class FakeDiskManager : public FakeOf<vxlx::DiskManagerSeam> {
public:
    using FakeOf::FakeOf;

    bool is_installed() override {
        w_.enter("disk.is_installed");
        return w_.disk.installed;
    }
    bool is_partially_installed() override {
        w_.enter("disk.is_partially_installed");
        return w_.disk.partially_installed;
    }
    // Neither logged nor open to scripted failures, so this query does not show up in the expected
    // call order.
    bool has_own_transaction() override { return w_.disk.own_transaction; }
    void open(bool) override { w_.enter("disk.open"); }
    void get_vxfs_root(WCHAR* root) override {
        w_.enter("disk.get_vxfs_root");
        copy_root(w_.disk.vxfs_root, root);
    }
    void get_disk_key(VXLX_auth_data& key) override {
        w_.enter("disk.get_disk_key");
        key.set_data(w_.disk.key.data(), static_cast<std::uint32_t>(w_.disk.key.size()));
    }
    void begin_install(DWORD dbid, DWORD mid, DWORD algorithm_id, VXLX_auth_data& key,
                       bool upgrade) override {
        // A scripted failure throws here, before anything is recorded, so a failed begin leaves
        // `last_install` and the flags as they were.
        w_.enter("disk.begin_install");
        const std::uint8_t* bytes = key.get_data();
        // The key bytes are copied, so a test can compare them after the caller's key object is
        // gone.
        w_.last_install = {dbid, mid, algorithm_id, {bytes, bytes + key.get_length()}, upgrade};
        w_.disk.partially_installed = true;
        w_.disk.own_transaction = true;
    }
    void commit_install() override {
        w_.enter("disk.commit_install");
        w_.disk.own_transaction = false;
        w_.disk.partially_installed = false;
        w_.disk.installed = true;
    }
    void abandon_install() override {
        // Leaves `installed` alone: abandoning an upgrade of an installed disk still leaves it
        // installed.
        w_.enter("disk.abandon_install");
        w_.disk.own_transaction = false;
        w_.disk.partially_installed = false;
    }
    bool is_algorithm_available(DWORD) override {
        w_.enter("disk.is_algorithm_available");
        return w_.disk.algorithm_available;
    }
    bool is_emergency_boot_active() override {
        w_.enter("disk.is_emergency_boot_active");
        return w_.disk.emergency_boot;
    }
    void begin_emergency_boot_recovery() override {
        // Sets the same two flags as begin_install, so commit or abandon can follow, but
        // `last_install` keeps its earlier value.
        w_.enter("disk.begin_emergency_boot_recovery");
        w_.disk.partially_installed = true;
        w_.disk.own_transaction = true;
    }
    bool has_crypt_work(const VXLX_crypt_letter* table, DWORD count) override {
        w_.enter("disk.has_crypt_work");
        w_.last_crypt_work_table.assign(table, table + count);
        return w_.disk.crypt_work;
    }
    void remove() override {
        w_.enter("disk.remove");
        w_.disk.installed = false;
    }
    void get_drive_crypt_states(std::span<std::uint8_t, 26> states) override {
        w_.enter("disk.get_drive_crypt_states");
        std::copy(w_.disk.drive_states.begin(), w_.disk.drive_states.end(), states.begin());
    }
    bool is_unsupported_bus_drive(WCHAR letter) override {
        w_.enter("disk.is_unsupported_bus_drive");
        // Folds ASCII letters only, on both sides of the comparison: u'E' (69) becomes 101, which
        // is u'e'.
        const auto lower = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; };
        return std::any_of(w_.disk.unsupported_bus_letters.begin(),
                           w_.disk.unsupported_bus_letters.end(),
                           [&](WCHAR c) { return lower(c) == lower(letter); });
    }
    void close() override { w_.enter("disk.close"); }
    void update_boot_code() override { w_.enter("disk.update_boot_code"); }
    void apply_cryption(const VXLX_crypt_letter* table, DWORD count,
                        VXLX_progress_sink* sink) override {
        w_.enter("disk.apply_cryption");
        w_.last_apply_table.assign(table, table + count);
        for (std::size_t i = 0; i < w_.disk.chunks.size(); ++i) {
            // The hook runs before the chunk is copied, so it may still change the chunk about to
            // be reported.
            if (w_.disk.before_chunk) w_.disk.before_chunk(i);
            // The sink gets a local copy, so whatever it writes there does not alter the script.
            VXLX_crypt_progress chunk = w_.disk.chunks[i];
            const DWORD answer = sink ? sink->notify(VXLX_MSG_CRYPT_PROGRESS, &chunk, sizeof chunk)
                                      : 0;
            // If the second of three chunks gets a non-zero answer, that answer is thrown as the
            // error code and the third chunk's hook never runs.
            if (answer != 0) VXLX_throw(answer);
        }
    }
};

class FakePipeClient : public FakeOf<vxlx::PipeClientSeam> {
public:
    using FakeOf::FakeOf;

    DWORD get_activation_state() override {
        w_.enter("pipe.get_activation_state");
        return w_.pipe.activation_state;
    }
    DWORD add_user(const WCHAR*, const WCHAR*, const WCHAR*, const VXLX_sid&, DWORD,
                   const BYTE* key, DWORD key_length, const BYTE*, DWORD, DWORD) override {
        w_.enter("pipe.add_user");
        // A null key is recorded as empty whatever length came with it, so no range is built from
        // a null pointer.
        w_.last_pipe_data.assign(key, key + (key != nullptr ? key_length : 0));
        return w_.pipe.added_user_id;
    }
    void remove_user(DWORD user_id) override {
        w_.enter("pipe.remove_user");
        w_.last_removed_user = user_id;
    }
    void edit_user(const VXLX_sid&, const WCHAR*, const WCHAR*, const WCHAR*) override {
        w_.enter("pipe.edit_user");
    }
    void get_user_list(VXLX_user_list& list) override {
        w_.enter("pipe.get_user_list");
        for (const auto& user : w_.pipe.users) {
            list.add_user_entry(user.id, user.name.c_str(), nullptr, 0, nullptr, user.token_type);
        }
    }
    void get_vxfs_root(WCHAR* root) override {
        w_.enter("pipe.get_vxfs_root");
        copy_root(w_.pipe.vxfs_root, root);
    }
    void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD, void* data,
                             DWORD length) override {
        w_.enter("pipe.crypt_with_disk_key");
        w_.last_crypt_algorithm = algorithm_id;
        w_.last_crypt_direction = direction;
        auto* bytes = static_cast<std::uint8_t*>(data);
        // Records the bytes as sent, before the loop below overwrites the caller's buffer in
        // place.
        w_.last_pipe_data.assign(bytes, bytes + length);
        // With the default 0x5A, 0x01 becomes 0x5B. A second call with the same value restores the
        // input.
        for (DWORD i = 0; i < length; ++i) bytes[i] ^= w_.pipe.crypt_xor;
    }
    void deactivate_complete() override { w_.enter("pipe.deactivate_complete"); }
    DWORD check_password_keyboard(const WCHAR*) override {
        w_.enter("pipe.check_password_keyboard");
        return w_.pipe.password_typeable;
    }
    void get_drive_list(VXLX_drive_list& list) override {
        w_.enter("pipe.get_drive_list");
        std::memset(&list, 0, sizeof list);
        // Entries beyond 256 are dropped, and `count` tells the number copied, not the number
        // scripted.
        const std::size_t n = std::min<std::size_t>(w_.pipe.drive_list.size(), 256);
        list.count = DWORD(n);
        std::copy_n(w_.pipe.drive_list.begin(), n, list.entries);
    }
    void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) override {
        w_.enter("pipe.get_crypt_letters");
        // With five letters scripted and room for three, three are copied. With fewer than `room`,
        // the rest of the table stays untouched.
        const std::size_t n = std::min<std::size_t>(w_.pipe.crypt_letters.size(), room);
        std::copy_n(w_.pipe.crypt_letters.begin(), n, table);
    }
    DWORD get_machine_attribute() override {
        w_.enter("pipe.get_machine_attribute");
        return w_.pipe.machine_attribute;
    }
    BYTE get_recovery_partition(DWORD* factory_image) override {
        w_.enter("pipe.get_recovery_partition");
        // The out parameter is optional; the letter is returned either way.
        if (factory_image != nullptr) *factory_image = w_.pipe.recovery_factory_image;
        return w_.pipe.recovery_letter;
    }
};

class FakePartitionSource : public FakeOf<vxlx::PartitionSource> {
public:
    using FakeOf::FakeOf;

    std::vector<DWORD> get_disks() override {
        w_.enter("partitions.get_disks");
        std::vector<DWORD> numbers;
        for (const auto& disk : w_.disks) numbers.push_back(disk.number);
        return numbers;
    }
    DWORD get_partitions(DWORD number, std::span<VXDRV_partition_entry> entries) override {
        w_.enter("partitions.get_partitions");
        const auto& partitions = find(number).partitions;
        // Returns the number written, which is less than the scripted total when the caller's span
        // is shorter.
        const std::size_t n = std::min(partitions.size(), entries.size());
        std::copy_n(partitions.begin(), n, entries.begin());
        return DWORD(n);
    }
    void read_sector(DWORD number, std::uint64_t sector,
                     std::span<std::uint8_t, 512> bytes) override {
        w_.enter("partitions.read_sector");
        // Noted before the disk is looked up, so a read from an unknown disk is recorded even
        // though it then throws.
        w_.sectors_read.emplace_back(number, sector);
        const auto& sectors = find(number).sectors;
        const auto found = sectors.find(sector);
        if (found == sectors.end()) {
            std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        } else {
            std::copy(found->second.begin(), found->second.end(), bytes.begin());
        }
    }

private:
    // The first disk with the number wins, so a duplicate later in `disks` is never seen.
    const ClientManagerFakes::ScriptedDisk& find(DWORD number) const {
        for (const auto& disk : w_.disks) {
            if (disk.number == number) return disk;
        }
        // No return follows, so this relies on VXLX_throw not coming back.
        VXLX_throw(VXDRV_STATUS_UNKNOWN_DISK);
    }
};

class FakeCryptEvents : public FakeOf<vxlx::CryptEventsSeam> {
public:
    using FakeOf::FakeOf;

    void pause_crypt_worker() override { w_.enter("events.pause_crypt_worker"); }
    // Cannot throw by contract: a scripted failure is only logged.
    void resume_crypt_worker() noexcept override {
        // log() does not look at the failure tables, so a fail_once set for this name stays
        // pending.
        w_.log("events.resume_crypt_worker");
    }
    void pulse_slot_state() override { w_.enter("events.pulse_slot_state"); }
};

}  // namespace

void ClientManagerFakes::fail(const std::string& call, std::uint32_t code) {
    const std::lock_guard lock(mutex_);
    if (code == 0) {
        // Clears the lasting failure only; one set by fail_once remains until it is used.
        failures_.erase(call);
    } else {
        failures_[call] = code;
    }
}

void ClientManagerFakes::fail_once(const std::string& call, std::uint32_t code) {
    const std::lock_guard lock(mutex_);
    // A second call before the failure is used replaces its code. A code of 0 lets one call
    // through: after fail("disk.open", 5) and fail_once("disk.open", 0), the next open passes and
    // the one after throws 5.
    failures_once_[call] = code;
}

std::size_t ClientManagerFakes::count(const std::string& call) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::string> ClientManagerFakes::seam_calls() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls) {
        // rfind with position 0 tests only the start of the name, so it works as a prefix check.
        if (call.rfind("make.", 0) != 0) out.push_back(call);
    }
    return out;
}

void ClientManagerFakes::log(const std::string& call) {
    const std::lock_guard lock(mutex_);
    calls.push_back(call);
}

void ClientManagerFakes::enter(const std::string& call) {
    std::uint32_t code = 0;
    {
        const std::lock_guard lock(mutex_);
        // Appends directly instead of through log(), which would lock the same non-recursive mutex
        // again.
        calls.push_back(call);
        // The one-time failure goes first and is erased as it is taken, so a lasting failure for
        // the same name applies from the next call on.
        if (auto once = failures_once_.find(call); once != failures_once_.end()) {
            code = once->second;
            failures_once_.erase(once);
        } else if (auto always = failures_.find(call); always != failures_.end()) {
            code = always->second;
        }
    }
    // Thrown outside the block, with the mutex already released.
    if (code != 0) VXLX_throw(code);
}

std::unique_ptr<vxlx::DiskManagerSeam> ClientManagerFakes::make_disk_manager(VXLX_host&) {
    // A failure scripted for a factory name throws before any object exists, so the caller
    // receives none.
    enter("make.disk_manager");
    return std::make_unique<FakeDiskManager>(*this);
}

std::unique_ptr<vxlx::PipeClientSeam> ClientManagerFakes::make_pipe_client() {
    enter("make.pipe_client");
    return std::make_unique<FakePipeClient>(*this);
}

std::unique_ptr<vxlx::CryptEventsSeam> ClientManagerFakes::make_crypt_events(VXLX_host&) {
    enter("make.crypt_events");
    return std::make_unique<FakeCryptEvents>(*this);
}

std::unique_ptr<vxlx::PartitionSource> ClientManagerFakes::make_partition_source(VXLX_host&) {
    enter("make.partition_source");
    return std::make_unique<FakePartitionSource>(*this);
}
