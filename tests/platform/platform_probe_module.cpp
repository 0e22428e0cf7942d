// A module that uses the platform the way the system's modules do, for the
// test that a loaded module and its host share one platform: it opens files,
// sets the last error, reads the clock, creates COM objects and asks the WMI
// stand-in for a provider, each through the platform libraries it imports.

#include "com/activation.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/time.h"
#include "wmi/provider.h"

extern "C" {

HANDLE VXPROBE_open(const char16_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void VXPROBE_set_last_error(DWORD error) { SetLastError(error); }

void VXPROBE_system_time(FILETIME* now) { GetSystemTimeAsFileTime(now); }

HRESULT VXPROBE_create(const CLSID* clsid, const IID* iid, void** object) {
    return CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, *iid, object);
}

BOOL VXPROBE_has_provider(const char16_t* name) {
    return wmi::find_provider(name) ? TRUE : FALSE;
}

}  // extern "C"
