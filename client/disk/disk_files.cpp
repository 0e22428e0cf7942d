// The disk object's view of files: the file system of a drive, and the disk
// sectors a file occupies, from the file system's retrieval pointers.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "datastore/file_handle.h"
#include "disk/disk.h"
#include "util/trace_scope.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/handles.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/volumes.h"

namespace {

// Translates a path into facts about the disk beneath it: the name of its file system, or the disk
// sectors its contents occupy. For the sectors, the drive letter first selects a partition of this
// disk, whose first sector becomes the base. The file is then opened and the file system asked for
// its extents, one reply at a time, with each reply's last cluster as the start of the next
// request. add_extents turns clusters into sectors and keeps one running count across the replies.
// A failure is traced or simply answered with 0 or false, not thrown by the code here.
constexpr DWORD kMaxPartitions = 30;
constexpr ULONG FSCTL_GET_RETRIEVAL_POINTERS = 0x90073;
constexpr LONG kStatusPending = 0x103;
// A warning rather than a failure: the reply is filled with valid extents, but the file has more
// of them.
constexpr LONG kStatusBufferOverflow = LONG(0x80000005);
constexpr std::size_t kHeader = 16;  // extent count (padded), starting cluster
constexpr std::size_t kExtent = 16;  // next cluster, logical cluster
// Room for 4096 extents a reply, 65552 bytes; a more fragmented file takes further requests.
constexpr std::size_t kReplyBytes = kHeader + 4096 * kExtent;

// Handed to the native call as its status block, so the layout matters: the padding keeps
// information at offset 8.
struct IoStatus {
    LONG status;
    LONG padding;
    ULONG_PTR information;
};
using FsControl = LONG (*)(HANDLE, HANDLE, void*, void*, IoStatus*, ULONG, void*, ULONG, void*,
                           ULONG);

// Copies instead of casting, so the byte buffer needs no particular alignment.
std::int64_t load64(const std::uint8_t* at) {
    std::int64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Gives "F:\" for "F:\dir\file". Relative and UNC paths have no colon in second place and give an
// empty string, which callers take as "no drive".
std::u16string drive_root(const std::u16string& path) {
    if (path.size() < 2 || path[1] != u':') return {};
    return std::u16string{path[0], u':', u'\\'};
}

// Adds the sectors of one reply's extents; returns the next starting
// cluster. Extents past what the reply holds are ignored.
std::int64_t add_extents(const std::vector<std::uint8_t>& reply, std::size_t returned,
                         std::uint64_t partition_first, DWORD cluster_sectors,
                         std::span<std::uint64_t> list, std::uint64_t& count) {
    DWORD extents = 0;
    std::memcpy(&extents, reply.data(), sizeof extents);
    // The reply's own count is not relied on: 48 returned bytes hold at most two extents. The
    // caller must pass at least kHeader bytes, or this unsigned subtraction wraps.
    extents = DWORD(std::min<std::size_t>(extents, (returned - kHeader) / kExtent));
    std::int64_t vcn = load64(reply.data() + 8);
    for (DWORD i = 0; i < extents; ++i) {
        const std::uint8_t* e = reply.data() + kHeader + i * kExtent;
        const std::int64_t next = load64(e), lcn = load64(e + 8);
        // A logical cluster of -1 marks a hole with nothing on the disk. It adds no sectors, but
        // vcn still moves past it below.
        if (lcn != -1 && next > vcn && lcn >= 0) {
            // With the partition at 2048, 8 sectors a cluster and clusters 0 to 2 at logical
            // cluster 10, this gives 16 sectors from 2128.
            const std::uint64_t first = partition_first + std::uint64_t(lcn) * cluster_sectors;
            const std::uint64_t n = std::uint64_t(next - vcn) * cluster_sectors;
            // An empty list means count only; otherwise counting stops when the list is full.
            for (std::uint64_t s = 0; s < n && (list.empty() || count < list.size()); ++s) {
                if (!list.empty()) list[count] = first + s;
                ++count;
            }
        }
        vcn = next;
    }
    return vcn;
}

}  // namespace

bool VXLX_disk::is_ntfs(const std::u16string& path) {
    VXLX_trace_scope scope("VXLX_disk::is_ntfs");
    const std::u16string root = drive_root(path);
    if (root.empty()) return false;
    std::array<WCHAR, 64> name{};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name.data(),
                               name.size()))
        return false;
    scope.print("File system=%S", name.data());
    return win32::equals_ignore_case(std::u16string_view(name.data()), u"NTFS");
}

// Returns the number of sectors, or with a list the number stored, which a short list limits to
// its size. Zero stands for every failure as well as for a file without sectors, and the list may
// already have been written to by then.
DWORD VXLX_disk::map_file_sectors(const std::u16string& path, std::span<std::uint64_t> list) {
    VXLX_trace_scope scope("VXLX_disk::map_file_sectors");
    scope.print("Mapping file sectors for %S", path.c_str());
    const HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    const auto control = ntdll ? reinterpret_cast<FsControl>(GetProcAddress(ntdll, "NtFsControlFile"))
                               : nullptr;
    if (!control) {
        scope.print("Unable to find NtFsControlFile");
        return 0;
    }
    const std::u16string root = drive_root(path);
    std::array<VXDRV_partition_entry, kMaxPartitions> entries;
    const DWORD n = root.empty() ? 0 : get_partitions(entries);
    std::uint64_t partition_first = 0;
    bool found = false;
    for (DWORD i = 0; i < n; ++i)
        if (entries[i].count > 0 && entries[i].drive_letter != 0 &&
            (entries[i].drive_letter & ~0x20) == (root[0] & ~0x20)) {
            partition_first = entries[i].first;
            found = true;
        }
    if (!found) {
        scope.print("Unable to find partition for drive %C:", root.empty() ? u'?' : root[0]);
        return 0;
    }
    // Attribute access is enough for the extent query, and backup semantics lets a directory be
    // opened too.
    datastore::FileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // Read before the trace call, which could change the thread's last error.
        const DWORD error = GetLastError();
        scope.print("Unable to open file (0x%08x, %d)", error, int(error));
        return 0;
    }
    DWORD cluster_sectors = 0, sector_bytes = 0, free = 0, total = 0;
    if (!GetDiskFreeSpaceW(root.c_str(), &cluster_sectors, &sector_bytes, &free, &total) ||
        cluster_sectors == 0)
        return 0;
    std::vector<std::uint8_t> reply(kReplyBytes);
    std::uint64_t count = 0;
    std::int64_t vcn = 0;
    LONG status;
    do {
        IoStatus io{};
        // Cleared so that nothing from the previous reply can be read as part of this one.
        std::fill(reply.begin(), reply.end(), 0);
        status = control(file.get(), nullptr, nullptr, nullptr, &io, FSCTL_GET_RETRIEVAL_POINTERS,
                         &vcn, sizeof vcn, reply.data(), ULONG(reply.size()));
        if (status == kStatusPending) {
            // No event was passed, so the file handle itself is waited on; the final status then
            // stands in io.
            WaitForSingleObject(file.get(), INFINITE);
            status = io.status;
        }
        if (status != 0 && status != kStatusBufferOverflow) break;
        // Keeps the subtraction in add_extents from wrapping.
        if (io.information < kHeader) break;
        const std::int64_t next = add_extents(reply, std::min<std::size_t>(io.information, reply.size()),
                                              partition_first, cluster_sectors, list, count);
        // The status stays at overflow here, so the result is 0 and not a partial count.
        if (status == kStatusBufferOverflow && next <= vcn) break;  // no progress: stop
        vcn = next;
    } while (status == kStatusBufferOverflow);
    // Extents arrive in file order, which need not be disk order. count cannot exceed the list's
    // size, so the end of the range is valid.
    if (!list.empty() && status == 0) std::sort(list.begin(), list.begin() + count);
    scope.print("Map file sectors result = 0x%08x", DWORD(status));
    return status == 0 ? DWORD(count) : 0;
}
