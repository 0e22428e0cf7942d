#pragma once
// One IOCTL_VXDRV_COMMAND buffer being built and read back by the driver
// interface: zeroed, headed with its command, with checked field access. The
// buffer is wiped before it is freed, since some commands carry key bytes.

#include "vaultrix/driver_records.h"
#include "win32/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class VXLX_driver_request {
public:
    // A zeroed buffer of `length` bytes (at least the header) headed with
    // `command`; no memory: VXLX_error 0xE0000001.
    VXLX_driver_request(DWORD command, std::size_t length);
    ~VXLX_driver_request();
    VXLX_driver_request(const VXLX_driver_request&) = delete;
    VXLX_driver_request& operator=(const VXLX_driver_request&) = delete;

    std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }
    DWORD length() const noexcept { return static_cast<DWORD>(size_); }

    // Fields by offset. Offsets come from the layouts, so one outside the
    // buffer is a fault of this code: it throws 0xE0020003 rather than
    // touching memory it does not own.
    std::span<std::uint8_t> field(std::size_t offset, std::size_t size);
    template <std::size_t N>
    std::span<std::uint8_t, N> field(std::size_t offset) {
        return field(offset, N).first<N>();
    }

    void put_u8(std::size_t offset, std::uint8_t value);
    void put_u32(std::size_t offset, std::uint32_t value);
    void put_u64(std::size_t offset, std::uint64_t value);
    std::uint8_t u8(std::size_t offset);
    std::uint32_t u32(std::size_t offset);
    std::uint64_t u64(std::size_t offset);

    // The record's wire form at `offset`.
    template <class Record>
    void put(std::size_t offset, const Record& record) {
        vxproto::encode(record, field<Record::size>(offset));
    }
    template <class Record>
    Record get(std::size_t offset) {
        Record record;
        vxproto::decode(std::span<const std::uint8_t, Record::size>(field<Record::size>(offset)),
                        record);
        return record;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};
