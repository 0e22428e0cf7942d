// VXALG_generate_key: the caller's random bytes, mixed with a provider's,
// condensed by the FIPS 186-2 generator, mixed with entropy.bin (which is
// then wiped), become a new key.

#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "core/csp_list.h"
#include "core/fips186.h"
#include "core/module_files.h"
#include "core/wipe_file.h"
#include "util/trace_scope.h"
#include "vxlx/alg.h"
#include "win32/files.h"
#include "win32/handles.h"

using namespace vxalg;

namespace {

// A heap buffer for random bytes, cleansed when it goes.
struct SecretBytes {
    std::vector<BYTE> bytes;
    explicit SecretBytes(std::size_t n) : bytes(n, 0) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void xor_into(BYTE* to, const BYTE* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] ^= from[i];
}

void mix_provider_bytes(BYTE* buffer, WORD length) {
    SecretBytes extra(length);
    if (gather_csp_random(extra.bytes.data(), length)) xor_into(buffer, extra.bytes.data(), length);
}

// XORs up to `length` bytes of the file into the start of `buffer`.
void mix_file(HANDLE file, BYTE* buffer, WORD length) {
    SecretBytes bytes(length);
    DWORD read = 0;
    if (!ReadFile(file, bytes.bytes.data(), length, &read, nullptr)) read = 0;
    xor_into(buffer, bytes.bytes.data(), read);
}

// entropy.bin, when present, is mixed in once and never used again.
void mix_entropy_file(BYTE* buffer, WORD length) {
    VXLX_trace_scope scope("mix_entropy_file");
    const std::u16string path = file_beside_executable(u"entropy.bin");
    if (path.empty()) return;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    try {
        mix_file(file, buffer, length);
    } catch (const std::bad_alloc&) {
        scope.print("no memory to read the file");
    }
    CloseHandle(file);  // before the wipe, which opens the file again
    if (!wipe_file(path)) scope.print("the file was not wiped");
}

// Provider bytes and entropy.bin add to the caller's bytes; when either
// step runs out of memory the key is made without it.
template <class Step>
void optional_step(const char* name, Step step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        VXLX_trace_scope("VXALG_generate_key").print("%s skipped: no memory", name);
    }
}

}  // namespace

extern "C" DWORD VXALG_generate_key(DWORD flags, BYTE* buffer, WORD buffer_length,
                                    WORD key_length, DWORD* handle) {
    if (buffer == nullptr || handle == nullptr) return VXALG_E_BAD_FLAGS;
    if (key_length > buffer_length) return VXALG_E_KEY_TOO_LONG;
    optional_step("provider bytes", [&] { mix_provider_bytes(buffer, buffer_length); });
    if (!fips186_generate(buffer, buffer_length, buffer, key_length)) return VXALG_E_RANDOM_FAILED;
    optional_step("entropy.bin", [&] { mix_entropy_file(buffer, buffer_length); });
    return VXALG_set_key(flags, key_length, buffer, handle);
}
