#pragma once
// What the token and reader managers share about module files: finding them
// in a module folder in the platform's sorted order, asking the host whether
// one may load, owning a loaded library, and copying a module file to a
// target installation in fixed pieces with the caller's error codes.

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vxlx/host.h"
#include "win32/module.h"
#include "win32/types.h"

// Owns one reference of a loaded library; freed when the holder goes.
struct VXLX_library_release {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using VXLX_library = std::unique_ptr<std::remove_pointer_t<HMODULE>, VXLX_library_release>;

// The error codes of one manager's copy: source cannot be opened, read
// failure or short read, destination cannot be created or written.
struct VXLX_copy_codes {
    DWORD open_source;
    DWORD read;
    DWORD write;
};

// Full paths of the files in `folder` matching `pattern` ("*.DLL"), in the
// platform's order (ordinal, ignoring case), so the first file found for a
// type is always the same one. A missing folder gives none.
std::vector<std::u16string> list_module_files(const std::u16string& folder,
                                              const char16_t* pattern);

// The module folder of the host, without a trailing backslash.
template <class Host>
std::u16string host_module_folder(Host& host) {
    WCHAR buffer[VXLX_PATH_CHARS] = {};
    host.get_module_dir(buffer);
    buffer[VXLX_PATH_CHARS - 1] = u'\0';
    return buffer;
}

// The request-2 form of `path`; false when the path does not fit its 260
// characters (such a module could not be named to the host, so it is refused).
bool make_verify_request(const std::u16string& path, VXLX_verify_request& request);

// Control request 2: the module is refused only when the host answers and
// its result is 0; a host that does not answer lets it load.
template <class Host>
bool host_allows_module(Host& host, const std::u16string& path) {
    VXLX_verify_request request{};
    if (!make_verify_request(path, request)) return false;
    request.result = 1;
    const DWORD answered =
        host.control(VXLX_CONTROL_VERIFY_MODULE, &request, sizeof request, nullptr, nullptr);
    return answered == 0 || request.result != 0;
}

// Binds an export by name; null when the module lacks it.
template <class Function>
Function bind_export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(module, name));
}

// Copies `source` over `destination` (created always, unshared) in pieces of
// 16384 bytes. Throws codes.open_source, codes.read or codes.write; both
// files are closed on every path. A failed copy may leave a partial
// destination behind.
void copy_module_file_with(const WCHAR* source, const WCHAR* destination,
                           const VXLX_copy_codes& codes);

// Makes the target's module folder; an existing one is kept. A folder that
// cannot be made shows as the first copy's failure.
void make_module_target_folder(const std::u16string& folder);

// Copies every "*.DLM" of `<module folder>\<folder>` into `<target>\<folder>`
// (made when missing) through `copy`, which throws to end the installation.
template <class Copy>
void install_module_files(const std::u16string& module_folder, const std::u16string& target,
                          const char16_t* folder, Copy&& copy) {
    const std::u16string into = target + u"\\" + folder;
    make_module_target_folder(into);
    for (const std::u16string& source :
         list_module_files(module_folder + u"\\" + folder, u"*.DLM")) {
        const std::u16string name = source.substr(source.rfind(u'\\') + 1);
        copy(source.c_str(), (into + u"\\" + name).c_str());
    }
}
