// Type-library registration written as a registrar script, so adding and
// removing are one description run both ways.

#include "com/type_library.h"

#include <string>
#include <vector>

#include "com/guid_text.h"
#include "com/registrar.h"
#include "win32/format.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// {00020424-0000-0000-C000-000000000046}: the Automation marshaller.
constexpr char16_t automation_marshaller[] = u"{00020424-0000-0000-C000-000000000046}";

// Only the per-library placeholders get their values here; run() appends PLATFORM, PATH and
// HELPDIR, so a placeholder added to this text needs a matching entry in one of the two places.
std::u16string script_of(const com::TypeLibrary& library,
                         std::vector<com::Replacement>& replacements) {
    std::u16string script = u"HKCR {\n NoRemove TypeLib {\n  '%LIBID%' {\n   '%VERSION%' = s '%HELP%' {\n"
                            u"    '0' { '%PLATFORM%' = s '%PATH%' }\n"
                            u"    FLAGS = s '0'\n    HELPDIR = s '%HELPDIR%'\n   }\n  }\n }\n"
                            u" NoRemove Interface {\n";
    // The index keeps the placeholder names distinct: a library with two interfaces yields IID0,
    // NAME0, IID1 and NAME1, while LIBID and VERSION are shared by both entries.
    for (std::size_t i = 0; i < library.interfaces.size(); ++i) {
        const std::u16string n = win32::utf8_to_utf16(std::to_string(i));
        script += u"  ForceRemove '%IID" + n + u"%' = s '%NAME" + n + u"%' {\n" +
                  u"   ProxyStubClsid = s '" + automation_marshaller + u"'\n" +
                  u"   ProxyStubClsid32 = s '" + automation_marshaller + u"'\n" +
                  u"   TypeLib = s '%LIBID%' { val Version = s '%VERSION%' }\n  }\n";
        // `iid` is dereferenced here, so an interface entry must carry a non-null one.
        replacements.emplace_back(u"IID" + n, com::guid_text(*library.interfaces[i].iid));
        replacements.emplace_back(u"NAME" + n, library.interfaces[i].name);
    }
    script += u" }\n}\n";
    replacements.emplace_back(u"LIBID", com::guid_text(*library.libid));
    // Both version parts are written in hexadecimal, as TypeLib keys expect: major 1, minor 10
    // becomes "1.a".
    replacements.emplace_back(u"VERSION", win32::format_wide(u"%x.%x", library.major_version,
                                                             library.minor_version));
    replacements.emplace_back(u"HELP", library.help_text ? library.help_text : u"");
    return script;
}

HRESULT run(const com::TypeLibrary& library, std::u16string path, std::u16string help_dir,
            bool do_register) {
    std::vector<com::Replacement> replacements;
    const std::u16string script = script_of(library, replacements);
    // The platform is a key name in the script, not a value, so removal has to run under the same
    // registry view as registration to name the same key.
    const bool wow32 = win32::default_registry_view() == win32::RegistryView::wow32;
    replacements.emplace_back(u"PLATFORM", wow32 ? u"win32" : u"win64");
    replacements.emplace_back(u"PATH", std::move(path));
    replacements.emplace_back(u"HELPDIR", std::move(help_dir));
    return com::run_registry_script(script, replacements, do_register);
}

}  // namespace

HRESULT RegisterTypeLib(const com::TypeLibrary& library, LPCOLESTR path, LPCOLESTR help_dir) {
    if (!path || !library.libid) return E_INVALIDARG;
    std::u16string folder = help_dir ? std::u16string(help_dir) : std::u16string(path);
    // Without a help folder, the module's own folder is used: "C:\App\x.tlb" gives "C:\App", and a
    // bare "x.tlb" gives an empty string.
    if (!help_dir) folder = folder.substr(0, folder.find_last_of(u"\\/") == std::u16string::npos
                                                 ? 0
                                                 : folder.find_last_of(u"\\/"));
    return run(library, path, std::move(folder), true);
}

HRESULT UnRegisterTypeLib(const com::TypeLibrary& library) {
    if (!library.libid) return E_INVALIDARG;
    // The path and help folder fill only values, never key names, so removal can leave them empty.
    return run(library, u"", u"", false);
}
