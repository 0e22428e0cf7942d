#pragma once
// The progress sink a long conversion reports to after every chunk, and the
// two messages that travel through it: the raw chunk record of the disk
// object and the progress record of the estimator. A sink's answer other
// than 0 is an error code that stops the sender.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "win32/types.h"

inline constexpr DWORD VXLX_MSG_CRYPT_CHUNK = 0x20003;
inline constexpr DWORD VXLX_MSG_CRYPT_PROGRESS = 0x30001;

class VXLX_progress_sink {
public:
    // `data` is `size` bytes of the message's record, borrowed for the call.
    // A sink must accept any message and any size: what it does not know it
    // answers 0.
    virtual DWORD notify(DWORD message, const void* data, DWORD size) = 0;

protected:
    ~VXLX_progress_sink() = default;
};

static_assert(std::endian::native == std::endian::little, "records are little-endian");

#pragma pack(push, 1)
// VXLX_MSG_CRYPT_CHUNK.
struct VXLX_crypt_chunk {
    DWORD disk;
    DWORD encrypt;             // 1 encrypting, 0 decrypting
    std::uint64_t run_first_sector;
    std::uint64_t run_sector_count;
    std::uint64_t run_sectors_done;  // this chunk included
    DWORD chunk_sectors;
};

// VXLX_MSG_CRYPT_PROGRESS.
struct VXLX_crypt_progress {
    DWORD disk;
    BYTE drive_letter;
    DWORD encrypt;
    DWORD percent;
    DWORD seconds_left;
};
#pragma pack(pop)

static_assert(sizeof(VXLX_crypt_chunk) == 36);
static_assert(offsetof(VXLX_crypt_chunk, encrypt) == 4);
static_assert(offsetof(VXLX_crypt_chunk, run_first_sector) == 8);
static_assert(offsetof(VXLX_crypt_chunk, run_sector_count) == 16);
static_assert(offsetof(VXLX_crypt_chunk, run_sectors_done) == 24);
static_assert(offsetof(VXLX_crypt_chunk, chunk_sectors) == 32);

static_assert(sizeof(VXLX_crypt_progress) == 17);
static_assert(offsetof(VXLX_crypt_progress, drive_letter) == 4);
static_assert(offsetof(VXLX_crypt_progress, encrypt) == 5);
static_assert(offsetof(VXLX_crypt_progress, percent) == 9);
static_assert(offsetof(VXLX_crypt_progress, seconds_left) == 13);
