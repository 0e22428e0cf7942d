#pragma once
// Small helpers the command handlers share: little-endian fields of a
// request buffer at the protocol's fixed offsets, and the reference a
// handler holds on the disk a command names. Internal to the command files.

#include <cstddef>
#include <cstdint>

#include "utils.h"
#include "vaultrix/le_bytes.h"

namespace vxdrv_fields {

inline ULONG u32(const UCHAR* buffer, std::size_t offset) {
    return vxproto::le_load<std::uint32_t>(buffer + offset);
}
inline ULONG64 u64(const UCHAR* buffer, std::size_t offset) {
    return vxproto::le_load<std::uint64_t>(buffer + offset);
}
inline void put_u32(UCHAR* buffer, std::size_t offset, ULONG value) {
    vxproto::le_store<std::uint32_t>(buffer + offset, value);
}
inline void put_u64(UCHAR* buffer, std::size_t offset, ULONG64 value) {
    vxproto::le_store<std::uint64_t>(buffer + offset, value);
}

// Whether `count` entries of `entry_size` bytes from `offset` on lie within
// the request's `input_length` bytes.
inline bool entries_fit(ULONG input_length, std::size_t offset, std::size_t entry_size,
                        ULONG count) {
    return input_length >= offset &&
           ULONG64{count} <= (ULONG64{input_length} - offset) / entry_size;
}

// The fixed-extent view the record codecs take.
template <std::size_t N>
std::span<std::uint8_t, N> bytes_at(UCHAR* buffer, std::size_t offset) {
    return std::span<std::uint8_t, N>(buffer + offset, N);
}

}  // namespace vxdrv_fields

// A reference on the disk a command names, dropped when the scope ends, so
// no path of a handler leaves one behind.
class vxdrv_disk_ref {
public:
    explicit vxdrv_disk_ref(ULONG disk_number) : disk_(vxdrv_ref_disk(disk_number)) {}
    ~vxdrv_disk_ref() {
        if (disk_) vxdrv_unref_disk(disk_);
    }
    vxdrv_disk_ref(const vxdrv_disk_ref&) = delete;
    vxdrv_disk_ref& operator=(const vxdrv_disk_ref&) = delete;

    // None when no filtered disk has the number (the command answers 0xe0020006).
    vxdrv_device_extension* get() const { return disk_; }
    vxdrv_device_extension* operator->() const { return disk_; }

private:
    vxdrv_device_extension* disk_;
};
