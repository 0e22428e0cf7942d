#pragma once
// For tests: what the filter should have put on the disk, computed apart
// from it by the stand-in engine under the same key (each sector on its own,
// with the low 32 bits of its absolute number), and a disk's encrypted runs
// set directly.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "machine/alg_backend.h"
#include "utils.h"

using SectorRuns = std::initializer_list<std::pair<ULONG64, ULONG>>;

class ReferenceCipher {
public:
    // The key is 32 bytes; a key the engine refuses fails the test.
    explicit ReferenceCipher(const UCHAR* key) : engine_(machine::make_test_engine(0x12)) {
        EXPECT_EQ(engine_->set_key(0, 32, key, &handle_), VXALG_OK);
    }

    // `data` from sector `first` on, encrypted (mode 1) or decrypted (mode 0).
    std::vector<UCHAR> crypt(std::vector<UCHAR> data, ULONG64 first, WORD mode = 1) const {
        for (std::size_t i = 0; i < data.size() / VXDRV_SECTOR_SIZE; ++i)
            EXPECT_EQ(engine_->crypt_blocks(mode, handle_, DWORD(first + i), VXDRV_SECTOR_SIZE,
                                            1, &data[i * VXDRV_SECTOR_SIZE]),
                      VXALG_OK);
        return data;
    }

    // `plain` from sector `first` on as the disk holds it with `runs` encrypted.
    std::vector<UCHAR> on_disk(std::vector<UCHAR> plain, ULONG64 first, SectorRuns runs) const {
        for (std::size_t i = 0; i < plain.size() / VXDRV_SECTOR_SIZE; ++i) {
            const ULONG64 sector = first + i;
            for (const auto& [f, c] : runs) {
                if (sector < f || sector >= f + c) continue;
                const std::size_t at = i * VXDRV_SECTOR_SIZE;
                std::vector<UCHAR> one(plain.begin() + at, plain.begin() + at + VXDRV_SECTOR_SIZE);
                one = crypt(std::move(one), sector);
                std::memcpy(&plain[at], one.data(), VXDRV_SECTOR_SIZE);
            }
        }
        return plain;
    }

private:
    std::unique_ptr<machine::AlgEngine> engine_;
    DWORD handle_ = 0;
};

// Replaces the disk's encrypted runs, under its lock.
inline void set_disk_runs(vxdrv_device_extension* disk, SectorRuns runs) {
    VXDRV_disk_state state;
    for (const auto& [first, count] : runs) state.runs[state.count++] = {first, count};
    vxdrv_lock_disk(disk);
    disk->info.state = state;
    vxdrv_unlock_disk(disk);
}
