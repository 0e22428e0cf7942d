// Modules as ELF shared objects behind Windows names and handles.

#include "win32/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "module_list.h"
#include "module_resources.h"
#include "win32/errors.h"
#include "win32/filter_ports.h"
#include "win32/fmifs.h"
#include "win32/paths.h"
#include "win32/psapi.h"
#include "win32/text.h"

namespace win32 {
namespace {

struct Loaded {
    unsigned references = 0;
    // Linked at load time: the loader holds it for the process's life, so
    // the last FreeLibrary leaves it where it is.
    bool load_time = false;
    std::u16string windows_path;
    std::string real_path;
    std::shared_ptr<const ResourceSection> resources;  // read on first use
};

// A file opened as data only: its resources, nothing of it mapped or run.
struct DataFile {
    std::shared_ptr<const ResourceSection> resources;
};

struct Modules {
    // Taken by every load and unload for its whole length, DllMain included;
    // recursive so DllMain may load and free modules itself.
    std::recursive_mutex loader_lock;
    // Guards the table only; never held while a module's code runs.
    std::mutex mutex;
    std::map<void*, Loaded> loaded;
    // By handle: the object's address with the low bit set, as data-file
    // handles are told apart from loaded modules.
    std::map<void*, std::unique_ptr<DataFile>> data_files;
    std::shared_ptr<const ResourceSection> program_resources;
    std::map<std::string, FARPROC> ntdll_exports;
};

Modules& modules() {
    static Modules* m = new Modules;  // modules may be freed from static destructors
    return *m;
}

// Stand-ins for the program and the pseudo-modules; only their addresses matter.
char program_tag;
char ntdll_tag;
char fltlib_tag;
char fmifs_tag;
char psapi_tag;
HMODULE const kProgram = &program_tag;

template <class F>
FARPROC as_farproc(F* function) {
    return reinterpret_cast<FARPROC>(function);
}

// What the kernel route registered.
FARPROC ntdll_export(const char* name) {
    std::lock_guard lock(modules().mutex);
    const auto it = modules().ntdll_exports.find(name);
    return it != modules().ntdll_exports.end() ? it->second : nullptr;
}

// The filter port calls over the in-process port registry (win32/filter_ports.h).
FARPROC fltlib_export(const char* name) {
    if (std::strcmp(name, "FilterConnectCommunicationPort") == 0)
        return as_farproc(&FilterConnectCommunicationPort);
    if (std::strcmp(name, "FilterSendMessage") == 0) return as_farproc(&FilterSendMessage);
    return nullptr;
}

// The system formatter (win32/fmifs.h).
FARPROC fmifs_export(const char* name) {
    return std::strcmp(name, "FormatEx") == 0 ? as_farproc(&FormatEx) : nullptr;
}

// The process's module list (win32/psapi.h).
FARPROC psapi_export(const char* name) {
    if (std::strcmp(name, "EnumProcessModules") == 0) return as_farproc(&EnumProcessModules);
    if (std::strcmp(name, "GetModuleFileNameExW") == 0) return as_farproc(&GetModuleFileNameExW);
    return nullptr;
}

// Modules no file stands for: loaded by bare name, never unloaded, without
// resources, their file in the system folder.
struct PseudoModule {
    std::u16string_view name;
    HMODULE handle;
    FARPROC (*find)(const char* name);
};

const PseudoModule kPseudoModules[] = {
    {u"ntdll.dll", &ntdll_tag, ntdll_export},
    {u"FltLib.dll", &fltlib_tag, fltlib_export},
    {u"fmifs.dll", &fmifs_tag, fmifs_export},
    {u"psapi.dll", &psapi_tag, psapi_export},
};

const PseudoModule* pseudo_module(HMODULE handle) {
    for (const PseudoModule& m : kPseudoModules)
        if (m.handle == handle) return &m;
    return nullptr;
}

std::string program_path() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, n) : std::string();
}

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool has_separator(std::u16string_view name) {
    return name.find_first_of(u"\\/") != std::u16string_view::npos || name.find(u':') == 1;
}

std::u16string with_extension(std::u16string name) {
    if (last_name(name).find(u'.') == std::u16string_view::npos) name += u".dll";
    return name;
}

bool same_base_name(std::u16string_view a, std::u16string_view b) {
    return equals_ignore_case(last_name(a), last_name(b));
}

// A pseudo-module answers to its bare name only.
const PseudoModule* pseudo_module_named(const std::u16string& name) {
    if (has_separator(name)) return nullptr;
    for (const PseudoModule& m : kPseudoModules)
        if (same_base_name(with_extension(name), m.name)) return &m;
    return nullptr;
}

// The real file a name stands for, or an error.
DWORD locate(std::u16string name, std::string& local) {
    name = with_extension(std::move(name));
    if (!has_separator(name)) {
        const std::string utf8 = utf16_to_utf8(name);
        for (const std::string& folder : {folder_of(program_path()), std::string(".")}) {
            ResolvedPath found;
            if (resolve_path(utf8_to_utf16(folder + "/" + utf8), found) == ERROR_SUCCESS &&
                ::access(found.local.c_str(), F_OK) == 0) {
                local = found.local;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_MOD_NOT_FOUND;
    }
    ResolvedPath path;
    if (const DWORD e = resolve_path(name, path)) return e;
    if (path.route != PathRoute::local) return ERROR_MOD_NOT_FOUND;
    local = path.local;
    return ERROR_SUCCESS;
}

bool unsafe_for_root(const struct stat& st) { return st.st_uid != 0 || (st.st_mode & 022); }

// The real path of the file a module name stands for: the loader checks and
// loads by it, so a link cannot point the check at one folder and the load
// at another.
DWORD locate_real(std::u16string name, std::string& local, std::string& real) {
    if (const DWORD e = locate(std::move(name), local)) return e;
    char buffer[PATH_MAX];
    if (!::realpath(local.c_str(), buffer)) return ERROR_MOD_NOT_FOUND;
    real = buffer;
    return ERROR_SUCCESS;
}

// A process running as root loads nothing that someone else could have
// changed: the file and the folder holding it must be root's and writable
// by nobody else.
DWORD check_owner(const std::string& real, const struct stat& st) {
    if (::geteuid() != 0) return ERROR_SUCCESS;
    struct stat folder;
    if (unsafe_for_root(st) || ::stat(folder_of(real).c_str(), &folder) != 0 ||
        unsafe_for_root(folder))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

DWORD check_file(const std::string& local) {
    struct stat st;
    if (::stat(local.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (const DWORD e = check_owner(local, st)) return e;
    unsigned char magic[4] = {};
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error_from_errno(errno);
    const ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    if (n != 4 || std::memcmp(magic, "\x7f" "ELF", 4) != 0) return ERROR_BAD_EXE_FORMAT;
    return ERROR_SUCCESS;
}

DWORD load_error(const char* message) {
    const std::string text = message ? message : "";
    if (text.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
    if (text.find("cannot open shared object") != std::string::npos) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

DllMainFunction dll_main_of(void* handle) {
    void* symbol = ::dlsym(handle, "DllMain");
    DllMainFunction entry = nullptr;
    static_assert(sizeof entry == sizeof symbol);
    if (symbol) std::memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

void notify(void* handle, DWORD reason) {
    if (const DllMainFunction entry = dll_main_of(handle)) entry(handle, reason, nullptr);
}

// Adds one reference to a loaded module; true when it is the first.
bool count_load(void* handle, const std::string& local, const std::string& real) {
    std::lock_guard lock(modules().mutex);
    Loaded& entry = modules().loaded[handle];
    if (entry.references++ != 0) return false;
    entry.windows_path = windows_form_of(local);
    entry.real_path = real;
    return true;
}

// Drops one reference; true when it was the last (the entry is gone then).
bool count_free(void* handle) {
    std::lock_guard lock(modules().mutex);
    const auto it = modules().loaded.find(handle);
    if (--it->second.references != 0) return false;
    modules().loaded.erase(it);
    return true;
}

bool is_loaded(HMODULE module) {
    std::lock_guard lock(modules().mutex);
    return modules().loaded.count(module) != 0;
}

// The handle of an object the process has mapped under `name`: one loaded
// through LoadLibrary, or one linked at load time, which is known from now
// on (by name and for its resources too). ERROR_MOD_NOT_FOUND when no
// mapped object has that name or it has no real file (the vDSO).
DWORD known_module(const std::string& name, HMODULE& module) {
    // Asking for an object already loaded gives its handle and a count we give back at once.
    void* handle = ::dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (!handle) return ERROR_MOD_NOT_FOUND;
    ::dlclose(handle);
    if (!is_loaded(handle)) {
        char real[PATH_MAX];
        if (!::realpath(name.c_str(), real)) return ERROR_MOD_NOT_FOUND;
        std::lock_guard lock(modules().mutex);
        Loaded& entry = modules().loaded[handle];
        if (entry.references == 0) {
            entry.references = 1;
            entry.load_time = true;
            entry.windows_path = windows_form_of(real);
            entry.real_path = real;
        }
    }
    module = handle;
    return ERROR_SUCCESS;
}

int collect_name(dl_phdr_info* info, std::size_t, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name ? info->dlpi_name : "");
    return 0;
}

// Which ELF object of the process maps `address`: the program (first in
// the list) or a library by the name it was loaded under.
struct Owner {
    const void* address = nullptr;
    int visited = 0;
    bool found = false, program = false;
    std::string name;
};

int find_owner(dl_phdr_info* info, std::size_t, void* data) {
    auto* owner = static_cast<Owner*>(data);
    const auto at = reinterpret_cast<std::uintptr_t>(owner->address);
    const bool first = owner->visited++ == 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (at >= start && at - start < segment.p_memsz) {
            owner->found = true;
            owner->program = first;
            owner->name = info->dlpi_name ? info->dlpi_name : "";
            return 1;
        }
    }
    return 0;
}

// The module that holds `address`, or ERROR_MOD_NOT_FOUND.
DWORD module_at(const void* address, HMODULE& module) {
    Owner owner;
    owner.address = address;
    ::dl_iterate_phdr(find_owner, &owner);
    if (!owner.found) return ERROR_MOD_NOT_FOUND;
    if (owner.program) {
        module = kProgram;
        return ERROR_SUCCESS;
    }
    return known_module(owner.name, module);
}

HMODULE data_handle_of(DataFile* file) {
    return reinterpret_cast<char*>(file) + 1;
}

bool is_data_file(HMODULE module) {
    std::lock_guard lock(modules().mutex);
    return modules().data_files.count(module) != 0;
}

// LOAD_LIBRARY_AS_DATAFILE: the resources of a language file or an ELF
// file, read; no loader and no DllMain sees the file.
HMODULE open_data_file(const std::u16string& name) {
    std::string local, real;
    DWORD error = locate_real(name, local, real);
    struct stat st;
    if (!error && (::stat(real.c_str(), &st) != 0 || S_ISDIR(st.st_mode)))
        error = ERROR_ACCESS_DENIED;
    auto file = std::make_unique<DataFile>();
    if (!error) error = read_resource_file(real, file->resources);
    if (error) return SetLastError(error), nullptr;
    const HMODULE handle = data_handle_of(file.get());
    std::lock_guard lock(modules().mutex);
    modules().data_files.emplace(handle, std::move(file));
    return handle;
}

}  // namespace

DWORD resources_of(HMODULE module, std::shared_ptr<const ResourceSection>& out) {
    if (pseudo_module(module)) {
        out = ResourceSection::none();
        return ERROR_SUCCESS;
    }
    std::string path;
    std::shared_ptr<const ResourceSection>* slot = nullptr;
    {
        std::lock_guard lock(modules().mutex);
        if (!module || module == kProgram) {
            slot = &modules().program_resources;
            path = program_path();
        } else if (const auto file = modules().data_files.find(module); file != modules().data_files.end()) {
            out = file->second->resources;
            return ERROR_SUCCESS;
        } else if (const auto it = modules().loaded.find(module); it != modules().loaded.end()) {
            slot = &it->second.resources;
            path = it->second.real_path;
        } else {
            return ERROR_INVALID_HANDLE;
        }
        if (*slot) {
            out = *slot;
            return ERROR_SUCCESS;
        }
    }
    // Read outside the table's lock; the loader's lock keeps the module loaded meanwhile.
    std::lock_guard loader(modules().loader_lock);
    std::shared_ptr<const ResourceSection> read;
    if (read_resource_file(path, read) != ERROR_SUCCESS) read = ResourceSection::none();
    std::lock_guard lock(modules().mutex);
    if (!module || module == kProgram) {
        slot = &modules().program_resources;
    } else {
        const auto it = modules().loaded.find(module);
        if (it == modules().loaded.end()) return ERROR_INVALID_HANDLE;
        slot = &it->second.resources;
    }
    if (!*slot) *slot = std::move(read);
    out = *slot;
    return ERROR_SUCCESS;
}

DWORD check_module_owner(std::u16string_view path) {
    if (::geteuid() != 0) return ERROR_SUCCESS;
    std::string local, real;
    if (const DWORD e = locate_real(std::u16string(path), local, real)) return e;
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) return ERROR_MOD_NOT_FOUND;
    return check_owner(real, st);
}

std::vector<HMODULE> process_modules() {
    // Names first: the loader may not be entered from inside the walk.
    std::vector<std::string> names;
    ::dl_iterate_phdr(collect_name, &names);
    std::lock_guard loader(modules().loader_lock);
    std::vector<HMODULE> list{kProgram};
    for (std::size_t i = 1; i < names.size(); ++i) {
        HMODULE module = nullptr;
        if (!names[i].empty() && known_module(names[i], module) == ERROR_SUCCESS)
            list.push_back(module);
    }
    return list;
}

void register_ntdll_export(const char* name, FARPROC function) {
    std::lock_guard lock(modules().mutex);
    if (function) modules().ntdll_exports[name] = function;
    else modules().ntdll_exports.erase(name);
}

}  // namespace win32

using namespace win32;

HMODULE LoadLibraryW(LPCWSTR file_name) { return LoadLibraryExW(file_name, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE, DWORD flags) {
    if (!file_name) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    if (flags & ~(LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_AS_DATAFILE))
        return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    const std::u16string name(file_name, text_length(file_name, 32768));
    if (flags & LOAD_LIBRARY_AS_DATAFILE) return open_data_file(name);
    if (const PseudoModule* pseudo = pseudo_module_named(name)) return pseudo->handle;
    std::string local, real;
    DWORD error = locate_real(name, local, real);
    if (!error) error = check_file(real);
    if (error) return SetLastError(error), nullptr;
    std::lock_guard loader(modules().loader_lock);
    void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        // The loader's diagnostic, as its debug output would show it: which
        // dependency or symbol a module lacked is not in the error number.
        std::fprintf(stderr, "LoadLibrary %s: %s\n", real.c_str(), reason ? reason : "failed");
        return SetLastError(load_error(reason)), nullptr;
    }
    if (count_load(handle, local, real)) {
        // Entered in the table first, so DllMain can ask for its own file name.
        const DllMainFunction entry = dll_main_of(handle);
        if (entry && !entry(handle, DLL_PROCESS_ATTACH, nullptr)) {
            entry(handle, DLL_PROCESS_DETACH, nullptr);
            count_free(handle);
            ::dlclose(handle);
            return SetLastError(ERROR_DLL_INIT_FAILED), nullptr;
        }
    }
    return handle;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == kProgram || pseudo_module(module)) return TRUE;
    {
        std::lock_guard lock(modules().mutex);
        if (modules().data_files.erase(module)) return TRUE;
    }
    std::lock_guard loader(modules().loader_lock);
    if (!is_loaded(module)) return fail(ERROR_INVALID_HANDLE);
    {
        std::lock_guard lock(modules().mutex);
        Loaded& entry = modules().loaded.find(module)->second;
        if (entry.references > 1) {
            --entry.references;
            ::dlclose(module);  // one dlclose per dlopen, so the loader's count matches ours
            return TRUE;
        }
        if (entry.load_time) return TRUE;  // the program's own link holds it
    }
    // The last reference: the module still answers for its name while it detaches.
    notify(module, DLL_PROCESS_DETACH);
    count_free(module);
    ::dlclose(module);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (!name || reinterpret_cast<std::uintptr_t>(name) < 0x10000)
        return SetLastError(ERROR_PROC_NOT_FOUND), nullptr;
    void* symbol = nullptr;
    if (is_data_file(module)) {
        return SetLastError(ERROR_PROC_NOT_FOUND), nullptr;
    } else if (const PseudoModule* pseudo = pseudo_module(module)) {
        if (const FARPROC function = pseudo->find(name)) return function;
    } else if (module == kProgram || !module) {
        symbol = ::dlsym(RTLD_DEFAULT, name);
    } else {
        {
            std::lock_guard lock(modules().mutex);
            if (!modules().loaded.count(module)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
        }
        symbol = ::dlsym(module, name);
    }
    if (!symbol) return SetLastError(ERROR_PROC_NOT_FOUND), nullptr;
    FARPROC function;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

HMODULE GetModuleHandleW(LPCWSTR module_name) {
    if (!module_name) return kProgram;
    const std::u16string name = with_extension(std::u16string(module_name, text_length(module_name, 32768)));
    const bool full = has_separator(name);
    if (const PseudoModule* pseudo = pseudo_module_named(name)) return pseudo->handle;
    std::lock_guard lock(modules().mutex);
    for (const auto& [handle, entry] : modules().loaded) {
        const bool match = full ? equals_ignore_case(entry.windows_path, name)
                                : same_base_name(entry.windows_path, name);
        if (match) return handle;
    }
    return SetLastError(ERROR_MOD_NOT_FOUND), nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    if (!module) return fail(ERROR_INVALID_PARAMETER);
    *module = nullptr;
    if (flags & ~(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS))
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard loader(modules().loader_lock);
    HMODULE found = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        if (const DWORD e = module_at(name, found)) return fail(e);
    } else if (!(found = GetModuleHandleW(name))) {
        return FALSE;
    }
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        std::lock_guard lock(modules().mutex);
        const auto it = modules().loaded.find(found);
        // A counted reference is one more dlopen, as FreeLibrary gives one dlclose back.
        if (it != modules().loaded.end() && ::dlopen(it->second.real_path.c_str(), RTLD_NOW | RTLD_NOLOAD))
            ++it->second.references;
    }
    *module = found;
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
    std::u16string path;
    if (!module || module == kProgram) {
        path = windows_form_of(program_path());
    } else if (const PseudoModule* pseudo = pseudo_module(module)) {
        path = utf8_to_utf16(machine::current_config().system_drive) + u"\\Windows\\system32\\" +
               std::u16string(pseudo->name);
    } else {
        std::lock_guard lock(modules().mutex);
        const auto it = modules().loaded.find(module);
        if (it == modules().loaded.end()) return SetLastError(ERROR_MOD_NOT_FOUND), 0;
        path = it->second.windows_path;
    }
    if (!file_name || size == 0) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    if (copy_text(file_name, size, std::u16string_view(path))) return static_cast<DWORD>(path.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}
