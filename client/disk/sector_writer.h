#pragma once
// Where a formatter lays its sectors, addressed by the writer's own
// numbering. The disk object writes VXFS image sectors through it; the
// console writes a volume device; tests write into memory or a sparse file.

#include <cstdint>
#include <span>

#include "win32/types.h"

class VXLX_sector_writer {
public:
    // Writes 512 bytes at `sector`; 0 on success, else the failure's status.
    virtual DWORD write_sector(std::uint64_t sector, std::span<const std::uint8_t, 512> data) = 0;

    // Writes `data` (whole sectors) from `first` on; 0 on success, else the
    // first failure's status (the sectors before it may stay written). Writers
    // that can move several sectors in one transfer override it.
    virtual DWORD write_sectors(std::uint64_t first, std::span<const std::uint8_t> data) {
        for (std::size_t at = 0; at + 512 <= data.size(); at += 512)
            if (const DWORD status =
                    write_sector(first + at / 512, data.subspan(at).first<512>()))
                return status;
        return 0;
    }

protected:
    ~VXLX_sector_writer() = default;
};
