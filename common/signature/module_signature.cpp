// Finding and checking the signature trailer of a module file and hashing
// the bytes it signs. The file is reached only through the caller's reader,
// and never outside the size the caller gave.

#include "env/module_signature.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace {

// Used as the size of the header in the file, so the struct must stay free of padding: a 16-byte
// marker and two 16-bit fields, 20 bytes.
constexpr std::uint64_t kHeaderSize = sizeof(VXLX_module_signature);
// Since no match can lie below 5, the search functions are free to return 0 for "not found".
constexpr std::uint64_t kFirstCandidate = 5;  // a marker at 0..4 does not count
// One window covers 16384 - 20 + 1 = 16365 candidate offsets.
constexpr std::uint64_t kSearchWindow = 16384;
constexpr std::uint32_t kHashPiece = 16384;

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not fit
// after moving up 24 bits.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_marker(const std::uint8_t* bytes) {
    // The length comes from sizeof, so the marker must remain an array; a pointer would compare
    // just the pointer's size.
    return std::memcmp(bytes, VXLX_MODULE_SIGNATURE_MARKER, sizeof VXLX_MODULE_SIGNATURE_MARKER) == 0;
}

// Fields are picked out by offset, so the result depends neither on the alignment of bytes nor on
// the byte order of the host.
VXLX_module_signature decode_header(const std::uint8_t* bytes) {
    VXLX_module_signature header{};
    std::memcpy(header.marker, bytes, sizeof header.marker);
    header.length = le16(bytes + 16);
    header.type = le16(bytes + 18);
    return header;
}

// A window the reader would not deliver whole: try its candidates one by
// one, so that an unreadable stretch skips only the candidates it touches.
std::uint64_t search_each(std::uint64_t first, std::uint64_t last, VXLX_module_reader reader,
                          void* context, VXLX_module_signature& header) {
    // The end test sits at the bottom so that first itself is tried and the unsigned n never steps
    // below it.
    for (std::uint64_t n = last;; --n) {
        std::uint8_t bytes[kHeaderSize];
        // The read must come first in the condition: bytes is uninitialised until the reader
        // succeeds.
        if (reader(context, n, kHeaderSize, bytes) && is_marker(bytes)) {
            header = decode_header(bytes);
            return n;
        }
        if (n == first) return 0;
    }
}

// Candidates first..last, highest first; the window holds their 20 bytes each.
std::uint64_t search_window(std::uint64_t first, std::uint64_t last, VXLX_module_reader reader,
                            void* context, std::vector<std::uint8_t>& window,
                            VXLX_module_signature& header) {
    // The caller must keep last - first at 16364 or less; at that limit the length is 16384,
    // exactly the size of the window.
    const auto length = static_cast<std::uint32_t>(last - first + kHeaderSize);
    if (!reader(context, first, length, window.data()))
        return search_each(first, last, reader, context, header);
    // Going downwards makes the marker nearest the end of the file win. If its header later fails
    // a check, the search is not resumed further down.
    for (std::uint64_t n = last;; --n) {
        if (is_marker(window.data() + (n - first))) {
            header = decode_header(window.data() + (n - first));
            return n;
        }
        if (n == first) return 0;
    }
}

bool read_whole_file_block(std::uint64_t h, VXLX_module_reader reader, void* context,
                           VXLX_signature_trailer& trailer) {
    // Cannot wrap, because the caller has checked that h is at least the block length. With h =
    // 1000 the 40-byte block starts at 960, and the signed range is bytes 0 to 959.
    const std::uint64_t start = h - VXLX_SIGNATURE_BLOCK_SIZE_WHOLE_FILE;
    if (!reader(context, start, VXLX_DSA_SIGNATURE_SIZE, trailer.signature.data()))
        return false;
    trailer.ranges[0] = {0, start};
    trailer.range_count = 1;
    return true;
}

// The count is checked before any range is looked at: a count above the
// block's room would name ranges in the bytes after the block.
bool read_ranges_block(std::uint64_t h, std::uint64_t file_size, VXLX_module_reader reader,
                       void* context, VXLX_signature_trailer& trailer) {
    // The 204 bytes are a 40-byte signature, a 4-byte count and room for 20 pairs of 8 bytes.
    std::uint8_t block[VXLX_SIGNATURE_BLOCK_SIZE_RANGES];
    if (!reader(context, h - sizeof block, sizeof block, block)) return false;
    std::memcpy(trailer.signature.data(), block, VXLX_DSA_SIGNATURE_SIZE);
    const std::uint32_t count = le32(block + VXLX_SIGNATURE_RANGE_COUNT_OFFSET);
    if (count > VXLX_SIGNATURE_MAX_RANGES) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each pair is a 32-bit offset followed by a 32-bit length.
        const std::uint8_t* pair = block + VXLX_SIGNATURE_RANGES_OFFSET + 8 * i;
        const VXLX_signed_range range{le32(pair), le32(pair + 4)};
        // A range may end exactly at the end of the file. An offset of 0xFFFFFFFF with length 2
        // adds up to 0x100000001 and is compared at that full value.
        if (range.offset + range.length > file_size) return false;  // 64-bit: no wrap
        trailer.ranges[i] = range;
    }
    // Set after the last range has passed, so a refused block leaves the count at zero.
    trailer.range_count = count;
    return true;
}

bool hash_range(EVP_MD_CTX* md, const VXLX_signed_range& range, VXLX_module_reader reader,
                void* context, std::vector<std::uint8_t>& piece) {
    // The piece buffer must hold kHashPiece bytes. A range of 40,000 bytes is read as 16,384,
    // 16,384 and 7,232; a range of length zero reads nothing and succeeds.
    for (std::uint64_t done = 0; done < range.length;) {
        const auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kHashPiece, range.length - done));
        if (!reader(context, range.offset + done, length, piece.data()) ||
            EVP_DigestUpdate(md, piece.data(), length) != 1)
            return false;
        done += length;
    }
    return true;
}

}  // namespace

std::uint64_t find_signature_trailer(std::uint64_t file_size, VXLX_module_reader reader,
                                     void* context, VXLX_module_signature& header) noexcept {
    try {
        // Below 25 bytes there is no candidate at all, and for files under 20 the subtraction that
        // sets last would wrap.
        if (reader == nullptr || file_size < kFirstCandidate + kHeaderSize) return 0;
        // Read backwards in windows that overlap by 19 bytes, so every
        // candidate's 20 bytes sit whole in one window; the answer is the
        // one a candidate-by-candidate search gives, at a fraction of the reads.
        std::vector<std::uint8_t> window(kSearchWindow);
        // Starts at the highest offset where a whole header still fits. For a file of 40,000 bytes
        // the windows cover candidates 39980 to 23616, 23615 to 7251, and 7250 to 5.
        for (std::uint64_t last = file_size - kHeaderSize;;) {
            const std::uint64_t span = kSearchWindow - kHeaderSize;
            // Comparing the distance first avoids last - span wrapping near the start of the file.
            // last is never below 5, so the left side cannot wrap either.
            const std::uint64_t first =
                last - kFirstCandidate > span ? last - span : kFirstCandidate;
            if (const std::uint64_t n = search_window(first, last, reader, context, window, header))
                return n;
            if (first == kFirstCandidate) return 0;
            // first is above 5 here, so last stays at 5 or more.
            last = first - 1;
        }
    } catch (...) {
        return 0;
    }
}

bool read_signature_trailer(std::uint64_t file_size, VXLX_module_reader reader, void* context,
                            VXLX_signature_trailer& trailer) noexcept {
    try {
        VXLX_module_signature header{};
        const std::uint64_t h = find_signature_trailer(file_size, reader, context, header);
        if (h == 0) return false;
        const std::uint64_t length = header.length;
        // The second test is what lets the block readers subtract the block size from h without
        // wrapping.
        if (length + kHeaderSize >= file_size || h < length) return false;
        // Clears whatever the caller had in the trailer. After a false return it may be untouched
        // or partly filled, so its contents count only on true.
        trailer = VXLX_signature_trailer{};
        trailer.header_offset = h;
        trailer.type = header.type;
        // The exact length is compared before the block is read, because the block readers
        // subtract their own fixed size and not the length from the header.
        if (header.type == VXLX_SIGNATURE_TYPE_WHOLE_FILE)
            return length == VXLX_SIGNATURE_BLOCK_SIZE_WHOLE_FILE &&
                   read_whole_file_block(h, reader, context, trailer);
        if (header.type == VXLX_SIGNATURE_TYPE_RANGES)
            return length == VXLX_SIGNATURE_BLOCK_SIZE_RANGES &&
                   read_ranges_block(h, file_size, reader, context, trailer);
        return false;
    } catch (...) {
        return false;
    }
}

bool hash_signed_ranges(const VXLX_signature_trailer& trailer, VXLX_module_reader reader,
                        void* context,
                        std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE>& digest) noexcept {
    try {
        // One context takes in all the ranges, so the digest is that of their bytes joined in
        // trailer order. The unique_ptr frees it on the early returns too.
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1) return false;
        std::vector<std::uint8_t> piece(kHashPiece);
        for (std::uint32_t i = 0; i < trailer.range_count; ++i)
            if (!hash_range(md.get(), trailer.ranges[i], reader, context, piece)) return false;
        unsigned int size = 0;
        return EVP_DigestFinal_ex(md.get(), digest.data(), &size) == 1 && size == digest.size();
    } catch (...) {
        return false;
    }
}

bool verify_module_signature(std::uint64_t file_size, VXLX_module_reader reader, void* context,
                             const VXLX_dsa_public_key& key) noexcept {
    VXLX_signature_trailer trailer;
    std::array<std::uint8_t, VXLX_SHA1_DIGEST_SIZE> digest{};
    // The order matters: hashing needs the ranges that the first step fills in, and the DSA check
    // needs both the digest and the signature. The first failure skips the rest.
    return read_signature_trailer(file_size, reader, context, trailer) &&
           hash_signed_ranges(trailer, reader, context, digest) &&
           verify_dsa_sha1_digest(key, digest, trailer.signature);
}
