// The disk object's conversion of a sector run: chunks sized from the
// driver's limit, busy chunks retried after a random wait while the sink
// allows it, and the sink told of every chunk.

#include <algorithm>
#include <array>
#include <random>

#include "disk/disk.h"
#include "disk/disk_sectors.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

namespace {

DWORD notify_chunk(VXLX_progress_sink* sink, const VXLX_crypt_chunk& chunk) {
    return sink ? sink->notify(VXLX_MSG_CRYPT_CHUNK, &chunk, sizeof chunk) : 0;
}

DWORD random_wait() {
    static thread_local std::minstd_rand generator{std::random_device{}()};
    return DWORD(generator() % 1000);
}

}  // namespace

DWORD VXLX_disk::crypt_chunk(DWORD encrypt, std::uint64_t first, DWORD chunk) {
    std::array<std::uint8_t, VXDRV_CRYPT_BITMAP_SIZE> bitmap{};
    try {
        return driver_.crypt_sector_run(disk_, encrypt, 0, first, chunk, bitmap);
    } catch (const VXLX_error& e) {
        if (e.code() == VXDRV_STATUS_BUSY) return e.code();
        VXLX_trace_scope scope("VXLX_disk::crypt_sectors");
        for (DWORD i = 0; i < chunk && i / 8 < bitmap.size(); ++i)
            if (bitmap[i / 8] & (1u << (i % 8)))
                scope.print("Sector %I64d failed (0x%08x)", first + i, e.code());
        throw;
    }
}

DWORD VXLX_disk::crypt_sectors(DWORD encrypt, std::uint64_t first, std::uint64_t count,
                               VXLX_progress_sink* sink) {
    VXLX_trace_scope scope("VXLX_disk::crypt_sectors");
    scope.print("Crypt sectors on Disk%d: Start=%I64d, Count=%I64d, Encrypt=%d", int(disk_), first,
                count, int(encrypt));
    if (!has_disk_info()) throw VXLX_error(VXDRV_STATUS_NO_DISK_INFO);
    if (count == 0) return 0;
    VXDRV_disk_info info;
    const DWORD chunk_size = crypt_chunk_size(driver_.get_disk_info(disk_, info), count);
    if (chunk_size == 0) throw VXLX_error(VXDRV_STATUS_SECTOR_LIST);
    // The disk records which key its encrypted runs use.
    if (!has_crypt_state()) set_key_check(get_driver_key_check());
    VXLX_crypt_chunk message{disk_, encrypt, first, count, 0, 0};
    for (std::uint64_t at = first, left = count; left > 0;) {
        const DWORD chunk = DWORD(std::min<std::uint64_t>(chunk_size, left));
        while (crypt_chunk(encrypt, at, chunk) == VXDRV_STATUS_BUSY) {
            sleeper_(random_wait());
            // A chunk of no sectors: the sink may stop a conversion that
            // stays busy (a pause or a stop answers non-zero).
            message.chunk_sectors = 0;
            if (const DWORD answer = notify_chunk(sink, message)) return answer;
        }
        message.run_sectors_done += chunk;
        message.chunk_sectors = chunk;
        if (const DWORD answer = notify_chunk(sink, message)) return answer;
        at += chunk;
        left -= chunk;
    }
    return 0;
}
