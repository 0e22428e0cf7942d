#pragma once
// The plug-in's third host class, CVxLxKrdIOBGWTrayInterface: loaded by the
// host process of the TrayIcon plug-ins, it runs the deactivation watcher
// (tray_dialog.h) from Init until its final release. It sits in the object
// map without a registrar script; its host key is written by the plug-in's
// registration (plugin_registration.h).
//
// No error leaves a method. Init, Notify and the release come on the host's
// calling thread.

#include <mutex>

#include "com/com_ptr.h"
#include "com/server_object.h"
#include "obgw/obgw_host.h"
#include "tray_dialog.h"

// {D8991ECD-AFBE-44DE-8C4A-483591A9578B}
inline constexpr CLSID CLSID_VxLxKrdIOBGWTrayInterface{
    0xD8991ECD, 0xAFBE, 0x44DE, {0x8C, 0x4A, 0x48, 0x35, 0x91, 0xA9, 0x57, 0x8B}};

class CVxLxKrdIOBGWTrayInterface
    : public com::ObjectRoot<com::Implements<IOBGWTrayPlugin, IID_IOBGWTrayPlugin>,
                             com::Implements<IOBGWTrayNotify, IID_IOBGWTrayNotify>> {
public:
    HRESULT final_construct();
    // Stops the watcher: its thread is joined, a box it shows is ended.
    void final_release();

    // Keeps a counted reference to `host` (replacing an earlier one) and
    // starts the watcher; a second Init keeps the watcher that runs.
    // E_UNEXPECTED when no watcher thread could be started.
    HRESULT Init(IUnknown* host) override;
    // Posts WM_TRAY_NOTIFY with the values to the watcher's window, which is
    // never made: nothing is delivered anywhere. S_OK.
    HRESULT Notify(DWORD first, DWORD second) override;

private:
    std::mutex mutex_;
    // Declared first so that it goes last: the host's interface is let go
    // once the watcher (stopped by final_release) is gone.
    com::ComPtr<IUnknown> host_;
    CVxLxKrdTrayDialog watcher_;
};
