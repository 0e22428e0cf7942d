#pragma once
// The plug-in's two host classes: CVxLxKrdIOBGWInterface gives the host's
// consoles their pages (About, Encryption, Backup and Recovery), the status
// line and the properties; CVxLxKrdIOBGWWizInterface gives the suite's setup
// wizard its drive-selection page. Both sit in the object map without a
// registrar script.
//
// No error leaves a method: codes and exceptions end as the method's
// HRESULT. Host calls may come on any thread; the process-wide flags are
// atomic.

#include <atomic>
#include <string>

#include "com/server_object.h"
#include "obgw/obgw_host.h"

// {414620BB-D08B-4E8E-969E-5F052201DECB}
inline constexpr CLSID CLSID_VxLxKrdIOBGWInterface{
    0x414620BB, 0xD08B, 0x4E8E, {0x96, 0x9E, 0x5F, 0x05, 0x22, 0x01, 0xDE, 0xCB}};
// {285E446A-D046-4DC7-B460-1B96A88D33A2}
inline constexpr CLSID CLSID_VxLxKrdIOBGWWizInterface{
    0x285E446A, 0xD046, 0x4DC7, {0xB4, 0x60, 0x1B, 0x96, 0xA8, 0x8D, 0x33, 0xA2}};

// The plug-in ids the host reads through GetPluginId, written as the host
// knows them.
inline constexpr WCHAR VXLX_CONSOLE_PLUGIN_ID[] = u"{414620BB-D08B-4e8e-969E-5F052201DECB}";
inline constexpr WCHAR VXLX_WIZARD_PLUGIN_ID[] = u"{285E446A-D046-4dc7-B460-1B96A88D33A2}";

// GetStatus answers.
inline constexpr LONG VXLX_STATUS_PARTLY_ENCRYPTED = 0;
inline constexpr LONG VXLX_STATUS_ENCRYPTED = 1;
inline constexpr LONG VXLX_STATUS_NOT_ACTIVE = 2;

// Set when a console AddPages saw the category "AdminConsole" and never
// cleared: the pages gate their own actions on local access, so a later user
// console in the same process gains nothing from it.
bool VXLX_admin_console() noexcept;
// Set by Action(eOBGW_LSA_ENABLE) of either class to the opposite of the
// value; read by the setup-wizard page.
bool VXLX_not_activating() noexcept;

// What both host classes do alike: the traces of construction and release,
// the properties and actions with the LSA flag they share, and AddPages'
// frame (the category asked, the monitor started, an error code ending as
// S_FALSE) around each class's own pages. `Name` is the class's name in the
// trace lines.
template <const char* Name, class... Interfaces>
class VXLX_plugin_object : public com::ObjectRoot<com::Implements<IOBGWPlugin, IID_IOBGWPlugin>,
                                                  com::Implements<IOBGWPropertyPages,
                                                                  IID_IOBGWPropertyPages>,
                                                  com::Implements<IOBGWPluginId,
                                                                  IID_IOBGWPluginId>,
                                                  Interfaces...> {
public:
    HRESULT final_construct();
    void final_release();

    HRESULT GetProperty(LONG id, VARIANT* value) override;
    HRESULT Action(LONG id, VARIANT* value) override;
    HRESULT AddPages(IOBGWPageSite* site) override;

protected:
    // The class's pages, once the category is known and the monitor runs;
    // the result AddPages answers.
    virtual HRESULT add_pages(IOBGWPageSite& site, const std::u16string& category) = 0;

private:
    std::atomic<bool> lsa_{false};
};

inline constexpr char VXLX_CONSOLE_CLASS_NAME[] = "CVxLxKrdIOBGWInterface";
inline constexpr char VXLX_WIZARD_CLASS_NAME[] = "CVxLxKrdIOBGWWizInterface";

class CVxLxKrdIOBGWInterface
    : public VXLX_plugin_object<VXLX_CONSOLE_CLASS_NAME,
                                com::Implements<IOBGWPluginStatus, IID_IOBGWPluginStatus>> {
public:
    HRESULT GetPluginId(LONG index, VARIANT* id) override;
    // 2 with string 32 or 33 while not active or deactivating; else 1 when
    // every fixed volume is in the crypt letter table with a mode, 0 and
    // string 34 when not. E_UNEXPECTED (nothing written) when the state
    // cannot be read.
    HRESULT GetStatus(LONG* status, BSTR* text) override;

protected:
    // Rendering, then the pages of the console (all three once an
    // administrator console was seen, else the Encryption Status page). The
    // last page's result.
    HRESULT add_pages(IOBGWPageSite& site, const std::u16string& category) override;
};

class CVxLxKrdIOBGWWizInterface : public VXLX_plugin_object<VXLX_WIZARD_CLASS_NAME> {
public:
    HRESULT GetPluginId(LONG index, VARIANT* id) override;

protected:
    // Rendering (once per process), then the drive-selection page;
    // E_OUTOFMEMORY when the host refuses it.
    HRESULT add_pages(IOBGWPageSite& site, const std::u16string& category) override;
};
