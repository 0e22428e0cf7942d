#pragma once
// What a simulated disk needs from the bytes behind it, and nothing more.
// Callers pass whole, in-range 512-byte sectors; the disk device checks
// before calling. A store outlives the Kernel that uses it, so the next boot
// sees its sectors. Implementations are thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "nt/status.h"

namespace machine {

inline constexpr std::size_t store_sector_bytes = 512;

class SectorStore {
public:
    virtual ~SectorStore() = default;
    virtual std::uint64_t sector_count() const = 0;
    // `out` / `in` hold whole sectors starting at `first`.
    virtual NTSTATUS read(std::uint64_t first, std::span<std::byte> out) = 0;
    virtual NTSTATUS write(std::uint64_t first, std::span<const std::byte> in) = 0;
    virtual NTSTATUS flush() = 0;
    // Whether the medium refused a write for room and has shown room only
    // since: a later write that took new room, or the file system's word
    // that it has room for the refused write. A write into room the store
    // already holds shows nothing, since a full file system takes it.
    // Stores that cannot run out answer false.
    virtual bool out_of_room() { return false; }
    // The machine's owner says the medium has room (DISK_FULL off): a
    // refusal seen so far is forgotten, whatever showed room or did not; a
    // write that finds none after it is refused again.
    virtual void forget_refusal() {}
};

// Passes every call to a borrowed store; fault injectors override the calls
// they change.
class ForwardingStore : public SectorStore {
public:
    explicit ForwardingStore(SectorStore& target) : target_(target) {}
    std::uint64_t sector_count() const override { return target_.sector_count(); }
    NTSTATUS read(std::uint64_t first, std::span<std::byte> out) override {
        return target_.read(first, out);
    }
    NTSTATUS write(std::uint64_t first, std::span<const std::byte> in) override {
        return target_.write(first, in);
    }
    NTSTATUS flush() override { return target_.flush(); }
    bool out_of_room() override { return target_.out_of_room(); }
    void forget_refusal() override { target_.forget_refusal(); }

protected:
    SectorStore& target_;

};

// A sparse image file of 512-byte sectors; its size gives the sector count
// (a partial last sector is not used). A write its file system refuses for
// room (ENOSPC, EDQUOT) is STATUS_DISK_FULL; the image is out of room until
// a write makes its file take more blocks, or statvfs shows room for the
// refused write (a quota's room is not shown there: after EDQUOT only a
// write that took room ends it), or forget_refusal(). The file is made the owner's alone
// (group and other bits taken off, where this process may). Fails with the
// mapped status when the file cannot be opened read-write,
// STATUS_INVALID_PARAMETER when it is shorter than one sector.
NTSTATUS open_image_store(const std::filesystem::path& image, std::unique_ptr<SectorStore>& out);

// Creates (or truncates) a sparse image file of `sectors` sectors and opens it.
NTSTATUS create_image_store(const std::filesystem::path& image, std::uint64_t sectors,
                            std::unique_ptr<SectorStore>& out);

// An in-memory sparse store: only written sectors take memory, so a disk may
// have far more than 2^32 sectors. Unwritten sectors read as zero.
std::unique_ptr<SectorStore> make_memory_store(std::uint64_t sectors);

}  // namespace machine
