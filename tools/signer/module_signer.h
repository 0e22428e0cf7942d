#pragma once
// Signing module files: the trailer that signs a file's current bytes (the
// whole file, type 1, or listed ranges, type 2), appending it, and checking
// a signed file with a given key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "env/module_signature.h"
#include "signing_key.h"

struct SignOptions {
    std::uint16_t type = VXLX_SIGNATURE_TYPE_WHOLE_FILE;
    std::vector<VXLX_signed_range> ranges;  // type 2 only: 1 to 20, inside the file
};

// Signature block and header that sign the `file_size` bytes the reader
// gives, to be appended after them. Nothing, with a reason in `error`, for
// bad options or a failed read or signature.
std::optional<std::vector<std::uint8_t>> make_signature_trailer(
    std::uint64_t file_size, VXLX_module_reader reader, void* context, const SigningKey& key,
    const SignOptions& options, std::string& error);

// Appends the trailer to the file, then verifies the result with the key's
// public numbers; on any failure the file is cut back to its old length.
bool sign_module_file(const std::filesystem::path& file, const SigningKey& key,
                      const SignOptions& options, std::string& error);

// verify_module_signature over a file on disk with the given key; the
// trailer found is reported through `trailer` when it is well formed.
bool verify_module_file(const std::filesystem::path& file, const VXLX_dsa_public_key& key,
                        VXLX_signature_trailer& trailer, std::string& error);
