#pragma once
// Where a formatter lays its sectors: one whole sector at a time, addressed
// by the writer's own numbering. The disk object writes VXFS image sectors
// through it; tests write into memory or a sparse file.

#include <cstdint>
#include <span>

#include "win32/types.h"

class VXLX_sector_writer {
public:
    // Writes 512 bytes at `sector`; 0 on success, else the failure's status.
    virtual DWORD write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) = 0;

protected:
    ~VXLX_sector_writer() = default;
};
