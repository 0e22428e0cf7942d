#pragma once
// The suite host framework as the plug-in meets it, for tests: a page site
// that records the pages handed to it and answers GetParameter from a table,
// the host's sheet over the pages it took, and a loader that
// finds a plug-in by its registry key, loads its module and makes its class
// through DllGetClassObject.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "com/com_ptr.h"
#include "obgw/obgw_host.h"
#include "win32/module.h"

namespace obgw_fake {

// One AddPage call, as the plug-in made it.
struct AddedPage {
    LONG kind = 0;
    std::u16string group;
    LONG order = 0;
    LONG style = 0;
    OBGW_PAGE_BLOCK block{};   // `display_name` points into `display_name` below
    std::u16string display_name;
    HRESULT answer = S_OK;     // what the site answered
};

// A refused parameter: GetParameter answers the code and leaves the value.
struct Refusal {
    HRESULT code;
};
// What GetParameter gives: an I4, a BSTR (a null one for std::monostate),
// an empty VARIANT (VT_EMPTY, S_OK) or a refusal.
struct Empty {};
using Parameter = std::variant<LONG, std::u16string, std::monostate, Empty, Refusal>;

class PageSite final : public IOBGWPageSite {
public:
    // Category "AdminConsole" and a full set of rendering values.
    PageSite();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }
    HRESULT AddPage(LONG kind, LPCWSTR group, LONG order, LONG style,
                    OBGW_PAGE_BLOCK* block) override;
    HRESULT GetParameter(LONG id, VARIANT* value) override;

    // Ids without a row answer E_INVALIDARG.
    std::map<LONG, Parameter> parameters;
    // AddPage's answer (a negative one: the host did not take the page,
    // which stays the plug-in's to destroy).
    HRESULT add_page_answer = S_OK;

    std::vector<AddedPage> pages;
    std::vector<LONG> asked;  // GetParameter ids, in order

    // The pages the host took (non-negative answers), for a sheet.
    std::vector<HPROPSHEETPAGE> taken_pages() const;

private:
    ULONG references_ = 1;  // lives on the test's stack
};

// The host's sheet over pages the plug-in handed over (a wizard with
// `wizard`): runs modally on the calling thread and takes the handles, as
// PropertySheetW does; its result.
INT_PTR show_sheet(const std::vector<HPROPSHEETPAGE>& pages, LPCWSTR caption, bool wizard = false);

// The host's registry key of a plug-in:
// HKLM\SOFTWARE\Orbisent\OBGW\Plugins\<category>\{CLSID}.
std::u16string plugin_key(const std::u16string& category, REFCLSID clsid);
// Writes the key with `module` as its default value.
bool register_plugin(const std::u16string& category, REFCLSID clsid, const std::u16string& module);

// A plug-in loaded the host's way. Objects made must be released before the
// loader goes (it frees the module).
class Loader {
public:
    Loader() = default;
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Reads the key's module (REG_SZ or REG_EXPAND_SZ), loads it and makes
    // the class as `iid`; the failing step's HRESULT (HRESULT_FROM_WIN32 of a
    // registry or load error).
    HRESULT create(const std::u16string& category, REFCLSID clsid, REFIID iid, void** object);
    // The same from a module named directly (loaded once).
    HRESULT create_from(const std::u16string& module, REFCLSID clsid, REFIID iid, void** object);
    HMODULE module() const { return module_; }

private:
    HMODULE module_ = nullptr;
};

}  // namespace obgw_fake
