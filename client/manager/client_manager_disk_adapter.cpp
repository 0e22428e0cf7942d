// The client manager's disk manager seam over the real VXLX_disk_manager and
// its partition source over VXLX_driver_interface and VXLX_disk, which talk
// to the driver through the platform's device route.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "disk/disk.h"
#include "disk/disk_manager.h"
#include "disk/driver_interface.h"
#include "manager/client_manager_seams.h"
#include "vxlx/error.h"
#include "vxlx/host.h"
#include "win32/errors.h"

namespace vxlx {

namespace {

// Puts the client manager's two disk seams on top of the real disk code. One class forwards its
// calls to a disk manager it owns; the other lists disks and partitions and reads sectors through
// one driver interface that it keeps for its whole life. Code beyond plain forwarding is there to
// turn a pointer and count into a span, or to keep lengths and counts within the caller's buffers.
// Callers get either class from the two factory functions at the end, since the classes themselves
// are local to this file.
class RealDiskManager : public DiskManagerSeam {
public:
    explicit RealDiskManager(VXLX_host& host) : disks_(host) {}

    bool is_installed() override { return disks_.is_installed(); }
    bool is_partially_installed() override { return disks_.is_partially_installed(); }
    bool has_own_transaction() override { return disks_.has_own_transaction(); }
    void open(bool no_mount) override { disks_.open(no_mount); }
    // The pointer carries no size, so the caller must bring room for VXLX_PATH_CHARS characters.
    void get_vxfs_root(WCHAR* root) override {
        const std::u16string text = disks_.get_vxfs_root();
        // A cut root would name another folder.
        if (text.size() >= VXLX_PATH_CHARS) VXLX_throw(ERROR_FILENAME_EXCED_RANGE);
        // The extra character is the terminator. The longest root let through has VXLX_PATH_CHARS
        // - 1 characters and fills the buffer exactly.
        std::memcpy(root, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    }
    void get_disk_key(VXLX_auth_data& key) override { disks_.get_disk_key(key); }
    void begin_install(DWORD dbid, DWORD mid, DWORD algorithm_id, VXLX_auth_data& key,
                       bool upgrade) override {
        disks_.begin_install(dbid, mid, algorithm_id, key, upgrade);
    }
    void commit_install() override { disks_.commit_install(); }
    void abandon_install() override { disks_.abandon_install(); }
    bool is_algorithm_available(DWORD algorithm_id) override {
        return disks_.is_algorithm_available(algorithm_id);
    }
    bool is_emergency_boot_active() override { return disks_.is_emergency_boot_active(); }
    void begin_emergency_boot_recovery() override { disks_.begin_emergency_boot_recovery(); }
    // The span takes the count on trust, so the table must really hold that many entries.
    bool has_crypt_work(const VXLX_crypt_letter* table, DWORD count) override {
        return disks_.has_crypt_work(std::span<const VXLX_crypt_letter>(table, count));
    }
    void remove() override { disks_.remove(); }
    void get_drive_crypt_states(std::span<std::uint8_t, 26> states) override {
        disks_.get_drive_crypt_states(states);
    }
    bool is_unsupported_bus_drive(WCHAR letter) override {
        return disks_.is_unsupported_bus_drive(letter);
    }
    void apply_cryption(const VXLX_crypt_letter* table, DWORD count,
                        VXLX_progress_sink* sink) override {
        disks_.apply_cryption(std::span<const VXLX_crypt_letter>(table, count), sink);
    }
    void close() override { disks_.close(); }
    void update_boot_code() override { disks_.update_boot_code(); }

private:
    VXLX_disk_manager disks_;
};

class RealPartitionSource : public PartitionSource {
public:
    // Members are set up in declaration order, so a host without a token host throws before the
    // driver interface is constructed.
    explicit RealPartitionSource(VXLX_host& host) : host_(token_host(host)) {}

    std::vector<DWORD> get_disks() override {
        std::array<DWORD, 128> numbers{};
        // The driver's answer is cut to the array, or the copy below would run past its end: an
        // answer of 130 yields 128 numbers.
        const DWORD count = std::min<DWORD>(driver_.get_disks(numbers), numbers.size());
        return {numbers.begin(), numbers.begin() + count};
    }
    // Each disk works on the source's one open driver interface, not on a
    // device open and version check of its own.
    DWORD get_partitions(DWORD disk, std::span<VXDRV_partition_entry> entries) override {
        VXLX_disk object(host_, disk, driver_);
        // The answer never exceeds the caller's span, so with room for 30 entries a driver answer
        // of 35 comes back as 30.
        return std::min<DWORD>(object.get_partitions(entries), DWORD(entries.size()));
    }
    void read_sector(DWORD disk, std::uint64_t sector,
                     std::span<std::uint8_t, 512> bytes) override {
        // The sector number counts from the start of the disk, not of a partition; the recovery
        // search passes a partition's first sector.
        VXLX_disk object(host_, disk, driver_);
        object.read_sectors(sector, 1, bytes.data());
    }

private:
    // Static because it runs in the initialiser list, before the object exists. It turns a null
    // pointer into an exception so that the member can be a reference.
    static VXTOK_host& token_host(VXLX_host& host) {
        VXTOK_host* token = host.get_token_host();
        if (token == nullptr) VXLX_throw(ERROR_INVALID_PARAMETER);
        return *token;
    }

    VXTOK_host& host_;
    VXLX_driver_interface driver_;
};

}  // namespace

std::unique_ptr<DiskManagerSeam> make_real_disk_manager(VXLX_host& host) {
    return std::make_unique<RealDiskManager>(host);
}

std::unique_ptr<PartitionSource> make_real_partition_source(VXLX_host& host) {
    return std::make_unique<RealPartitionSource>(host);
}

}  // namespace vxlx
