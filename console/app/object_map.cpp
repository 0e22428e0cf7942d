// The object map and type library of the plug-in. A class joins the plug-in
// with one row in `object_map` (its CLSID, com::create_instance<T>, its
// registrar script) and, when it declares an interface of the library, one
// row in `library_interfaces`.

#include "object_map.h"

#include <array>

#include "plugin_classes.h"
#include "tray_plugin.h"

namespace {

// The host's classes carry no registrar script: the host's own plug-in keys
// are their only registration.
const std::array<com::ClassEntry, 3> object_map{{
    {&CLSID_VxLxKrdIOBGWInterface, com::create_instance<CVxLxKrdIOBGWInterface>},
    {&CLSID_VxLxKrdIOBGWWizInterface, com::create_instance<CVxLxKrdIOBGWWizInterface>},
    {&CLSID_VxLxKrdIOBGWTrayInterface, com::create_instance<CVxLxKrdIOBGWTrayInterface>},
}};

const std::array<com::TypeLibInterface, 0> library_interfaces{};

const com::TypeLibrary type_library{&LIBID_VxLxKrd, 1, 0, u"VxLxKrd 1.0 Type Library",
                                    library_interfaces};

}  // namespace

com::ServerModule& VXLX_console_module() {
    static com::ServerModule module;
    return module;
}

std::span<const com::ClassEntry> VXLX_console_object_map() { return object_map; }

const com::TypeLibrary& VXLX_console_type_library() { return type_library; }
