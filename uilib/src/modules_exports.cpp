// The modules exports: the modules dialog over the calling process or an
// INI file's list of files.

#include "library_app.h"
#include "modules_dialog.h"
#include "vxui/vxui.h"

extern "C" {

void VXUI_display_modules() {
    if (!vxui::start_library()) return;
    CModulesDlg(nullptr, nullptr).DoModal();
}

void VXUI_display_installed_modules(const WCHAR* ini_path) {
    if (!vxui::start_library()) return;
    // A null path would list the process instead: the caller asked for a file's list.
    CModulesDlg(ini_path ? ini_path : u"", nullptr).DoModal();
}

}  // extern "C"
