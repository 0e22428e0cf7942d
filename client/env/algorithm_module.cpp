// Loading algorithm module files and keeping the process's generic module.

#include "env/algorithm_module.h"

#include <mutex>
#include <new>

#include "env/algorithm_module_test_hooks.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "win32/file_names.h"
#include "win32/module.h"
#include "win32/text.h"

namespace {

// Set once by the first slot that loads the generic module, read by every
// slot after it. Slots run outside the environment mutex (the enumerator's
// temporary ones, those of several environments), hence a lock of its own.
struct GenericModule {
    std::mutex lock;
    HMODULE module = nullptr;
    VXALG_interface table{};
};

GenericModule& generic() {
    static GenericModule instance;
    return instance;
}

// Control request 2: only a host that answers with result 0 refuses. A path
// that does not fit the request cannot be named to the host and is refused.
bool host_allows(VXLX_host& host, const std::u16string& path) {
    VXLX_verify_request request{};
    if (path.size() >= VXLX_PATH_CHARS || !win32::copy_text(request.path, VXLX_PATH_CHARS, path))
        return false;
    request.result = 1;
    const DWORD answered =
        host.control(VXLX_CONTROL_VERIFY_MODULE, &request, sizeof request, nullptr, nullptr);
    return answered == 0 || request.result != 0;
}

// A module whose export fails or gives no information entry did not load
// (a module refuses to attach this way when its start-up self-test fails).
DWORD bind_table(HMODULE module, VXALG_interface& table) {
    const auto get_interface = reinterpret_cast<VXALG_get_interface_fn>(
        GetProcAddress(module, "VXALG_get_interface"));
    if (!get_interface) return VXLX_ERROR_NO_ALGORITHM;
    if (get_interface(&table) != 0 || !table.get_info) return VXLX_ERROR_NO_ALGORITHM;
    return 0;
}

DWORD load_file(VXLX_host& host, std::u16string_view name, VXLX_algorithm_module& loaded) {
    const bool preboot = (host.get_flags() & VXLX_HOST_PREBOOT) != 0;
    const std::u16string path =
        algorithm_folder(host) + u"\\" + std::u16string(name) + (preboot ? u".DLM" : u".DLL");
    // A file that is not there is no module for the id, whatever the host
    // would say about it: the host is asked only about files that exist.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return VXLX_ERROR_NO_ALGORITHM;
    if (!host_allows(host, path)) return VXLX_ERROR_MODULE_REFUSED;
    auto table = std::make_unique<VXALG_interface>();
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (!module) return VXLX_ERROR_NO_ALGORITHM;
    const DWORD bound = bind_table(module, *table);
    if (bound != 0) {
        FreeLibrary(module);
        return bound;
    }
    loaded.module = module;
    loaded.table = std::move(table);
    return 0;
}

DWORD load_generic(VXLX_host& host, std::u16string_view name, VXLX_algorithm_module& loaded) {
    GenericModule& shared = generic();
    std::lock_guard hold(shared.lock);
    if (shared.module) {
        loaded.table = std::make_unique<VXALG_interface>(shared.table);
        loaded.module = shared.module;
        return 0;
    }
    const DWORD code = load_file(host, name, loaded);
    if (code == 0) {
        shared.module = loaded.module;
        shared.table = *loaded.table;
    }
    return code;
}

}  // namespace

bool is_generic_algorithm_name(std::u16string_view name) {
    return win32::equals_ignore_case(name, VXLX_GENERIC_ALGORITHM_NAME);
}

bool is_generic_algorithm_module(HMODULE module) {
    GenericModule& shared = generic();
    std::lock_guard hold(shared.lock);
    return module && module == shared.module;
}

std::u16string algorithm_folder(VXLX_host& host) {
    WCHAR buffer[VXLX_PATH_CHARS] = {};
    host.get_module_dir(buffer);
    buffer[VXLX_PATH_CHARS - 1] = u'\0';
    return std::u16string(buffer) + u"\\VxAlgs";
}

DWORD load_algorithm_module_file(VXLX_host& host, std::u16string_view name,
                                 VXLX_algorithm_module& loaded) {
    loaded = VXLX_algorithm_module{};
    try {
        if (is_generic_algorithm_name(name)) return load_generic(host, name, loaded);
        return load_file(host, name, loaded);
    } catch (const std::bad_alloc&) {
        if (loaded.module && !is_generic_algorithm_module(loaded.module))
            FreeLibrary(loaded.module);
        loaded = VXLX_algorithm_module{};
        return VXLX_ERROR_OUT_OF_MEMORY;
    }
}

void forget_generic_algorithm_module() {
    GenericModule& shared = generic();
    std::lock_guard hold(shared.lock);
    if (shared.module) FreeLibrary(shared.module);
    shared.module = nullptr;
    shared.table = VXALG_interface{};
}
