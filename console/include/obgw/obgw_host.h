#pragma once
// The suite host framework's side of the plug-in contract: the interfaces a
// plug-in implements, the page site the host hands to AddPages, the page
// block a page travels in, and the host's other names the plug-ins use.
//
// The host finds a plug-in under the key OBGW_PLUGINS_KEY\<category>\{CLSID}
// of HKLM (default value: the module path) and creates the class
// in process through the module's class factory. All methods answer an
// HRESULT; what the host does inside is its own business.

#include "com/unknown.h"
#include "com/variant.h"
#include "ui/dialogs.h"
#include "ui/property_sheets.h"

// The host's plug-in keys and the categories this system registers under.
inline constexpr WCHAR OBGW_PLUGINS_KEY[] = u"SOFTWARE\\Orbisent\\OBGW\\Plugins";
inline constexpr WCHAR OBGW_CATEGORY_ADMIN_CONSOLE[] = u"AdminConsole";
inline constexpr WCHAR OBGW_CATEGORY_USER_CONSOLE[] = u"UserConsole";
inline constexpr WCHAR OBGW_CATEGORY_AUTH_DOMAINS[] = u"UIElements\\AuthDomains";
inline constexpr WCHAR OBGW_CATEGORY_TRAY_ICON[] = u"TrayIcon";

// Action ids of IOBGWPlugin.
inline constexpr LONG eOBGW_ACTION_NONE = 1;
// The value is a VARIANT_BOOL.
inline constexpr LONG eOBGW_LSA_ENABLE = 2;

// GetParameter ids of the page site.
inline constexpr LONG OBGW_PARAMETER_CATEGORY = 3;  // BSTR
// 4..13: the rendering values (background colour .. header text font style).
inline constexpr LONG OBGW_PARAMETER_RENDERING_FIRST = 4;
inline constexpr LONG OBGW_PARAMETER_RENDERING_LAST = 13;

// AddPage's first argument, and the groups and styles of the pages.
inline constexpr LONG OBGW_PAGE_KIND = 3;
inline constexpr WCHAR OBGW_GROUP_APPLICATIONS[] = u"Applications";
inline constexpr LONG OBGW_STYLE_CONSOLE_PAGE = 12;
inline constexpr WCHAR OBGW_GROUP_DATA[] = u"Data";
inline constexpr LONG OBGW_STYLE_WIZARD_PAGE = 1;

// The page block handed to AddPage. Pointer-sized fields keep their place in
// the host's order, so the block is 44 bytes in a 32-bit process and larger
// here; `size` holds this build's size.
struct OBGW_PAGE_BLOCK {
    DWORD size;
    HPROPSHEETPAGE page;
    DWORD block_kind;  // OBGW_PAGE_BLOCK_KIND
    LPCWSTR display_name;
    DWORD reserved1;
    DWORD reserved2;
    HINSTANCE resources;  // the module the page's resources come from
    DWORD icon_id;        // OBGW_PAGE_ICON
    DWORD reserved3;
    DWORD reserved4;
    DLGPROC dialog_proc;  // console pages; null for the wizard page
};
inline constexpr DWORD OBGW_PAGE_BLOCK_KIND = 5;
inline constexpr DWORD OBGW_PAGE_ICON = 3202;

// {94B2C874-B9DB-4149-B100-3675207B3723}
inline constexpr IID IID_IOBGWPlugin{
    0x94B2C874, 0xB9DB, 0x4149, {0xB1, 0x00, 0x36, 0x75, 0x20, 0x7B, 0x37, 0x23}};
// {B437C14F-1012-417E-A127-55C84CC0B16F}
inline constexpr IID IID_IOBGWPropertyPages{
    0xB437C14F, 0x1012, 0x417E, {0xA1, 0x27, 0x55, 0xC8, 0x4C, 0xC0, 0xB1, 0x6F}};
// {8DCEF2E1-863A-40BD-B386-5E64D4D080AE}
inline constexpr IID IID_IOBGWPluginId{
    0x8DCEF2E1, 0x863A, 0x40BD, {0xB3, 0x86, 0x5E, 0x64, 0xD4, 0xD0, 0x80, 0xAE}};
// {63DA27C4-8119-4914-A6F6-901B85848A83}
inline constexpr IID IID_IOBGWPluginStatus{
    0x63DA27C4, 0x8119, 0x4914, {0xA6, 0xF6, 0x90, 0x1B, 0x85, 0x84, 0x8A, 0x83}};
// {EE919550-8B02-40BB-825E-F6AD1733E3F3}
inline constexpr IID IID_IOBGWTrayPlugin{
    0xEE919550, 0x8B02, 0x40BB, {0x82, 0x5E, 0xF6, 0xAD, 0x17, 0x33, 0xE3, 0xF3}};
// {B181DFA3-504E-4878-8244-068924F37166}
inline constexpr IID IID_IOBGWTrayNotify{
    0xB181DFA3, 0x504E, 0x4878, {0x82, 0x44, 0x06, 0x89, 0x24, 0xF3, 0x71, 0x66}};
// {6F0C83A1-3D52-4B7E-9A41-2C7E5B90D413}
inline constexpr IID IID_IOBGWPageSite{
    0x6F0C83A1, 0x3D52, 0x4B7E, {0x9A, 0x41, 0x2C, 0x7E, 0x5B, 0x90, 0xD4, 0x13}};

// The host's page site, given to AddPages.
class IOBGWPageSite : public IUnknown {
public:
    // A negative answer: the host did not take the page (the plug-in
    // destroys it).
    virtual HRESULT AddPage(LONG kind, LPCWSTR group, LONG order, LONG style,
                            OBGW_PAGE_BLOCK* block) = 0;
    // The caller owns what lands in `value` (VariantClear).
    virtual HRESULT GetParameter(LONG id, VARIANT* value) = 0;

protected:
    ~IOBGWPageSite() = default;
};

class IOBGWPlugin : public IUnknown {
public:
    virtual HRESULT GetProperty(LONG id, VARIANT* value) = 0;
    virtual HRESULT Action(LONG id, VARIANT* value) = 0;

protected:
    ~IOBGWPlugin() = default;
};

class IOBGWPropertyPages : public IUnknown {
public:
    virtual HRESULT AddPages(IOBGWPageSite* site) = 0;

protected:
    ~IOBGWPropertyPages() = default;
};

class IOBGWPluginId : public IUnknown {
public:
    virtual HRESULT GetPluginId(LONG index, VARIANT* id) = 0;

protected:
    ~IOBGWPluginId() = default;
};

class IOBGWPluginStatus : public IUnknown {
public:
    virtual HRESULT GetStatus(LONG* status, BSTR* text) = 0;

protected:
    ~IOBGWPluginStatus() = default;
};

class IOBGWTrayPlugin : public IUnknown {
public:
    // The plug-in keeps `host` referenced until it ends.
    virtual HRESULT Init(IUnknown* host) = 0;

protected:
    ~IOBGWTrayPlugin() = default;
};

class IOBGWTrayNotify : public IUnknown {
public:
    virtual HRESULT Notify(DWORD first, DWORD second) = 0;

protected:
    ~IOBGWTrayNotify() = default;
};

// The registered window message the tray plug-in broadcasts.
inline constexpr WCHAR OBGW_BROADCAST_NOTIFICATION[] = u"OBGW_BROADCAST_NOTIFICATION";

// The host's console program: in the folder of value BinDir under
// HKLM\Software\Orbisent\Applications, started with OBGW_ADMIN_CONSOLE_ARGUMENT.
inline constexpr WCHAR OBGW_APPLICATIONS_KEY[] = u"Software\\Orbisent\\Applications";
inline constexpr WCHAR OBGW_BIN_DIR_VALUE[] = u"BinDir";
inline constexpr WCHAR OBGW_ADMIN_CONSOLE_PROGRAM[] = u"ObAdminConsole.exe";
inline constexpr WCHAR OBGW_ADMIN_CONSOLE_ARGUMENT[] = u" {DAAB1737-052D-467C-A25A-49D5D207AB08}:2";
