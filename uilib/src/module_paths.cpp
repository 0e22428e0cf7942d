// The files the modules dialog lists.

#include "module_paths.h"

#include <algorithm>
#include <memory>

#include "module_language.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/security.h"
#include "win32/text.h"

namespace vxui {
namespace {

// The buffer of section names, in characters: the most the INI call gives.
constexpr DWORD section_names_chars = 32767;

// Gives null when the library does not export the name. The cast is unchecked: Call must match the
// export's real signature.
template <class Call>
Call function_of(HMODULE library, const char* name) {
    return reinterpret_cast<Call>(GetProcAddress(library, name));
}

// unique_ptr does not call its deleter for a null pointer, so a library that failed to load is not
// freed.
struct LibraryFree {
    void operator()(void* library) const { FreeLibrary(library); }
};

}  // namespace

std::vector<std::u16string> loaded_module_paths(EnumProcessModulesCall enumerate,
                                                GetModuleFileNameExCall file_name) {
    const HANDLE process = GetCurrentProcess();
    std::vector<HMODULE> handles(max_listed_modules);
    DWORD needed = 0;
    if (!enumerate(process, handles.data(), static_cast<DWORD>(handles.size() * sizeof(HMODULE)),
                   &needed))
        return {};
    // The call reports the bytes all modules need, which may exceed the buffer. With 8-byte
    // handles, 24 bytes mean 3 modules, while 40000 bytes mean 5000 and are held to the 4096
    // handles really filled in.
    handles.resize(std::min<std::size_t>(needed / sizeof(HMODULE), handles.size()));
    std::vector<std::u16string> paths;
    for (const HMODULE handle : handles) {
        WCHAR name[module_name_chars] = {};
        const DWORD length = file_name(process, handle, name, module_name_chars);
        // A cut name can report the full buffer size as its length; keeping at most 259 of the 260
        // characters leaves the terminator out of the path.
        if (length != 0) paths.emplace_back(name, std::min(length, module_name_chars - 1));
    }
    return paths;
}

std::optional<std::vector<std::u16string>> process_module_paths() {
    // Must outlive both function pointers, which point into it. It is freed after the returned
    // list has been built.
    const std::unique_ptr<void, LibraryFree> psapi(LoadLibraryW(u"psapi.dll"));
    if (!psapi) return std::nullopt;
    const auto enumerate = function_of<EnumProcessModulesCall>(psapi.get(), "EnumProcessModules");
    const auto file_name =
        function_of<GetModuleFileNameExCall>(psapi.get(), "GetModuleFileNameExW");
    if (!enumerate || !file_name) return std::nullopt;
    return loaded_module_paths(enumerate, file_name);
}

std::vector<std::u16string> installed_module_paths(const WCHAR* ini_path) {
    std::vector<WCHAR> names(section_names_chars);
    // A null section name asks for the names of all sections, one after another in the buffer.
    const DWORD length = GetPrivateProfileStringW(nullptr, nullptr, u"", names.data(),
                                                  section_names_chars, ini_path);
    std::vector<std::u16string> paths;
    // Each name ends with a NUL; a list cut to the buffer still ends with two.
    for (std::size_t at = 0; at < length;) {
        const WCHAR* start = names.data() + at;
        // The rest of the list bounds the length. For "A.dll" and "B.dll" the position goes 0, 6,
        // 12 and the loop ends.
        const std::u16string name(start, win32::text_length(start, length - at));
        at += name.size() + 1;
        // FindFirstFileW accepts patterns, so "C:\App\*.dll" would pass the existence test through
        // whatever file it matched first.
        if (!name.empty() && name.find_first_of(u"*?") == std::u16string::npos &&
            vx_file_exists(name.c_str()))
            paths.push_back(name);
    }
    return paths;
}

}  // namespace vxui
