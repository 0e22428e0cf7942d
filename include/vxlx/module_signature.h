#pragma once
// Signed module files: the trailer record at the end of a module, its
// verification against the key built into the library, the known-answer
// self-tests of the hash and signature code, and the password-based key
// derivation offered to token modules.
//
// Every function here is stateless and may run on several threads at once.
// None throws: every failure (bad file, failed read, allocation, OpenSSL
// error) answers false or 0.

#include <cstddef>
#include <cstdint>

// The 16-byte marker that opens the trailer header, NUL included.
inline constexpr char VXLX_MODULE_SIGNATURE_MARKER[16] = "VaultrixModSig1";

inline constexpr std::uint16_t VXLX_SIGNATURE_TYPE_WHOLE_FILE = 1;
inline constexpr std::uint16_t VXLX_SIGNATURE_TYPE_RANGES = 2;

// Signature block lengths per type: type 1 holds r and s only; type 2 adds
// a u32 range count and room for VXLX_SIGNATURE_MAX_RANGES (offset, length)
// pairs of u32.
inline constexpr std::uint32_t VXLX_DSA_SIGNATURE_SIZE = 40;
inline constexpr std::uint32_t VXLX_SIGNATURE_BLOCK_SIZE_WHOLE_FILE = 40;
inline constexpr std::uint32_t VXLX_SIGNATURE_BLOCK_SIZE_RANGES = 204;
inline constexpr std::uint32_t VXLX_SIGNATURE_MAX_RANGES = 20;
inline constexpr std::uint32_t VXLX_SIGNATURE_RANGE_COUNT_OFFSET = 40;
inline constexpr std::uint32_t VXLX_SIGNATURE_RANGES_OFFSET = 44;

// Header of the trailer; the signature block of `length` bytes lies
// immediately before it. Little-endian on disk.
#pragma pack(push, 1)
struct VXLX_module_signature {
    char marker[16];       // VXLX_MODULE_SIGNATURE_MARKER
    std::uint16_t length;  // signature block length L
    std::uint16_t type;    // 1 or 2
};
#pragma pack(pop)
static_assert(sizeof(VXLX_module_signature) == 20);
static_assert(offsetof(VXLX_module_signature, length) == 16);
static_assert(offsetof(VXLX_module_signature, type) == 18);

// Fills `buffer` with `length` bytes of the file from `offset`; false when
// it cannot. Called only for ranges inside the file size the caller gave.
using VXLX_module_reader = bool (*)(void* context, std::uint64_t offset, std::uint32_t length,
                                    void* buffer);

// Offset of the last trailer header in a file of `file_size` bytes, found
// searching backwards from file_size - 20 down to offset 5, with the header
// copied into `header`; 0 when there is none (files under 25 bytes have
// none). A range the reader cannot read is skipped, as if it held no marker.
std::uint64_t find_signature_trailer(std::uint64_t file_size, VXLX_module_reader reader,
                                     void* context, VXLX_module_signature& header) noexcept;

// True only when the file's trailer is well formed and its DSA signature
// over the SHA-1 digest of the signed bytes verifies with the built-in key.
bool verify_module_signature(std::uint64_t file_size, VXLX_module_reader reader,
                             void* context) noexcept;

// The SHA-1 known answers of FIPS 180-1 ("abc", the 56-character message
// and the empty message).
bool sha1_self_test() noexcept;

// sha1_self_test, then the built-in self-test signature over the built-in
// digest with the built-in key.
bool signature_self_test() noexcept;

// PBKDF2 with HMAC-SHA1 into `output`. Iteration counts 0 and 1 both run
// one HMAC per block. A null password or salt counts as empty when its
// length is 0; an output length of 0 writes nothing and succeeds. On
// failure (null pointer with a non-zero length, a length OpenSSL cannot
// take, an OpenSSL error) the output is zeroed and the result is false.
bool pbkdf2_hmac_sha1(const void* password, std::uint32_t password_length, const void* salt,
                      std::uint32_t salt_length, std::uint32_t iterations, void* output,
                      std::uint32_t output_length) noexcept;
