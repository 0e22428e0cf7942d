// The token manager's table: loading and unloading the modules, making and
// deleting tokens through the module that made them, installing the files.

#include "vxlx/token_manager.h"

#include <new>
#include <optional>

#include "env/module_files.h"
#include "util/mutex_lock.h"
#include "vxlx/error.h"
#include "win32/handles.h"
#include "win32/sync.h"

struct VXLX_token_module_entry {
    DWORD type = 0;
    VXLX_library module;
    DWORD use_count = 0;          // token objects alive
    VXTOK_new_fn make = nullptr;
    VXTOK_delete_fn destroy = nullptr;
    bool retired = false;         // unloaded from the table while tokens lived
};

namespace {

// A token that asks a module for its type, and is deleted by it afterwards;
// none when the module makes no token.
std::optional<DWORD> temporary_token_type(VXLX_token_module_entry& entry, VXTOK_host* host) {
    VXTOK_token* token = entry.make(host);
    if (!token) return std::nullopt;
    DWORD type = 0;
    try {
        type = token->get_type();
    } catch (...) {
        entry.destroy(token);
        throw;
    }
    entry.destroy(token);
    return type;
}

}  // namespace

VXLX_token_manager::VXLX_token_manager(VXTOK_host* host) : host_(host) {
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    if (!mutex_) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
}

VXLX_token_manager::~VXLX_token_manager() {
    try {
        unload_token_modules();
    } catch (...) {
        // The mutex wait failed; nothing is freed that a token might still need.
    }
    // Retired modules keep their library reference: their tokens may live on.
    for (auto& entry : modules_) static_cast<void>(entry->module.release());
    CloseHandle(mutex_);
}

void VXLX_token_manager::load_token_modules() {
    VXLX_mutex_lock lock(mutex_);
    unload_token_modules();
    const bool preboot = (host_->get_flags() & VXLX_HOST_PREBOOT) != 0;
    const std::u16string folder = host_module_folder(*host_) + u"\\VxTokens";
    for (const std::u16string& path :
         list_module_files(folder, preboot ? u"*.DLM" : u"*.DLL")) {
        if (count_ >= VXLX_TOKEN_MODULE_MAX) break;
        load_token_module(path.c_str(), count_);
    }
}

void VXLX_token_manager::unload_token_modules() {
    VXLX_mutex_lock lock(mutex_);
    for (DWORD i = 0; i < count_; ++i) {
        VXLX_token_module_entry* entry = table_[i];
        table_[i] = nullptr;
        entry->retired = true;
        if (entry->use_count == 0) release_module(entry);
    }
    count_ = 0;
}

DWORD VXLX_token_manager::get_token_module_type(DWORD index) {
    VXLX_mutex_lock lock(mutex_);
    return index < count_ ? table_[index]->type : 0;
}

VXTOK_token* VXLX_token_manager::create_token(DWORD token_type) {
    VXLX_mutex_lock lock(mutex_);
    VXLX_token_module_entry* entry = find_type(token_type);
    if (!entry) VXLX_throw(VXLX_ERROR_TOKEN_NO_MODULE);
    VXTOK_token* token = entry->make(host_);
    if (!token) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    try {
        tokens_.emplace(token, entry);
    } catch (const std::bad_alloc&) {
        entry->destroy(token);
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    ++entry->use_count;
    return token;
}

void VXLX_token_manager::delete_token(VXTOK_token* token) {
    if (!token) return;
    VXLX_mutex_lock lock(mutex_);
    const auto made = tokens_.find(token);
    if (made == tokens_.end()) return;  // not ours: the module that made it deletes it
    VXLX_token_module_entry* entry = made->second;
    tokens_.erase(made);
    if (entry->use_count > 0) --entry->use_count;
    entry->destroy(token);
    if (entry->retired && entry->use_count == 0) release_module(entry);
}

VXTOK_host* VXLX_token_manager::get_held_pointer() { return host_; }

void VXLX_token_manager::install_token_modules(const WCHAR* target) {
    if ((host_->get_flags() & VXLX_HOST_PREBOOT) != 0 || !target) return;
    install_module_files(host_module_folder(*host_), target, u"VxTokens",
                         [this](const WCHAR* source, const WCHAR* destination) {
                             copy_module_file(source, destination);
                         });
}

void VXLX_token_manager::copy_module_file(const WCHAR* source, const WCHAR* destination) {
    copy_module_file_with(source, destination,
                          {VXLX_ERROR_TOKEN_COPY_OPEN, VXLX_ERROR_TOKEN_COPY_READ,
                           VXLX_ERROR_TOKEN_COPY_WRITE});
}

bool VXLX_token_manager::load_token_module(const WCHAR* path, DWORD index) {
    if (!path) return false;
    VXLX_mutex_lock lock(mutex_);
    if (index != count_ || index >= VXLX_TOKEN_MODULE_MAX) return false;
    std::unique_ptr<VXLX_token_module_entry> entry = open_module(path);
    if (!entry) return false;
    modules_.push_back(std::move(entry));
    table_[count_++] = modules_.back().get();
    return true;
}

// A module that fails in any way is skipped: it is freed when `entry` goes.
std::unique_ptr<VXLX_token_module_entry> VXLX_token_manager::open_module(
    const std::u16string& path) {
    if (!host_allows_module(*host_, path)) return nullptr;
    auto entry = std::make_unique<VXLX_token_module_entry>();
    entry->module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!entry->module) return nullptr;
    entry->make = bind_export<VXTOK_new_fn>(entry->module.get(), "VXTOK_new");
    entry->destroy = bind_export<VXTOK_delete_fn>(entry->module.get(), "VXTOK_delete");
    if (!entry->make || !entry->destroy) return nullptr;
    std::optional<DWORD> type;
    try {
        type = temporary_token_type(*entry, host_);
    } catch (...) {
        return nullptr;  // a module whose token fails at once serves nobody
    }
    if (!type) return nullptr;
    entry->type = *type;
    if (find_type(entry->type)) return nullptr;  // the first module found for a type wins
    return entry;
}

VXLX_token_module_entry* VXLX_token_manager::find_type(DWORD token_type) {
    for (DWORD i = 0; i < count_; ++i) {
        if (table_[i]->type == token_type) return table_[i];
    }
    return nullptr;
}

void VXLX_token_manager::release_module(VXLX_token_module_entry* entry) {
    modules_.remove_if([entry](const auto& held) { return held.get() == entry; });
}
