// Placing BOOTCODE.BIN as a chained record over its host file's sectors and
// keeping Vaultrix.rsv and sector 0 in step: a placement either completes or
// leaves the old host file and boot record as they were.

#include "disk/boot_image.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "disk/boot_image_files.h"
#include "disk/boot_record.h"
#include "util/trace_scope.h"
#include "vaultrix/chain_records.h"
#include "vaultrix/le_bytes.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/system.h"

namespace {

constexpr VXLX_placement_errors kErrors{VXLX_ERROR_BOOT_PIECE_READ, VXLX_ERROR_BOOT_PIECE_WRITE,
                                        VXLX_ERROR_BOOT_PIECE_SEEK, VXLX_ERROR_BOOT_NOT_LOCATED};
// Byte offset within sector 0 of the 64-bit little-endian field that holds the chain's first
// sector.
constexpr std::size_t kChainField = offsetof(VXLX_boot_record, boot_image_chain);

// Division plus one never comes out short, but a size that is an exact multiple gets one piece
// more than its data fills: twice VXLX_BOOT_PIECE_DATA gives 3. chain_length rounds the same way.
DWORD piece_count(std::size_t size) { return DWORD(size / VXLX_BOOT_PIECE_DATA + 1); }
DWORD chain_length(std::size_t size) { return DWORD(size / VXLX_CHAIN_DATA_SIZE + 1); }

void check(DWORD status) {
    if (status != 0) VXLX_throw(status);
}

// CREATE_ALWAYS empties the temporary file that already exists at the path, and share mode 0 keeps
// others out while the handle is open. Unbuffered access requires offsets and lengths in whole
// sectors, so data has to be written in full pieces.
VXLX_boot_file open_host_file(const std::u16string& path) {
    VXLX_boot_file file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr));
    if (!file.valid()) VXLX_throw(VXLX_ERROR_BOOT_HOST_FILE);
    return file;
}

// Returns 0 when the version cannot be read, and mapping_method_for then has to choose with that.
// The call fails unless the structure's size is set first.
DWORD os_major() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) ? version.dwMajorVersion : 0;
}

}  // namespace

// What prepare_target hands to the mapping and installing steps. It owns the temporary file
// through temp: destroying a Target deletes that file unless temp.release() was called, so an
// exception on the way cleans up by itself.
struct VXLX_boot_image::Target {
    std::u16string host_path;
    VXLX_boot_temp_file temp;
    VXLX_host_partition partition;
    DWORD pieces;
};

VXLX_boot_image::VXLX_boot_image(VXTOK_host& host, VXLX_disk& disk) : host_(host), disk_(disk) {}

VXLX_boot_image::~VXLX_boot_image() = default;

// Returns the first sector of the new chain; failures leave as exceptions. The mapping mode and
// the system's major version pick the method, and the defrag method may still fall back to the
// locator.
std::uint64_t VXLX_boot_image::load_boot_image(const std::u16string& image_path,
                                               const char* banner) {
    VXLX_trace_scope scope("VXLX_boot_image::load_boot_image");
    if (mapping_method_for(get_sector_mapping_mode(), os_major()) == VXLX_mapping_method::locator)
        return place_boot_image_by_locator(image_path, banner);
    return place_boot_image_by_defrag_api(image_path, banner);
}

DWORD VXLX_boot_image::get_boot_image_runs(std::uint64_t chain_sector,
                                           std::span<VXDRV_sector_run> runs) {
    VXLX_trace_scope scope("VXLX_boot_image::get_boot_image_runs");
    // A chain start of 0 stands for no boot image, so sector 0 is never walked as a chain.
    if (chain_sector == 0) return 0;
    std::vector<std::uint64_t> sectors(VXLX_BOOT_CHAIN_MAX_SECTORS);
    DWORD count = 0, total = 0;
    check(disk_.chain_walk(chain_sector, CHAIN_BOOT_IMAGE, sectors, count, total));
    return disk_.coalesce_sectors(std::span(sectors.data(), count), runs);
}

// Swapping with an empty vector gives the memory back, which clear() would not do.
void VXLX_boot_image::free_image_buffer() { std::vector<std::uint8_t>().swap(image_); }

// The leading :: is needed here and in has_free_space: without it the name would find the member
// itself and recurse without end.
DWORD VXLX_boot_image::get_sector_mapping_mode() { return ::get_sector_mapping_mode(); }

bool VXLX_boot_image::has_free_space(const std::u16string& root, std::uint64_t bytes) {
    return ::has_free_space(root, bytes);
}

DWORD VXLX_boot_image::read_boot_image(const std::u16string& path) {
    VXLX_trace_scope scope("VXLX_boot_image::read_boot_image");
    scope.print("Loading boot code image from %S", path.c_str());
    // The previous image goes first, so image_ is empty if any step below throws.
    free_image_buffer();
    VXLX_boot_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (!file.valid()) VXLX_throw(VXLX_ERROR_BOOT_IMAGE_OPEN);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) VXLX_throw(VXLX_ERROR_BOOT_IMAGE_READ);
    // Checked before anything is read: no larger image can be placed.
    if (size.QuadPart > VXLX_BOOT_IMAGE_MAX_BYTES) VXLX_throw(VXLX_ERROR_BOOT_IMAGE_TOO_LARGE);
    // An empty image would leave a boot record that starts nothing.
    if (size.QuadPart <= 0) VXLX_throw(VXLX_ERROR_BOOT_IMAGE_READ);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(std::size_t(size.QuadPart));
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    DWORD read = 0;
    // A read that succeeds but returns fewer bytes than the size asked for counts as a failure
    // too.
    if (!ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &read, nullptr) ||
        read != bytes.size())
        VXLX_throw(VXLX_ERROR_BOOT_IMAGE_READ);
    // image_ is filled only after a complete read, so install_chain cannot meet a partial image.
    image_ = std::move(bytes);
    return DWORD(image_.size());
}

VXLX_boot_image::Target VXLX_boot_image::prepare_target(const std::u16string& image_path) {
    VXLX_trace_scope scope("VXLX_boot_image::prepare_target");
    // The image is read first because its size decides how much room the temporary file needs.
    const DWORD size = read_boot_image(image_path);
    std::u16string host_path, temp_path;
    // partition_ is tested here because the return below dereferences it.
    if (!create_boot_temp_file(size, host_path, &temp_path) || !partition_)
        VXLX_throw(VXLX_ERROR_BOOT_NO_ROOM);
    scope.print("BOOTCODE host file = %S (temp file = %S)", host_path.c_str(), temp_path.c_str());
    return Target{host_path, VXLX_boot_temp_file(temp_path), *partition_, piece_count(size)};
}

std::uint64_t VXLX_boot_image::place_boot_image_by_locator(const std::u16string& image_path,
                                                           const char* banner) {
    VXLX_trace_scope scope("VXLX_boot_image::place_boot_image_by_locator");
    scope.print("Using VX locator mode sector mapping");
    Target target = prepare_target(image_path);
    std::vector<std::uint64_t> sectors = locate_pieces(target);
    return install_chain(target, sectors, banner);
}

std::uint64_t VXLX_boot_image::place_boot_image_by_defrag_api(const std::u16string& image_path,
                                                              const char* banner) {
    VXLX_trace_scope scope("VXLX_boot_image::place_boot_image_by_defrag_api");
    // Held in an optional so that the fallback can destroy the target before this method returns.
    std::optional<Target> target(prepare_target(image_path));
    if (!disk_.is_ntfs(target->host_path)) {
        scope.print("File can not be mapped by defrag API");
        // The locator method runs prepare_target again, which reads the image anew and creates its
        // own temporary file. Dropping this one first means the two never take up space together.
        target.reset();  // deletes the temporary file
        return place_boot_image_by_locator(image_path, banner);
    }
    scope.print("Using defrag api mode sector mapping");
    std::vector<std::uint64_t> sectors = map_zeroed_file(*target);
    return install_chain(*target, sectors, banner);
}

// Has the locator place each piece of the temporary file and gathers the sectors it reports. They
// come back in ascending order, as install_chain uses them from the front.
std::vector<std::uint64_t> VXLX_boot_image::locate_pieces(const Target& target) {
    VXLX_boot_file file = open_host_file(target.temp.path());
    VXLX_host_file_locator locator(disk_, target.partition, kErrors);
    std::vector<std::uint64_t> sectors;
    sectors.reserve(VXLX_BOOT_CHAIN_MAX_SECTORS);
    for (DWORD piece = 0; piece < target.pieces; ++piece) {
        const auto located = locator.place_piece(file.get(), piece);
        for (std::uint64_t sector : located)
            if (sectors.size() < VXLX_BOOT_CHAIN_MAX_SECTORS) sectors.push_back(sector);
    }
    // Flushed and closed before install_chain writes the same sectors directly through disk_; the
    // exclusive handle would also stand in the way of the later rename.
    FlushFileBuffers(file.get());
    file.close();
    std::sort(sectors.begin(), sectors.end());
    return sectors;
}

// Writes real zeros to every piece so that the file system assigns sectors to the file, then asks
// for those sectors. The inner block closes the exclusive handle before the file is mapped by its
// path.
std::vector<std::uint64_t> VXLX_boot_image::map_zeroed_file(const Target& target) {
    {
        VXLX_boot_file file = open_host_file(target.temp.path());
        const std::vector<std::uint8_t> zeros(VXLX_PIECE_BYTES);
        for (DWORD piece = 0; piece < target.pieces; ++piece) {
            LARGE_INTEGER at{};
            // Widened before multiplying, so the offset is computed in 64 bits.
            at.QuadPart = LONGLONG(piece) * VXLX_PIECE_BYTES;
            if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
                VXLX_throw(VXLX_ERROR_BOOT_PIECE_SEEK);
            DWORD written = 0;
            if (!WriteFile(file.get(), zeros.data(), VXLX_PIECE_BYTES, &written, nullptr) ||
                written != VXLX_PIECE_BYTES)
                VXLX_throw(VXLX_ERROR_BOOT_PIECE_WRITE);
        }
        FlushFileBuffers(file.get());
    }
    // Every sector of the file is mapped, then the lowest ones are kept: an
    // image whose pieces hold more sectors than a chain may have still fits.
    const std::size_t needed = std::size_t(target.pieces) * VXLX_PIECE_SECTORS;
    // The first call gets an empty span and serves only for the count, which sizes the vector for
    // the second.
    const DWORD total = disk_.map_file_sectors(target.temp.path(), {});
    if (total < needed) VXLX_throw(VXLX_ERROR_BOOT_NOT_LOCATED);
    std::vector<std::uint64_t> sectors(total);
    const DWORD stored = disk_.map_file_sectors(target.temp.path(), sectors);
    if (stored < needed) VXLX_throw(VXLX_ERROR_BOOT_NOT_LOCATED);
    // Cuts off entries the second call did not fill. They would still be 0, sort to the front and
    // make the chain start at sector 0, the boot record.
    sectors.resize(stored);
    std::sort(sectors.begin(), sectors.end());
    if (sectors.size() > VXLX_BOOT_CHAIN_MAX_SECTORS) sectors.resize(VXLX_BOOT_CHAIN_MAX_SECTORS);
    return sectors;
}

// The order of steps protects the old image: the chain is written in full before sector 0 points
// to it, and the temporary file takes the host file's name only after that. A failure before
// point_boot_record leaves sector 0 untouched, and the Target deletes the temporary file.
std::uint64_t VXLX_boot_image::install_chain(Target& target, std::vector<std::uint64_t>& sectors,
                                             const char* banner) {
    VXLX_trace_scope scope("VXLX_boot_image::install_chain");
    const DWORD n = chain_length(image_.size());
    scope.print("Image size=%d", int(image_.size()));
    scope.print("Sector count=%d", int(n));
    // Stops before the first direct write to the disk. The chain takes the first n entries, the
    // lowest sectors of those passed in.
    if (sectors.size() < n) VXLX_throw(VXLX_ERROR_BOOT_NOT_LOCATED);
    const std::span<const std::uint64_t> chain(sectors.data(), n);
    for (std::uint64_t sector : chain) scope.print("Sector=%I64d", sector);
    check(disk_.chain_format(CHAIN_BOOT_IMAGE, chain, banner));
    check(disk_.chain_transfer(CHAIN_BOOT_IMAGE, 0, chain, image_, banner));
    const std::uint64_t first = chain.front();
    // Empty when sector 0 holds no boot record; nothing was changed there then, so a failed rename
    // has nothing to restore.
    const std::optional<std::uint64_t> previous = point_boot_record(first);
    free_image_buffer();
    // A rename within a volume leaves the file's sectors where they are, so the chain start stored
    // in sector 0 stays valid.
    if (!rename_boot_host_file(target.temp.path(), target.host_path)) {
        if (previous) {
            // Sector 0 keeps pointing into the temporary file until it is
            // restored; should that fail, the file stays so the chain does.
            try {
                // When this succeeds, control goes on to the throw below, and the temporary file
                // is deleted with the Target.
                restore_boot_record(*previous);
            } catch (...) {
                target.temp.release();
                throw;
            }
        }
        VXLX_throw(VXLX_ERROR_BOOT_HOST_FILE);
    }
    // The file now carries its final name, so the Target must no longer delete it as a temporary
    // one.
    target.temp.release();
    const std::u16string second = boot_folder_of(target.host_path) + VXLX_BOOT_SECOND_HOST_FILE;
    // Removed last, so any failure above leaves the second host file in place.
    if (boot_file_exists(second)) boot_remove_file(second);
    return first;
}

// Changes only the chain field and writes the rest of sector 0 back as it was read. Returns the
// old value for restore_boot_record, or none, without writing, when the sector is not a boot
// record.
std::optional<std::uint64_t> VXLX_boot_image::point_boot_record(std::uint64_t chain) {
    std::array<std::uint8_t, 512> sector{};
    check(disk_.read_sectors(0, 1, sector.data()));
    if (!disk_.is_boot_record(sector)) return std::nullopt;
    // Must be loaded before the store below overwrites the field.
    const auto previous = vxproto::le_load<std::uint64_t>(sector.data() + kChainField);
    vxproto::le_store<std::uint64_t>(sector.data() + kChainField, chain);
    disk_.write_sectors(0, 1, sector.data());
    return previous;
}

void VXLX_boot_image::restore_boot_record(std::uint64_t chain) {
    VXLX_trace_scope scope("VXLX_boot_image::restore_boot_record");
    scope.print("Restoring boot image chain %I64d", chain);
    // Goes through the same read and check as the first change, so sector 0 is written only if it
    // still holds a boot record. The value returned, the abandoned chain, is not needed.
    point_boot_record(chain);
}
