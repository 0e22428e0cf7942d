#pragma once
// What stands behind a simulated kernel algorithm driver: an algorithm
// table built from a backend, with call counts per entry, injectable
// failures and the handle rules of the algorithm interface kept for every
// backend (a released handle answers VXALG_E_BAD_HANDLE to new calls while
// calls already running finish). Backends:
//   "module:<path>"    an algorithm module, loaded with dlopen, bound by
//                      VXALG_get_interface
//   "builtin:test"     a deterministic keyed cipher: AES-256-CBC for blocks
//                      (IV = block number four times), AES-256-CFB8 in three
//                      passes for bytes; keys of 1 to 32 bytes
//   "builtin:identity" the same handles and counts, data left unchanged
// Thread-safe. The table's entry points are valid while the backend lives;
// at most 16 backends live at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nt/status.h"
#include "vxlx/alg.h"

namespace machine {

enum class AlgEntry : std::size_t {
    get_info, set_key, update_key, release_key, crypt, crypt_bytes, crypt_blocks,
    generate_key, get_boot_image,
};
inline constexpr std::size_t alg_entry_count = 9;

// The engine a backend wraps; one per backend kind (alg_backend.cpp).
class AlgEngine {
public:
    virtual ~AlgEngine() = default;
    virtual void get_info(VXALG_info* info) = 0;
    virtual DWORD set_key(DWORD flags, WORD length, const BYTE* key, DWORD* handle) = 0;
    virtual DWORD update_key(DWORD handle, WORD length, const BYTE* key) = 0;
    virtual DWORD release_key(DWORD handle) = 0;
    virtual DWORD crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length,
                        void* buffer) = 0;
    virtual DWORD crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer) = 0;
    virtual DWORD crypt_blocks(WORD mode, DWORD handle, DWORD first, DWORD block_size,
                               DWORD count, void* buffer) = 0;
    virtual DWORD generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length,
                               DWORD* handle) = 0;
    virtual const void* get_boot_image(DWORD* size) = 0;
    // The key bytes a handle holds, when the engine knows them.
    virtual std::optional<std::vector<BYTE>> key_of(DWORD handle) const { return std::nullopt; }
};

class AlgBackend {
public:
    // STATUS_INVALID_PARAMETER for an unknown form, STATUS_OBJECT_NAME_NOT_FOUND
    // for a module that does not load or lacks VXALG_get_interface (or whose
    // table has no get-info entry), STATUS_INSUFFICIENT_RESOURCES when 16
    // backends live. `algorithm_id` is what the builtin backends report.
    static NTSTATUS open(std::string_view spec, std::unique_ptr<AlgBackend>& out,
                         DWORD algorithm_id = 0x12);
    ~AlgBackend();
    AlgBackend(const AlgBackend&) = delete;
    AlgBackend& operator=(const AlgBackend&) = delete;

    // The table handed to drivers: entries 0-8, the rest null.
    const VXALG_interface& table() const;
    DWORD algorithm_id();

    std::size_t calls(AlgEntry entry) const;
    // The nth call of the entry from now (1 = the next) answers `status`
    // without reaching the engine (get-info: a zeroed record; the boot
    // image: none); with `from_then_on` every later call too. 0 clears.
    void fail_nth(AlgEntry entry, std::size_t n, bool from_then_on = false,
                  DWORD status = VXALG_E_NO_MEMORY);
    // The key the handle holds now, or none for an unknown or released handle.
    std::optional<std::vector<BYTE>> key_of(DWORD handle) const;
    // The machine's power went: the keys its drivers set go as their memory
    // does, released in the engine (which wipes them) and their bytes here
    // wiped, so a backend serving boot after boot holds only the keys of the
    // boot that runs. Call with no driver of the halted boot running.
    void power_off();

    // ---- the table's entry points land here ------------------------------
    void get_info(VXALG_info* info);
    DWORD set_key(DWORD flags, WORD length, const BYTE* key, DWORD* handle);
    DWORD update_key(DWORD handle, WORD length, const BYTE* key);
    DWORD release_key(DWORD handle);
    DWORD crypt(WORD mode, DWORD handle, WORD iv_length, const BYTE* iv, DWORD length, void* buffer);
    DWORD crypt_bytes(WORD mode, DWORD handle, DWORD iv, DWORD length, void* buffer);
    DWORD crypt_blocks(WORD mode, DWORD handle, DWORD first, DWORD block_size, DWORD count,
                       void* buffer);
    DWORD generate_key(DWORD flags, BYTE* buffer, WORD buffer_length, WORD key_length, DWORD* handle);
    const void* get_boot_image(DWORD* size);

private:
    AlgBackend(std::unique_ptr<AlgEngine> engine, std::size_t slot);
    struct State;
    std::unique_ptr<State> state_;
};

// The builtin engines, for tests that want one without a backend around it.
std::unique_ptr<AlgEngine> make_test_engine(DWORD algorithm_id);
std::unique_ptr<AlgEngine> make_identity_engine(DWORD algorithm_id);
// None when the module does not load or lacks VXALG_get_interface.
std::unique_ptr<AlgEngine> load_module_engine(const char* path);

}  // namespace machine
