#pragma once
// Type-library registration as its registry effects. A server describes its
// library (there are no type-library files here): the LIBID, version, help
// text and the interfaces it declares, all taken as OLE Automation
// interfaces. Registering writes
//
//   HKCR\TypeLib\{LIBID}\<major>.<minor>        = help text
//        ...\0\win32 (32-bit view) or \0\win64   = the library's path
//        ...\FLAGS = "0", ...\HELPDIR           = the help folder
//   HKCR\Interface\{IID}                        = the interface's name
//        ...\ProxyStubClsid, \ProxyStubClsid32  = the Automation marshaller
//        ...\TypeLib = {LIBID}, value Version   = "<major>.<minor>"
//
// and unregistering removes them (the LIBID key only when no other version
// is left under it). Registry failures stop the run with HRESULT_FROM_WIN32.

#include <span>

#include "com/guid.h"
#include "com/hresult.h"

using LPCOLESTR = const WCHAR*;

namespace com {

struct TypeLibInterface {
    const IID* iid;
    const char16_t* name;
};

struct TypeLibrary {
    const GUID* libid;
    WORD major_version;
    WORD minor_version;
    const char16_t* help_text;
    std::span<const TypeLibInterface> interfaces;
};

}  // namespace com

// `path` is the file that holds the library (the server module); a null
// `help_dir` gives its folder.
HRESULT RegisterTypeLib(const com::TypeLibrary& library, LPCOLESTR path, LPCOLESTR help_dir);
HRESULT UnRegisterTypeLib(const com::TypeLibrary& library);
