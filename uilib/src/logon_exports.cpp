// The logon exports: the logon method dialog for a caller's logon user, with
// or without Recover and Single Sign On, and its database variant.

#include "database_logon_dialog.h"
#include "library_app.h"
#include "vxui/logon.h"

extern "C" {

INT VXUI_logon_client(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
                      DWORD flags, HWND parent) {
    if (!vxui::start_library()) return VXUI_LOGON_CANCEL;
    CLogonDlg dialog(vxui::parent_object(parent));
    return dialog.Run(user, target, preferred_method, flags);
}

INT VXUI_logon(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
               DWORD flags, HWND parent) {
    return VXUI_logon_client(user, target, preferred_method,
                             flags | VXUI_LOGON_HIDE_RECOVER | VXUI_LOGON_HIDE_SINGLE_SIGN_ON,
                             parent);
}

INT VXUI_logon_database(VXUI_logon_user* user, VXUI_connection_store_object* store,
                        DWORD preferred_method, DWORD current_connection, DWORD flags,
                        HWND parent, DWORD* connection_id) {
    if (!vxui::start_library()) {
        if (connection_id) *connection_id = current_connection;
        return VXUI_LOGON_CANCEL;
    }
    CDatabaseLogonDlg dialog(vxui::parent_object(parent));
    return dialog.Run(user, store, preferred_method, current_connection, flags, connection_id);
}

}  // extern "C"
