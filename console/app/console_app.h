#pragma once
// CVxLxKrdApp: the console plug-in's application object, the spine every
// page, dialog and COM object of the plug-in stands on. Between InitInstance
// and ExitInstance it owns the client host and the one client manager bound
// to it; it embeds the crypt status monitor and knows the language folder
// the plug-in's resources and help come from.
//
// The plug-in has one (dll/), started on the first export call and ended when
// the library unloads; tests make their own. Pages and dialogs get the host,
// the manager and the monitor from it (VXLX_console_app) or in their
// constructors. Used from the host's user-interface thread.

#include <memory>
#include <string>

#include "crypt_status_monitor.h"
#include "mfc/app.h"
#include "vxlx/client_manager_ops.h"

class CVxLxKrdClientHost;
class VXLX_host;
class VXRDR_host;

class CVxLxKrdApp : public CWinApp {
    DECLARE_DYNAMIC(CVxLxKrdApp)
public:
    CVxLxKrdApp();
    ~CVxLxKrdApp() override;

    // The COM module with the object map, the base start, the language
    // resources, OLE and the rich edit control, the client host (module
    // verification switched on) and the client manager. FALSE when the host
    // or the manager cannot be made (traced; nothing is left half made).
    // Never throws.
    BOOL InitInstance() override;
    // Client manager, crypt status monitor, client host, COM module, base.
    // Never throws.
    int ExitInstance() override;
    // An error code a handler threw is traced and the message answered 0;
    // any other exception goes on.
    LRESULT ProcessWndProcException(const MSG* msg) override;

    // Null outside InitInstance..ExitInstance.
    CVxLxKrdClientHost* client_host() const { return host_.get(); }
    vxlx::ClientManagerOps* client_manager() const { return manager_.get(); }
    VXLX_crypt_status_monitor& crypt_status_monitor() { return monitor_; }

    // Where the resources and help files are taken from (set by InitInstance).
    const std::u16string& language_folder() const { return language_folder_; }
    // "<module folder>\Languages".
    const std::u16string& languages_root() const { return languages_root_; }
    // The path of the language file the resources come from; empty when
    // they are the plug-in's own.
    const std::u16string& language_file() const { return language_file_; }

    // The plug-in's module: its folder holds the settings, the log, the
    // error texts and the Languages folder.
    virtual HINSTANCE module_instance() const;

protected:
    // The client manager bound to the host's two interfaces (tests give their
    // own).
    virtual std::unique_ptr<vxlx::ClientManagerOps> make_client_manager(VXLX_host& host,
                                                                        VXRDR_host& reader_host);

    DECLARE_MESSAGE_MAP()

private:
    void load_language_resources();
    bool make_client_objects() noexcept;
    void drop_language_resources() noexcept;

    std::unique_ptr<CVxLxKrdClientHost> host_;
    std::unique_ptr<vxlx::ClientManagerOps> manager_;
    VXLX_crypt_status_monitor monitor_;
    std::u16string language_folder_;
    std::u16string languages_root_;
    HMODULE language_module_ = nullptr;  // the loaded language file, data only
    std::u16string language_file_;
};

// The module's application object, or null when it has none.
CVxLxKrdApp* VXLX_console_app();

// The application's client host, or null (no application, or not started).
CVxLxKrdClientHost* VXLX_console_host();
