// A module loaded by ui_core_test: it makes a window and sets the last
// error through its own link to the platform, which must be the host's.

#include "ui/windows.h"
#include "win32/errors.h"

extern "C" __attribute__((visibility("default"))) HWND vxui_probe_create_window(DWORD error) {
    HWND window = CreateWindowExW(0, u"Static", u"probe", 0, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    SetLastError(error);
    return window;
}
