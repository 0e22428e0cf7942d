// Module folder and base name from the module's full path.

#include "env/module_folder.h"

#include "win32/module.h"

// Module paths are limited to MAX_PATH; a longer one comes back cut and is
// as good as none.
std::u16string module_path(HMODULE module) {
    WCHAR path[260] = {};
    const DWORD length = GetModuleFileNameW(module, path, 260);
    if (length == 0 || length >= 260) return {};
    return std::u16string(path, length);
}

std::u16string module_folder(HMODULE module) {
    std::u16string path = module_path(module);
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return {};
    path.resize(slash);
    return path;
}

std::u16string module_file_name(HMODULE module) {
    const std::u16string path = module_path(module);
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string module_base_name(HMODULE module) {
    std::u16string name = module_file_name(module);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return name;
}
