// The reader manager's table: loading and unloading the modules, listing,
// opening and closing readers, installing the files.

#include "env/reader_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "util/mutex_lock.h"
#include "vxlx/error.h"
#include "win32/handles.h"
#include "win32/sync.h"

VXLX_reader_manager::VXLX_reader_manager(VXRDR_host* host) : host_(host) {
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    if (!mutex_) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
}

VXLX_reader_manager::~VXLX_reader_manager() {
    try {
        unload_reader_modules();
    } catch (...) {
        // The mutex wait failed; close what is held without it.
        for (DWORD i = 0; i < count_; ++i) close_module(table_[i]);
    }
    CloseHandle(mutex_);
}

void VXLX_reader_manager::load_reader_modules() {
    VXLX_mutex_lock lock(mutex_);
    unload_reader_modules();
    const bool preboot = (host_->get_flags() & VXLX_HOST_PREBOOT) != 0;
    const std::u16string folder = host_module_folder(*host_) + u"\\VxReaders";
    for (const std::u16string& path :
         list_module_files(folder, preboot ? u"*.DLM" : u"*.DLL")) {
        if (count_ >= VXLX_READER_MODULE_MAX) break;
        load_reader_module(path.c_str(), count_);
    }
}

void VXLX_reader_manager::unload_reader_modules() {
    VXLX_mutex_lock lock(mutex_);
    for (DWORD i = 0; i < count_; ++i) close_module(table_[i]);
    count_ = 0;
}

VXRDR_driver* VXLX_reader_manager::get_reader_driver(DWORD index) {
    return index < count_ ? table_[index].driver : nullptr;
}

DWORD VXLX_reader_manager::enumerate_readers(DWORD reader_class, VXRDR_reader_entry* entries,
                                             DWORD maximum) {
    VXLX_mutex_lock lock(mutex_);
    DWORD total = 0;
    for (DWORD i = 0; i < count_; ++i) {
        VXLX_reader_module_entry& module = table_[i];
        if (module.reader_class != reader_class) continue;
        if (!entries) {
            total += module.driver->enumerate_readers(nullptr, 0);
            continue;
        }
        const DWORD remaining = maximum - total;
        // A driver that claims more than it was given room for is held to the room.
        const DWORD filled =
            std::min(module.driver->enumerate_readers(entries + total, remaining), remaining);
        for (DWORD n = 0; n < filled; ++n) entries[total + n].module_index = i;
        total += filled;
    }
    return total;
}

VXRDR_reader* VXLX_reader_manager::open_reader(const VXRDR_reader_entry* entry) {
    VXLX_mutex_lock lock(mutex_);
    if (!entry || entry->module_index >= count_ ||
        entry->reader_class != table_[entry->module_index].reader_class)
        VXLX_throw(VXLX_ERROR_READER_NO_MODULE);
    VXLX_reader_module_entry& module = table_[entry->module_index];
    // The record's name need not be terminated.
    char name[VXRDR_NAME_CHARS + 1] = {};
    std::memcpy(name, entry->name, VXRDR_NAME_CHARS);
    try {
        module.readers.push_front(nullptr);  // the node first: a reader is never left unlisted
    } catch (const std::bad_alloc&) {
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    try {
        module.readers.front() = module.driver->open_reader(name);
    } catch (...) {
        module.readers.pop_front();
        throw;
    }
    if (!module.readers.front()) {
        module.readers.pop_front();
        VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    }
    return module.readers.front();
}

void VXLX_reader_manager::close_reader(VXRDR_reader* reader) {
    if (!reader) return;
    VXLX_mutex_lock lock(mutex_);
    // Found by its address alone: a reader already closed must not be asked
    // anything, not even its class.
    for (DWORD i = 0; i < count_; ++i) {
        VXLX_reader_module_entry& module = table_[i];
        for (auto before = module.readers.before_begin(), it = module.readers.begin();
             it != module.readers.end(); before = it++) {
            if (*it != reader) continue;
            module.readers.erase_after(before);
            module.driver->close_reader(reader);
            return;
        }
    }
}

VXRDR_host* VXLX_reader_manager::get_held_pointer() { return host_; }

void VXLX_reader_manager::install_reader_modules(const WCHAR* target) {
    if ((host_->get_flags() & VXLX_HOST_PREBOOT) != 0 || !target) return;
    install_module_files(host_module_folder(*host_), target, u"VxReaders",
                         [this](const WCHAR* source, const WCHAR* destination) {
                             copy_module_file(source, destination);
                         });
}

void VXLX_reader_manager::copy_module_file(const WCHAR* source, const WCHAR* destination) {
    copy_module_file_with(source, destination,
                          {VXLX_ERROR_READER_COPY_OPEN, VXLX_ERROR_READER_COPY_READ,
                           VXLX_ERROR_READER_COPY_WRITE});
}

bool VXLX_reader_manager::load_reader_module(const WCHAR* path, DWORD index) {
    if (!path) return false;
    VXLX_mutex_lock lock(mutex_);
    if (index != count_ || index >= VXLX_READER_MODULE_MAX) return false;
    if (!open_module(path, table_[index])) return false;
    ++count_;
    return true;
}

// A module that fails in any way is skipped; `entry` is left empty.
bool VXLX_reader_manager::open_module(const std::u16string& path,
                                      VXLX_reader_module_entry& entry) {
    if (!host_allows_module(*host_, path)) return false;
    VXLX_reader_module_entry loaded;
    loaded.module.reset(LoadLibraryExW(path.c_str(), nullptr, 0));
    if (!loaded.module) return false;
    loaded.make = bind_export<VXRDR_new_fn>(loaded.module.get(), "VXRDR_new");
    loaded.destroy = bind_export<VXRDR_delete_fn>(loaded.module.get(), "VXRDR_delete");
    if (!loaded.make || !loaded.destroy) return false;
    try {
        loaded.driver = loaded.make(host_);
        if (!loaded.driver) return false;
        loaded.reader_class = loaded.driver->get_reader_class();
    } catch (...) {
        close_module(loaded);  // a driver that fails at once serves nobody
        return false;
    }
    entry = std::move(loaded);
    return true;
}

// The readers go first: each belongs to the driver that opened it.
void VXLX_reader_manager::close_module(VXLX_reader_module_entry& entry) noexcept {
    for (VXRDR_reader* reader : entry.readers) {
        try {
            entry.driver->close_reader(reader);
        } catch (...) {
            // A reader that fails to close is dropped; the driver goes next.
        }
    }
    entry.readers.clear();
    if (entry.driver) {
        try {
            entry.destroy(entry.driver);
        } catch (...) {
            // The module is freed whatever its delete did.
        }
    }
    entry = VXLX_reader_module_entry{};
}
