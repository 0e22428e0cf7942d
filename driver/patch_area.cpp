// The hook patch area's template and the driver image that carries it.

#include "patch_area.h"

#include <array>

#include "vaultrix.h"

// Builds the area's initial contents at compile time and ties them to the writable array.
// make_template lays down leading bytes, fill, marker blocks and tail fill in that order;
// vxdrv_driver_image hands the loader a region that pairs the live array with the template, so the
// two must have the same size.
UCHAR vxdrv_patch_area[VXHO_PATCH_AREA_SIZE];

namespace {

constexpr std::array<std::byte, VXHO_PATCH_AREA_SIZE> make_template() {
    std::array<std::byte, VXHO_PATCH_AREA_SIZE> area{};
    for (std::size_t i = 0; i < VXHO_LEADING_BYTES.size(); ++i)
        area[i] = std::byte{VXHO_LEADING_BYTES[i]};
    for (std::size_t i = VXHO_FILL_START; i < VXHO_FIRST_BLOCK; ++i)
        area[i] = std::byte{VXHO_FILL_BYTE};
    for (std::size_t b = 0; b < VXHO_BLOCK_COUNT; ++b) {
        std::size_t at = VXHO_FIRST_BLOCK + b * VXHO_BLOCK_SIZE;
        for (std::size_t j = 0; j < VXHO_MARKER_SIZE; ++j)
            area[at + j] = std::byte{VXHO_MARKERS[b][j]};
        // The payload word is stored low byte first, so 0x1234 becomes 34 12.
        for (std::size_t j = VXHO_MARKER_SIZE; j < VXHO_BLOCK_SIZE; j += 2) {
            area[at + j] = std::byte{VXHO_PAYLOAD_WORD & 0xFF};
            area[at + j + 1] = std::byte{VXHO_PAYLOAD_WORD >> 8};
        }
    }
    // With blocks of 512 bytes from 368, nine of them end at 4976.
    std::size_t tail = VXHO_FIRST_BLOCK + VXHO_BLOCK_COUNT * VXHO_BLOCK_SIZE;
    for (std::size_t i = tail; i < tail + VXHO_TAIL_FILL; ++i) area[i] = std::byte{VXHO_FILL_BYTE};
    return area;  // the last byte stays 0
}

constexpr std::array<std::byte, VXHO_PATCH_AREA_SIZE> area_template = make_template();

const nt::ImageRegion image_regions[] = {
    {VXDRV_PATCH_AREA_REGION,
     std::span<std::byte>(reinterpret_cast<std::byte*>(vxdrv_patch_area), VXHO_PATCH_AREA_SIZE),
     area_template}};

}  // namespace

std::span<const std::byte, VXHO_PATCH_AREA_SIZE> vxdrv_patch_area_template() {
    return area_template;
}

nt::DriverImage vxdrv_driver_image() {
    return nt::DriverImage{u"Vaultrix", DriverEntry, image_regions};
}
