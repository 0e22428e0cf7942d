// A class's registrar script, shared by the service program and the shells.

#include "class_script.h"

#include "com/guid_text.h"

std::u16string VXLX_class_script(REFCLSID clsid, std::u16string_view progid,
                                std::u16string_view class_name, std::u16string_view server_items,
                                REFGUID libid) {
    const std::u16string id = com::guid_text(clsid);
    const std::u16string name(class_name);
    const std::u16string independent(progid);
    // Both ProgIDs come from one name: X gives X.1, and CurVer below leads from X to X.1.
    const std::u16string versioned = independent + u".1";
    // The braces give the nesting of the keys and must stay balanced. ForceRemove clears the
    // class's own key before it is written again, while NoRemove protects the CLSID key that all
    // classes share. server_items goes in as it stands, right before the TypeLib line, so unless
    // it is empty it must end with a line break.
    return u"HKCR\n{\n"
           u"    " + versioned + u" = s '" + name + u"'\n"
           u"    {\n"
           u"        CLSID = s '" + id + u"'\n"
           u"    }\n"
           u"    " + independent + u" = s '" + name + u"'\n"
           u"    {\n"
           u"        CLSID = s '" + id + u"'\n"
           u"        CurVer = s '" + versioned + u"'\n"
           u"    }\n"
           u"    NoRemove CLSID\n"
           u"    {\n"
           u"        ForceRemove " + id + u" = s '" + name + u"'\n"
           u"        {\n"
           u"            ProgID = s '" + versioned + u"'\n"
           u"            VersionIndependentProgID = s '" + independent + u"'\n"
           u"            ForceRemove Programmable\n" +
           std::u16string(server_items) +
           u"            TypeLib = s '" + com::guid_text(libid) + u"'\n"
           u"        }\n"
           u"    }\n"
           u"}\n";
}
