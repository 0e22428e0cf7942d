// Appending signature trailers to module files and checking them, through
// the same trailer and hashing code the client library verifies with.

#include "module_signer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

// Appends a signature trailer to a module file and checks files that carry one. Signing validates
// the requested ranges, hashes them, signs the digest and encodes the trailer; sign_module_file
// then appends it, verifies the result through the same open file and cuts the file back to its
// old size if either step fails. Bytes are fetched through a reader callback, here read_file_range
// with the FILE as its context, so make_signature_trailer itself does not depend on a file.
// FileClose closes the file on every return, and unique_ptr skips it for a null pointer, so a
// failed fopen needs no special care.
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
using File = std::unique_ptr<FILE, FileClose>;

// Seeks on every call, so ranges may be read in any order and no caller has to keep the file
// position. A short read counts as a failure.
bool read_file_range(void* context, std::uint64_t offset, std::uint32_t length, void* buffer) {
    FILE* file = static_cast<FILE*>(context);
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(buffer, 1, length, file) == length;
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first, whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Type 1 allows no ranges and needs at least one byte to sign; type 2 needs its ranges listed. The
// type 1 branch judges by error alone, so error must be empty on entry.
bool ranges_ok(std::uint64_t file_size, const SignOptions& options, std::string& error) {
    if (options.type == VXLX_SIGNATURE_TYPE_WHOLE_FILE) {
        if (!options.ranges.empty()) error = "ranges are for type 2 only";
        if (file_size == 0) error = "an empty file cannot be signed";
        return error.empty();
    }
    if (options.type != VXLX_SIGNATURE_TYPE_RANGES) {
        error = "the type must be 1 or 2";
        return false;
    }
    if (options.ranges.empty() || options.ranges.size() > VXLX_SIGNATURE_MAX_RANGES) {
        error = "type 2 takes 1 to 20 ranges";
        return false;
    }
    // encode stores both numbers in 32 bits, hence the first two limits, which also keep the
    // 64-bit sum from wrapping. In a file of 1000 bytes 900:100 passes and 900:101 is refused.
    for (const VXLX_signed_range& range : options.ranges)
        if (range.offset > UINT32_MAX || range.length > UINT32_MAX ||
            range.offset + range.length > file_size) {
            error = "range " + std::to_string(range.offset) + ":" + std::to_string(range.length) +
                    " is not inside the file";
            return false;
        }
    return true;
}

// A whole file becomes the single range from 0 to its size, so both types are hashed the same way.
// The ranges are copied without a bound of their own, so ranges_ok must have limited their number
// first.
VXLX_signature_trailer signed_part(std::uint64_t file_size, const SignOptions& options) {
    VXLX_signature_trailer trailer;
    trailer.type = options.type;
    if (options.type == VXLX_SIGNATURE_TYPE_WHOLE_FILE) {
        trailer.ranges[0] = {0, file_size};
        trailer.range_count = 1;
        return trailer;
    }
    for (const VXLX_signed_range& range : options.ranges) trailer.ranges[trailer.range_count++] = range;
    return trailer;
}

// The block comes first, with the signature at its start, and the marker header follows as the
// last part of the file. For type 2 the block also holds the count and pairs of 8 bytes, so the
// third pair starts 16 bytes after the first. Range slots that are not used stay zero from the
// vector's fill.
std::vector<std::uint8_t> encode(const VXLX_signature_trailer& trailer) {
    const bool ranges = trailer.type == VXLX_SIGNATURE_TYPE_RANGES;
    const std::uint32_t block_size =
        ranges ? VXLX_SIGNATURE_BLOCK_SIZE_RANGES : VXLX_SIGNATURE_BLOCK_SIZE_WHOLE_FILE;
    std::vector<std::uint8_t> out(block_size + sizeof(VXLX_module_signature), 0);
    std::memcpy(out.data(), trailer.signature.data(), trailer.signature.size());
    if (ranges) {
        put_le32(out.data() + VXLX_SIGNATURE_RANGE_COUNT_OFFSET, trailer.range_count);
        for (std::uint32_t i = 0; i < trailer.range_count; ++i) {
            std::uint8_t* pair = out.data() + VXLX_SIGNATURE_RANGES_OFFSET + 8 * i;
            put_le32(pair, static_cast<std::uint32_t>(trailer.ranges[i].offset));
            put_le32(pair + 4, static_cast<std::uint32_t>(trailer.ranges[i].length));
        }
    }
    std::uint8_t* header = out.data() + block_size;
    std::memcpy(header, VXLX_MODULE_SIGNATURE_MARKER, sizeof VXLX_MODULE_SIGNATURE_MARKER);
    put_le16(header + 16, static_cast<std::uint16_t>(block_size));
    put_le16(header + 18, trailer.type);
    return out;
}

// Leaves the position at the end of the file, which does no harm because the reads and the append
// seek for themselves.
std::optional<std::uint64_t> file_size(FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t size = ::ftello(file);
    if (size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// The flush belongs to the result: fwrite may only have filled the buffer, and a full disk would
// then show up here.
bool append(FILE* file, std::uint64_t old_size, const std::vector<std::uint8_t>& bytes) {
    return ::fseeko(file, static_cast<off_t>(old_size), SEEK_SET) == 0 &&
           std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
           std::fflush(file) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> make_signature_trailer(
    std::uint64_t file_size, VXLX_module_reader reader, void* context, const SigningKey& key,
    const SignOptions& options, std::string& error) {
    if (!ranges_ok(file_size, options, error)) return std::nullopt;
    // The ranges describe the file as it is before the trailer is added, and the signature is
    // filled in only after they have been hashed.
    VXLX_signature_trailer trailer = signed_part(file_size, options);
    std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest{};
    if (!hash_signed_ranges(trailer, reader, context, digest)) {
        error = "cannot read the bytes to sign";
        return std::nullopt;
    }
    if (!key.sign_digest(digest, trailer.signature)) {
        error = "signing failed";
        return std::nullopt;
    }
    return encode(trailer);
}

bool sign_module_file(const std::filesystem::path& path, const SigningKey& key,
                      const SignOptions& options, std::string& error) {
    // This mode opens an existing file for reading and writing without emptying it, and fails on a
    // missing one instead of creating it.
    File file(std::fopen(path.c_str(), "r+b"));
    const auto size = file ? file_size(file.get()) : std::nullopt;
    if (!size) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    const auto trailer =
        make_signature_trailer(*size, read_file_range, file.get(), key, options, error);
    if (!trailer) return false;
    // The check uses the new size, old size plus trailer, and the public half of the same key, so
    // success is reported only for a file that verifies as it now stands.
    if (append(file.get(), *size, *trailer) &&
        verify_module_signature(*size + trailer->size(), read_file_range, file.get(),
                                key.public_key().view()))
        return true;
    error = path.string() + ": the signed file does not verify; left unsigned";
    // Bytes still in the buffer would be written when the file is closed and make it grow again,
    // so they are flushed before it is cut.
    std::fflush(file.get());
    if (::ftruncate(::fileno(file.get()), static_cast<off_t>(*size)) != 0)
        error += " (and cannot be cut back: " + std::string(std::strerror(errno)) + ")";
    return false;
}

bool verify_module_file(const std::filesystem::path& path, const VXLX_dsa_public_key& key,
                        VXLX_signature_trailer& trailer, std::string& error) {
    File file(std::fopen(path.c_str(), "rb"));
    const auto size = file ? file_size(file.get()) : std::nullopt;
    if (!size) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // Read separately from the check below, so that a missing trailer and a wrong signature get
    // different messages and the caller has the type to print.
    if (!read_signature_trailer(*size, read_file_range, file.get(), trailer)) {
        error = "no well-formed signature trailer";
        return false;
    }
    if (!verify_module_signature(*size, read_file_range, file.get(), key)) {
        error = "the signature does not match the file or the key";
        return false;
    }
    return true;
}
