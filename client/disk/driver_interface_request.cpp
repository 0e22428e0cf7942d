// The request buffer of the driver interface: allocation that reports the
// library's out-of-memory code, bounds-checked fields and a wipe on release.

#include "disk/driver_interface_request.h"

#include "vaultrix/driver_protocol.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"

#include <memory>
#include <new>

// A length below the header's 76 bytes is raised to 76, so the two header writes in the body stay
// in bounds.
VXLX_driver_request::VXLX_driver_request(DWORD command, std::size_t length)
    : size_(length < VXDRV_layout::header::size ? VXDRV_layout::header::size : length) {
    try {
        // make_unique value-initialises the array, so fields that are never set are sent as zeros.
        data_ = std::make_unique<std::uint8_t[]>(size_);
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    put_u32(VXDRV_layout::header::header_size, VXDRV_layout::header::size);
    put_u32(VXDRV_layout::header::command, command);
}

VXLX_driver_request::~VXLX_driver_request() {
    // Runs while data_ still owns the memory; the array is freed after this body. It also runs
    // when a failed command unwinds the caller.
    vxlx::secure_zero(data_.get(), size_);
}

std::span<std::uint8_t> VXLX_driver_request::field(std::size_t offset, std::size_t size) {
    // Written as a subtraction because offset + size could wrap. In a 100-byte buffer, 4 bytes at
    // 96 pass and 4 at 97 are refused.
    if (offset > size_ || size > size_ - offset) VXLX_throw(VXDRV_STATUS_BAD_LENGTH);
    return bytes().subspan(offset, size);
}

void VXLX_driver_request::put_u8(std::size_t offset, std::uint8_t value) {
    field<1>(offset)[0] = value;
}

void VXLX_driver_request::put_u32(std::size_t offset, std::uint32_t value) {
    vxproto::le_store(field<4>(offset).data(), value);
}

void VXLX_driver_request::put_u64(std::size_t offset, std::uint64_t value) {
    vxproto::le_store(field<8>(offset).data(), value);
}

std::uint8_t VXLX_driver_request::u8(std::size_t offset) {
    return field<1>(offset)[0];
}

std::uint32_t VXLX_driver_request::u32(std::size_t offset) {
    return vxproto::le_load<std::uint32_t>(field<4>(offset).data());
}

std::uint64_t VXLX_driver_request::u64(std::size_t offset) {
    return vxproto::le_load<std::uint64_t>(field<8>(offset).data());
}
