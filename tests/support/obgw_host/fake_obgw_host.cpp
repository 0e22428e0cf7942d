/*
 * Stands in for the plug-in host on both sides of a plug-in's life. Loader turns a category and
 * CLSID into a registry key, reads the module path that register_plugin stored there, and gets the
 * object from the module's class factory. The plug-in then calls PageSite, which logs each request
 * and answers from values the test can change beforehand. Pages it accepted go from taken_pages to
 * show_sheet. A Loader must outlive the objects it made, since its destructor frees their module.
 */
#include "fake_obgw_host.h"

#include "com/class_factory.h"
#include "com/guid_text.h"
#include "com/variant.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace obgw_fake {

PageSite::PageSite()
    : parameters{{OBGW_PARAMETER_CATEGORY, std::u16string(OBGW_CATEGORY_ADMIN_CONSOLE)},
                 {4, LONG{0xFFFFFF}},
                 {5, LONG{0x000000}},
                 {6, std::u16string(u"Tahoma")},
                 {7, LONG{8}},
                 {8, LONG{0}},
                 {9, LONG{0x808080}},
                 {10, LONG{0xFFFFFF}},
                 {11, std::u16string(u"Arial")},
                 {12, LONG{10}},
                 {13, LONG{1}}} {}

HRESULT PageSite::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IOBGWPageSite) {
        *object = static_cast<IOBGWPageSite*>(this);
        // The caller gets its own reference, as COM requires. Release only counts down and deletes
        // nothing, so the site's lifetime stays with whoever declared it.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Each call is recorded, even one answered with a failure, together with the answer in force at
// that moment. Changing add_page_answer later therefore does not alter which earlier pages count
// as taken.
HRESULT PageSite::AddPage(LONG kind, LPCWSTR group, LONG order, LONG style,
                          OBGW_PAGE_BLOCK* block) {
    AddedPage page;
    page.kind = kind;
    if (group) page.group = group;
    page.order = order;
    page.style = style;
    if (block) {
        page.block = *block;
        if (block->display_name) page.display_name = block->display_name;
    }
    page.answer = add_page_answer;
    pages.push_back(std::move(page));
    pages.back().block.display_name = pages.back().display_name.c_str();
    return add_page_answer;
}

HRESULT PageSite::GetParameter(LONG id, VARIANT* value) {
    // Logged before any check, so asked also shows ids that were unknown or refused.
    asked.push_back(id);
    if (!value) return E_POINTER;
    auto row = parameters.find(id);
    if (row == parameters.end()) return E_INVALIDARG;
    if (const auto* refusal = std::get_if<Refusal>(&row->second)) return refusal->code;
    // This frees what the VARIANT held, so the caller must have initialised it. It also leaves
    // VT_EMPTY, which is the whole answer for an Empty row, as no branch below matches one. A
    // Refusal has returned already, with the value untouched.
    VariantClear(value);
    if (const auto* number = std::get_if<LONG>(&row->second)) {
        value->vt = VT_I4;
        value->lVal = *number;
    } else if (const auto* text = std::get_if<std::u16string>(&row->second)) {
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
        // A null BSTR is a valid answer for a std::monostate row, so a failed allocation has to be
        // told apart by its error code and an empty VARIANT.
        if (!value->bstrVal) {
            value->vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
    } else if (std::holds_alternative<std::monostate>(row->second)) {
        value->vt = VT_BSTR;
        value->bstrVal = nullptr;
    }
    return S_OK;
}

std::vector<HPROPSHEETPAGE> PageSite::taken_pages() const {
    std::vector<HPROPSHEETPAGE> taken;
    for (const AddedPage& page : pages)
        if (page.answer >= 0) taken.push_back(page.block.page);
    return taken;
}

INT_PTR show_sheet(const std::vector<HPROPSHEETPAGE>& pages, LPCWSTR caption, bool wizard) {
    // The header wants a pointer to non-const handles, hence the copy. It lives until the modal
    // PropertySheetW call returns.
    std::vector<HPROPSHEETPAGE> handles = pages;
    PROPSHEETHEADERW header{};
    header.dwSize = PROPSHEETHEADERW_V2_SIZE;
    header.dwFlags = wizard ? PSH_WIZARD : PSH_DEFAULT;
    header.pszCaption = caption;
    header.nPages = static_cast<UINT>(handles.size());
    header.phpage = handles.data();
    return PropertySheetW(&header);
}

std::u16string plugin_key(const std::u16string& category, REFCLSID clsid) {
    return std::u16string(OBGW_PLUGINS_KEY) + u"\\" + category + u"\\" + com::guid_text(clsid);
}

bool register_plugin(const std::u16string& category, REFCLSID clsid, const std::u16string& module) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, plugin_key(category, clsid).c_str(), 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the terminator: a path of 10 characters is written as 22
    // bytes.
    const LSTATUS written =
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                       static_cast<DWORD>((module.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return written == ERROR_SUCCESS;
}

Loader::~Loader() {
    if (module_) FreeLibrary(module_);
}

HRESULT Loader::create(const std::u16string& category, REFCLSID clsid, REFIID iid,
                       void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, plugin_key(category, clsid).c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    WCHAR path[1024] = {};
    DWORD type = 0;
    // One character is held back from the size. The buffer starts zeroed, so a value stored
    // without its terminator still ends in a null. A value over 2046 bytes makes the query fail
    // instead of being cut.
    DWORD size = sizeof path - sizeof(WCHAR);
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    // The plug-ins' own registration writes REG_EXPAND_SZ; the paths hold no
    // variables here, so both read as they stand.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    return create_from(path, clsid, iid, object);
}

HRESULT Loader::create_from(const std::u16string& module, REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only the first call loads a module. Later calls ignore the module name and use the one
    // already held, so each plug-in module needs its own Loader.
    if (!module_) {
        module_ = LoadLibraryW(module.c_str());
        if (!module_) return HRESULT_FROM_WIN32(GetLastError());
    }
    const auto get_class_object = reinterpret_cast<DllGetClassObjectFunction>(
        GetProcAddress(module_, "DllGetClassObject"));
    if (!get_class_object) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    IClassFactory* factory = nullptr;
    HRESULT result = get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result)) return result;
    result = factory->CreateInstance(nullptr, iid, object);
    // The factory is needed only for this one object, so its reference is dropped whether or not
    // CreateInstance succeeded, and the creation result is what the caller sees.
    factory->Release();
    return result;
}

}  // namespace obgw_fake
