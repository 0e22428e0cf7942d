#pragma once
// The token manager: loads the token modules of the VxTokens folder (one
// module per token type, the first found wins), makes and deletes token
// objects for callers, and copies the module files to a target installation.
//
// Every table operation holds the manager's unnamed mutex, so one manager
// may serve several threads. A module stays loaded while a token it made
// lives: an unload retires such a module from the table instead of freeing
// it, and the token's delete_token frees it once its last token is gone.
// Failures are thrown as 32-bit codes (VXLX_error).

#include <array>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "vxlx/token.h"
#include "win32/types.h"

inline constexpr DWORD VXLX_TOKEN_MODULE_MAX = 30;

inline constexpr DWORD VXLX_ERROR_TOKEN_NO_PASSWORD_LOGON = 0xE0010003;
inline constexpr DWORD VXLX_ERROR_TOKEN_NO_MODULE = 0xE0010040;
inline constexpr DWORD VXLX_ERROR_TOKEN_COPY_OPEN = 0xE0010041;
inline constexpr DWORD VXLX_ERROR_TOKEN_COPY_READ = 0xE0010042;
inline constexpr DWORD VXLX_ERROR_TOKEN_COPY_WRITE = 0xE0010043;

// One loaded token module (the manager's own).
struct VXLX_token_module_entry;

class VXLX_token_manager {
public:
    // `host` is borrowed and must outlive the manager. Throws 0xE0000001
    // when the mutex cannot be made.
    explicit VXLX_token_manager(VXTOK_host* host);
    // Unloads. Callers delete their tokens first: a module whose tokens
    // still live stays loaded for the life of the process.
    virtual ~VXLX_token_manager();
    VXLX_token_manager(const VXLX_token_manager&) = delete;
    VXLX_token_manager& operator=(const VXLX_token_manager&) = delete;

    // The virtual operations keep the manager's slot order (0 to 8).

    // Unloads, then loads "*.DLL" of <module folder>\VxTokens ("*.DLM" on a
    // pre-boot host) in sorted order until 30 modules are in the table.
    virtual void load_token_modules();
    // Frees the modules without live tokens and retires the others; the
    // table is empty afterwards.
    virtual void unload_token_modules();
    // The token type of the index-th module, 0 past the end.
    virtual DWORD get_token_module_type(DWORD index);
    // A new token of the type: 0xE0010040 when no module serves it,
    // 0xE0000001 when the module makes none. Delete it with delete_token.
    virtual VXTOK_token* create_token(DWORD token_type);
    // Deletes a token this manager made through the module that made it;
    // null and tokens it did not make are left alone.
    virtual void delete_token(VXTOK_token* token);
    virtual VXTOK_host* get_held_pointer();
    // Copies every "*.DLM" of the VxTokens folder into <target>\VxTokens;
    // nothing on a pre-boot host. A failed copy ends it with its code.
    virtual void install_token_modules(const WCHAR* target);
    // 0xE0010041 (source), 0xE0010042 (read), 0xE0010043 (create or write).
    virtual void copy_module_file(const WCHAR* source, const WCHAR* destination);
    // Loads one module into the table at `index`, which must be the number
    // of modules in it (below 30). False when the host refuses the module,
    // it does not load or bind, makes no token, or repeats a type.
    virtual bool load_token_module(const WCHAR* path, DWORD index);

private:
    VXLX_token_module_entry* find_type(DWORD token_type);
    std::unique_ptr<VXLX_token_module_entry> open_module(const std::u16string& path);
    void release_module(VXLX_token_module_entry* entry);

    VXTOK_host* host_;
    // Loaded modules: the table's and the retired ones. The table points
    // into this list; tokens_ names the module that made each token.
    std::list<std::unique_ptr<VXLX_token_module_entry>> modules_;
    std::array<VXLX_token_module_entry*, VXLX_TOKEN_MODULE_MAX> table_{};
    DWORD count_ = 0;
    std::map<VXTOK_token*, VXLX_token_module_entry*> tokens_;
    HANDLE mutex_ = nullptr;
};
