#pragma once
// The library's algorithm slot: finds the module of its id in the host's
// VxAlgs folder (the process's generic module "VXALG" first, kept when it
// reports this id, then "VXALGxx"), keeps the module's table and one current
// key handle, and turns the module's non-zero results into thrown codes.
// Not thread-safe: one thread at a time uses a slot.

#include <memory>

#include "env/algorithm_module.h"
#include "env/algorithm_slot.h"

class VXLX_algorithm_slot_impl final : public VXLX_algorithm_slot {
public:
    // Nothing is loaded until first use. The host is borrowed and must
    // outlive the slot.
    VXLX_algorithm_slot_impl(VXLX_host* host, DWORD algorithm_id);
    ~VXLX_algorithm_slot_impl() override;
    VXLX_algorithm_slot_impl(const VXLX_algorithm_slot_impl&) = delete;
    VXLX_algorithm_slot_impl& operator=(const VXLX_algorithm_slot_impl&) = delete;

    bool is_available() override;
    void get_info(VXLX_algorithm_info* info) override;
    DWORD get_held_pointer() override;
    DWORD get_max_key_size() override;
    DWORD get_min_key_size() override;
    // The generic module is always the default; any other module is when the
    // setting [Algorithm] Default.ID holds its id in hex.
    bool is_default() override;
    DWORD create_key_from(VXLX_auth_data& key) override;
    DWORD create_key(DWORD length, const BYTE* key) override;
    void select_key(DWORD handle) override;
    void set_key_from(VXLX_auth_data& key) override;
    void set_key(DWORD length, const BYTE* key) override;
    DWORD get_key_handle(bool detach) override;
    void release_key(DWORD handle) override;
    void release_current_key() override;
    void crypt_with_iv32(DWORD mode, DWORD iv, DWORD length, void* buffer, DWORD handle) override;
    void crypt(DWORD mode, DWORD iv_length, const BYTE* iv, DWORD length, void* buffer,
               DWORD handle) override;
    void crypt_bytes(DWORD mode, DWORD iv, DWORD length, void* buffer, DWORD handle) override;
    void crypt_blocks(DWORD mode, DWORD first_block, DWORD block_size, DWORD block_count,
                      void* buffer, DWORD handle) override;
    void generate_key_from(VXLX_auth_data& key) override;
    void generate_key(BYTE* buffer, DWORD buffer_length, DWORD key_length) override;
    // Copies "<kept module name>.DLM" into "<target>\VxAlgs" (made when
    // missing), whichever file was loaded. Copy failures throw 0xE0060002.
    void install_module(const WCHAR* target_folder) override;
    DWORD get_boot_image(void* destination, DWORD capacity) override;
    void load_algorithm() override;
    DWORD load_algorithm_module(const WCHAR* name) override;
    // Releases the current key (a failure is traced, not thrown) and frees
    // the module unless it is the generic one. Never throws.
    void unload_algorithm() override;

private:
    const VXALG_interface& loaded_table();

    static constexpr std::size_t name_chars = 16;

    DWORD id_;
    std::unique_ptr<VXALG_interface> table_;
    WCHAR name_[name_chars] = {};
    VXLX_host* host_;
    HMODULE module_ = nullptr;
    DWORD key_ = 0;
};
