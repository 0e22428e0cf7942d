/*
 * Answers the host's calls on the console and setup-wizard classes and drives the windows of the
 * pages they hand over. AddPages asks the host for its category, starts the monitor, reads the
 * rendering settings and then creates property-sheet pages whose dialog procedures live here. When
 * the host opens such a page, its procedure makes a page object through the factory table, keeps
 * it in a map by window and ends it at WM_NCDESTROY. Errors travel inside as exceptions and turn
 * into HRESULTs or message answers at the outermost function. The administrator and not-activating
 * flags are shared by the whole process, while the LSA flag belongs to each object.
 */
#include "plugin_classes.h"

#include <cwctype>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "client_host.h"
#include "console_app.h"
#include "console_strings.h"
#include "fixed_volumes.h"
#include "mfc/module_state.h"
#include "ob_rendering.h"
#include "page_factory.h"
#include "ui/gdi.h"
#include "ui/messages.h"
#include "util/trace_scope.h"
#include "vxlx/crypt_letter.h"
#include "vxlx/error.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

constexpr UINT IDS_NOT_ACTIVATED = 32;
constexpr UINT IDS_DEACTIVATING = 33;
constexpr UINT IDS_NOT_ALL_ENCRYPTED = 34;
constexpr UINT IDS_ABOUT_NAME = 58;
constexpr UINT IDS_ENCRYPTION_NAME = 59;
constexpr UINT IDS_BACKUP_NAME = 60;
constexpr UINT IDS_ABOUT_TITLE = 3101;
constexpr UINT IDS_ENCRYPTION_MANAGEMENT_TITLE = 3106;
constexpr UINT IDS_ENCRYPTION_STATUS_TITLE = 3114;
constexpr UINT IDS_BACKUP_TITLE = 4065;
// create_page cuts a longer title to this many UTF-16 units.
constexpr std::size_t title_limit = 260;
// GetStatus treats each state other than these two as active and goes on to compare the drives.
constexpr DWORD activation_none = 0;
constexpr DWORD activation_deactivating = 3;

// Copied into a page's context when its window is made, not when the page is added, so a page
// added earlier can still see a flag set in between.
std::atomic<bool> admin_console{false};
// One flag for both classes: the last Action call in the process decides it, whichever object
// received it.
std::atomic<bool> not_activating{false};

// A COM failure while building an answer: the method returns its HRESULT.
struct ComFailure {
    HRESULT result;
};

// A COM method's body: its answer; a ComFailure thrown gives its HRESULT,
// anything else thrown is traced and gives E_UNEXPECTED.
template <class Body>
HRESULT com_method(Body&& body) {
    // ComFailure has to be caught ahead of the catch-all, or an E_OUTOFMEMORY from make_bstr would
    // reach the host as E_UNEXPECTED.
    try {
        return body();
    } catch (const ComFailure& failure) {
        return failure.result;
    } catch (...) {
        VXLX_swallow_current();
        return E_UNEXPECTED;
    }
}

// Passes the length, so embedded nulls survive. An empty text gives a zero-length BSTR rather than
// null, so null can only mean that memory ran out. The caller owns the result.
BSTR make_bstr(const std::u16string& text) {
    BSTR made = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!made) throw ComFailure{E_OUTOFMEMORY};
    return made;
}

// Throws when there is no application or it has no manager, so a caller inside com_method answers
// E_UNEXPECTED instead of following a null pointer.
vxlx::ClientManagerOps& client_manager() {
    CVxLxKrdApp* app = VXLX_console_app();
    vxlx::ClientManagerOps* manager = app ? app->client_manager() : nullptr;
    if (!manager) VXLX_throw(ERROR_INVALID_FUNCTION);
    return *manager;
}

// The path of the module the texts and icons come from (the language file
// when one is loaded).
std::u16string resource_module_path() {
    const CVxLxKrdApp* app = VXLX_console_app();
    if (app && !app->language_file().empty()) return app->language_file();
    WCHAR path[1024] = {};
    const DWORD length = GetModuleFileNameW(AfxGetResourceHandle(), path, 1024);
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so 1024 is a failure
    // here as much as 0 is; a cut path would name the wrong file.
    if (length == 0 || length >= 1024) VXLX_throw(ERROR_INVALID_FUNCTION);
    return std::u16string(path, length);
}

// What GetProperty and Action of both classes share.
HRESULT get_property(LONG id, VARIANT* value, bool lsa) {
    if (!value) return E_POINTER;
    return com_method([&]() -> HRESULT {
        com::Variant answer;
        VARIANT& made = *answer.get();
        // The type is set after the string exists: if make_bstr throws, the variant is still empty
        // and does not claim a BSTR it lacks.
        auto text = [&](const std::u16string& content) {
            made.bstrVal = make_bstr(content);
            made.vt = VT_BSTR;
        };
        auto flag = [&](bool on) {
            made.vt = VT_BOOL;
            made.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
        };
        switch (id) {
        case 1: text(u"KRD"); break;
        // Path and icon id in one text, for instance "C:\dir\module.dll,3202".
        case 2: text(resource_module_path() + u"," + u"3202"); break;
        case 3: text(VXLX_console_string(3130)); break;
        case 4: text(VXLX_console_string(3132)); break;
        case 5: text(VXLX_console_string(3131)); break;
        case 6: flag(lsa); break;
        case 200:
            made.vt = VT_I4;
            made.lVal = 2;
            break;
        case 201: flag(true); break;
        // Deactivating (3) alone answers false; a state of 0, not activated, still answers true.
        case 202: flag(client_manager().get_activation_state() != activation_deactivating); break;
        default: return E_INVALIDARG;
        }
        // The caller's old value goes only once it could be cleared.
        const HRESULT cleared = VariantClear(value);
        // A value that cannot be cleared is left as it was, and VariantClear's own code goes back
        // to the caller.
        if (FAILED(cleared)) return cleared;
        *value = made;
        // After the plain copy both variants hold the same BSTR; emptying this one leaves the
        // caller as its single owner.
        VariantInit(&made);
        return S_OK;
    });
}

// The id is judged before the value, so the "none" action succeeds with a null value and an
// unknown id gives E_INVALIDARG even then.
HRESULT action(const VXLX_trace_scope& scope, LONG id, VARIANT* value,
               std::atomic<bool>& lsa) {
    if (id == eOBGW_ACTION_NONE) return S_OK;
    if (id != eOBGW_LSA_ENABLE) return E_INVALIDARG;
    if (!value) return E_POINTER;
    // Strict on purpose of the test: type VT_BOOL and exactly VARIANT_TRUE (-1). An integer, or a
    // VT_BOOL holding 1, counts as off and is still answered with S_OK.
    const bool enabled = value->vt == VT_BOOL && value->boolVal == VARIANT_TRUE;
    lsa = enabled;
    not_activating = !enabled;
    scope.print("Received eOBGW_LSA_ENABLE=%d", enabled ? 1 : 0);
    return S_OK;
}

// Index 0 is the single id a class has. The new text is made before the old value is cleared, so
// each failure leaves the caller's variant unchanged.
HRESULT plugin_id(LONG index, VARIANT* id, const WCHAR* text) {
    if (index != 0) return E_INVALIDARG;
    if (!id) return E_POINTER;
    BSTR made = SysAllocString(text);
    if (!made) return E_OUTOFMEMORY;
    VARIANT answer;
    answer.vt = VT_BSTR;
    answer.bstrVal = made;
    const HRESULT cleared = VariantClear(id);
    // The new string has no other owner yet, so it is freed here.
    if (FAILED(cleared)) {
        SysFreeString(made);
        return cleared;
    }
    *id = answer;
    return S_OK;
}

// GetParameter(3): the host's answer, with the category when it gave one.
HRESULT read_category(IOBGWPageSite& site, std::u16string& category) {
    com::Variant value;
    const HRESULT result = site.GetParameter(OBGW_PARAMETER_CATEGORY, value.get());
    // An S_OK answer that is not a text leaves `category` untouched. AddPages passes an empty
    // string in, so such a host goes on as one without the administrator category.
    if (result == S_OK && value->vt == VT_BSTR && value->bstrVal)
        category.assign(value->bstrVal, SysStringLen(value->bstrVal));
    return result;
}

// Runs on each AddPages that got its category, so start() can be called on a monitor that was
// started before. Without an application it does nothing.
void start_monitor() {
    if (CVxLxKrdApp* app = VXLX_console_app()) app->crypt_status_monitor().start();
}

// Borrowed pointers: the page made from them owns none, so the application's objects must outlive
// it. All three are null when there is no application.
VXLX_page_context page_context() {
    CVxLxKrdApp* app = VXLX_console_app();
    return VXLX_page_context{app ? app->client_host() : nullptr,
                             app ? app->client_manager() : nullptr,
                             app ? &app->crypt_status_monitor() : nullptr,
                             admin_console.load()};
}

// The page objects of live page windows, by window: each window ends its own
// object, so two windows of one kind never share one.
class PageWindows {
public:
    VXLX_console_page* find(HWND window) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pages_.find(window);
        return found == pages_.end() ? nullptr : found->second;
    }
    // Takes the pointer as it is; an entry already there for the window would be replaced without
    // its page being ended.
    void put(HWND window, VXLX_console_page* page) {
        std::lock_guard<std::mutex> hold(lock_);
        pages_[window] = page;
    }
    // Removes the entry as it hands the page out, so the caller must end the page. Windows can
    // reuse a handle value, and an entry left behind would give a later window a dead object.
    VXLX_console_page* take(HWND window) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pages_.find(window);
        if (found == pages_.end()) return nullptr;
        VXLX_console_page* page = found->second;
        pages_.erase(found);
        return page;
    }

private:
    // Guards the map, not the pages. It is released before a page's code runs, which matters
    // because that code can send messages that come back into these procedures and take the lock
    // again.
    std::mutex lock_;
    std::map<HWND, VXLX_console_page*> pages_;
};

PageWindows& console_pages() {
    static PageWindows pages;
    return pages;
}

// Kept apart from the console's map because the two kinds end differently: console pages through
// end_with_window, wizard pages by detach and delete in wizard_page_proc.
PageWindows& wizard_pages() {
    static PageWindows pages;
    return pages;
}

void vxlx_init_tab(UINT kind, HWND window) {
    VXLX_trace_scope scope("static vxlx_init_tab");
    std::unique_ptr<VXLX_console_page> page = VXLX_make_page(kind, page_context());
    // Without a factory, or when subclassing fails, the unique_ptr ends the object here and the
    // window goes on without one.
    if (!page || !page->SubclassWindow(window)) return;
    VXLX_console_page* bound = page.release();
    // Entered before init_dialog runs: if that throws, WM_NCDESTROY still finds the page and ends
    // it.
    console_pages().put(window, bound);
    bound->init_dialog();
}

// Exceptions stop here, since they must not unwind through the window manager that called the
// procedure.
INT_PTR console_page_body(UINT kind, HWND window, UINT message, WPARAM wparam,
                          LPARAM lparam) noexcept {
    try {
        switch (message) {
        // The 0 tells the dialog manager to leave the keyboard focus where it is.
        case WM_INITDIALOG: vxlx_init_tab(kind, window); return 0;
        case WM_NCDESTROY:
            // take() gives null for a window that never got a page, so end_with_window must accept
            // null.
            VXLX_console_page::end_with_window(console_pages().take(window), window);
            return 0;
        case WM_QUERYENDSESSION: DefWindowProcW(window, message, wparam, lparam); return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
        }
    } catch (...) {
        VXLX_swallow_current();
        return 0;
    }
}

// A dialog procedure has no parameter for its page kind, so the kind is built into a function of
// its own. The management and status pages share the one for 3202.
template <UINT kind>
INT_PTR console_page_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return console_page_body(kind, window, message, wparam, lparam);
}

// Unlike the console procedure it does not wait for WM_INITDIALOG: the page is made on whichever
// message comes first, as a dialog can receive others, such as WM_SETFONT, before it. While no
// page can be made, each further message tries again.
INT_PTR wizard_page_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    VXLX_trace_scope scope("CVxLxKrdIOBGWWizInterface::dlg_proc");
    try {
        VXLX_console_page* page = wizard_pages().find(window);
        // WM_NCDESTROY is left out, or a window that is ending without a page would get a new one.
        if (!page && message != WM_NCDESTROY) {
            if (auto made = VXLX_make_page(VXLX_PAGE_SETUP_WIZARD, page_context())) {
                page = made.release();
                wizard_pages().put(window, page);
            }
        }
        if (page && !page->m_hWnd) page->Attach(window);
        switch (message) {
        case WM_NCDESTROY:
            if (VXLX_console_page* ended = wizard_pages().take(window)) {
                // Detached first, so that the object being deleted no longer holds the handle of
                // the ending window.
                if (ended->m_hWnd) ended->Detach();
                delete ended;
            }
            return 1;
        case WM_INITDIALOG:
            // The answer of init_dialog is dropped; the 1 returned lets the dialog manager set the
            // default focus.
            if (page) page->init_dialog();
            return 1;
        default: break;
        }
        // The page gets its messages through this call, with the default handling as fallback when
        // there is no bound page.
        const LRESULT answer = page && page->m_hWnd ? page->window_proc(message, wparam, lparam)
                                                    : DefWindowProcW(window, message, wparam, lparam);
        return message == WM_QUERYENDSESSION ? 0 : answer;
    } catch (...) {
        VXLX_swallow_current();
        return 1;
    }
}

// A property-sheet page of the plug-in's resources (page description of the
// second layout: 48 bytes in a 32-bit process), titled with `title_id`.
HPROPSHEETPAGE create_page(UINT title_id, UINT dialog_id, DLGPROC procedure, void* object) {
    // description.pszTitle points into this local, so it has to live until
    // CreatePropertySheetPageW returns.
    const std::u16string title = VXLX_console_string(title_id).substr(0, title_limit);
    HINSTANCE resources = AfxGetResourceHandle();
    PROPSHEETPAGEW description{};
    description.dwSize = PROPSHEETPAGEW_V2_SIZE;
    // PSP_USETITLE puts the title above in place of the template's caption, and PSP_USEHICON makes
    // the sheet read hIcon rather than a resource id.
    description.dwFlags = PSP_USETITLE | PSP_USEHICON | PSP_HASHELP;
    description.hInstance = resources;
    description.pszTemplate = MAKEINTRESOURCEW(static_cast<WORD>(dialog_id));
    description.hIcon = LoadIconW(resources, MAKEINTRESOURCEW(OBGW_PAGE_ICON));
    description.pszTitle = title.c_str();
    description.pfnDlgProc = procedure;
    // Carried along for the sheet; neither page procedure here reads it at WM_INITDIALOG.
    description.lParam = reinterpret_cast<LPARAM>(object);
    return CreatePropertySheetPageW(&description);
}

// Hands a made page to the host; a refused page is destroyed. The block and
// its name live only for the call.
HRESULT hand_to_host(IOBGWPageSite& site, HPROPSHEETPAGE page, UINT name_id, const WCHAR* group,
                     LONG order, LONG style, DLGPROC block_procedure) {
    const std::u16string name = VXLX_console_string(name_id);
    OBGW_PAGE_BLOCK block{sizeof(OBGW_PAGE_BLOCK), page, OBGW_PAGE_BLOCK_KIND, name.c_str(),
                          0, 0, AfxGetResourceHandle(), OBGW_PAGE_ICON, 0, 0, block_procedure};
    const HRESULT added = site.AddPage(OBGW_PAGE_KIND, group, order, style, &block);
    // Any success code leaves the page with the host. A refused one belongs to no sheet, so nobody
    // else would destroy it.
    if (added < 0) DestroyPropertySheetPage(page);
    return added;
}

struct ConsolePage {
    UINT title;
    UINT dialog;
    UINT name;
    LONG order;
    DLGPROC procedure;
};

constexpr ConsolePage about_page{IDS_ABOUT_TITLE, VXLX_PAGE_ABOUT, IDS_ABOUT_NAME, 1,
                                 console_page_proc<VXLX_PAGE_ABOUT>};
constexpr ConsolePage management_page{IDS_ENCRYPTION_MANAGEMENT_TITLE, VXLX_PAGE_ENCRYPTION,
                                      IDS_ENCRYPTION_NAME, 2,
                                      console_page_proc<VXLX_PAGE_ENCRYPTION>};
constexpr ConsolePage backup_page{IDS_BACKUP_TITLE, VXLX_PAGE_BACKUP, IDS_BACKUP_NAME, 2,
                                  console_page_proc<VXLX_PAGE_BACKUP>};
// Same dialog, procedure and name as the management page, with another title; its order is 1
// because it is the sole page of its console.
constexpr ConsolePage status_page{IDS_ENCRYPTION_STATUS_TITLE, VXLX_PAGE_ENCRYPTION,
                                  IDS_ENCRYPTION_NAME, 1,
                                  console_page_proc<VXLX_PAGE_ENCRYPTION>};

// Fails only when the sheet page cannot be created. A refusal by the host is not passed on, so the
// pages after it are still offered.
HRESULT vxlx_add_page(IOBGWPageSite& site, const ConsolePage& row, void* object) {
    VXLX_trace_scope scope("CVxLxKrdIOBGWInterface::vxlx_add_page");
    HPROPSHEETPAGE page = create_page(row.title, row.dialog, row.procedure, object);
    if (!page) return E_OUTOFMEMORY;
    hand_to_host(site, page, row.name, OBGW_GROUP_APPLICATIONS, row.order,
                 OBGW_STYLE_CONSOLE_PAGE, row.procedure);
    return S_OK;
}

// Borrows the About page's title and name strings for the wizard's dialog. Here a refusal counts,
// and any negative answer from the host becomes E_OUTOFMEMORY.
HRESULT add_tab(IOBGWPageSite& site, void* object) {
    VXLX_trace_scope scope("CVxLxKrdIOBGWWizInterface::add_tab");
    HPROPSHEETPAGE page = create_page(IDS_ABOUT_TITLE, VXLX_PAGE_SETUP_WIZARD, wizard_page_proc,
                                      object);
    if (!page) return E_OUTOFMEMORY;
    scope.print("hpage = %x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(page)));
    if (hand_to_host(site, page, IDS_ABOUT_NAME, OBGW_GROUP_DATA, 1, OBGW_STYLE_WIZARD_PAGE,
                     nullptr) < 0)
        return E_OUTOFMEMORY;
    return S_OK;
}

// GetParameter(3) of AddPages: S_OK with the category, else the host's
// failure (traced), which AddPages returns.
HRESULT category_of(IOBGWPageSite& site, const VXLX_trace_scope& scope,
                    std::u16string& category) {
    const HRESULT result = read_category(site, category);
    // Tests for S_OK itself, so another success code such as S_FALSE also ends AddPages and goes
    // back to the host.
    if (result != S_OK) {
        scope.print("GetParameter failed %x", static_cast<unsigned>(result));
        return result;
    }
    scope.print("category is %S", category.c_str());
    return S_OK;
}

// 'q' becomes 'q' - 'a' + 'A' = 'Q', and other bytes pass unchanged. Without it 'q' and 'Q' would
// be two different members in the comparison of GetStatus.
char16_t upper_letter(BYTE letter) {
    return static_cast<char16_t>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
}

// Catches nothing: a failure here makes GetStatus answer E_UNEXPECTED, unlike one in
// encrypted_letters.
std::set<char16_t> fixed_volumes(vxlx::ClientManagerOps& manager) {
    std::set<char16_t> letters;
    for (const VXLX_fixed_volume& volume : VXLX_encryptable_volumes(manager))
        letters.insert(volume.letter);
    return letters;
}

std::set<char16_t> encrypted_letters(vxlx::ClientManagerOps& manager) {
    std::set<char16_t> letters;
    try {
        // Zeroed beforehand, so entries the manager does not fill have no drive letter and are
        // skipped below.
        VXLX_crypt_letter table[VXLX_CRYPT_LETTER_COUNT] = {};
        manager.get_crypt_letters(table, VXLX_CRYPT_LETTER_COUNT);
        for (const VXLX_crypt_letter& entry : table)
            if (entry.drive_letter && entry.crypt_mode != 0)
                letters.insert(upper_letter(entry.drive_letter));
    } catch (...) {
        VXLX_swallow_current();
        // A failed read counts as no encrypted letter at all, not as the part gathered so far.
        letters.clear();
    }
    return letters;
}

}  // namespace

bool VXLX_admin_console() noexcept { return admin_console.load(); }
bool VXLX_not_activating() noexcept { return not_activating.load(); }

// ---- what both classes do alike

template <const char* Name, class... Interfaces>
HRESULT VXLX_plugin_object<Name, Interfaces...>::final_construct() {
    // Declared ahead of the scope and so destroyed after it, which keeps the text valid for as
    // long as the scope could use it.
    const std::string name = std::string(Name) + "::FinalConstruct";
    VXLX_trace_scope scope(name.c_str());
    return S_OK;
}

template <const char* Name, class... Interfaces>
void VXLX_plugin_object<Name, Interfaces...>::final_release() {
    const std::string name = std::string(Name) + "::FinalRelease";
    VXLX_trace_scope scope(name.c_str());
}

template <const char* Name, class... Interfaces>
HRESULT VXLX_plugin_object<Name, Interfaces...>::GetProperty(LONG id, VARIANT* value) {
    const std::string name = std::string(Name) + "::GetProperty";
    VXLX_trace_scope scope(name.c_str());
    return get_property(id, value, lsa_);
}

template <const char* Name, class... Interfaces>
HRESULT VXLX_plugin_object<Name, Interfaces...>::Action(LONG id, VARIANT* value) {
    const std::string name = std::string(Name) + "::Action";
    VXLX_trace_scope scope(name.c_str());
    // Passed by reference: action() stores into this object's flag, which property 6 then reports.
    return action(scope, id, value, lsa_);
}

template <const char* Name, class... Interfaces>
HRESULT VXLX_plugin_object<Name, Interfaces...>::AddPages(IOBGWPageSite* site) {
    const std::string name = std::string(Name) + "::AddPages";
    VXLX_trace_scope scope(name.c_str());
    if (!site) return E_POINTER;
    HRESULT result = S_OK;
    try {
        std::u16string category;
        const HRESULT asked = category_of(*site, scope, category);
        // Leaves before add_pages, so a host that refuses its category causes neither a monitor
        // start nor a rendering read.
        if (asked != S_OK) return asked;
        result = add_pages(*site, category);
    } catch (...) {
        VXLX_swallow_current();
        // When add_pages throws, its result was not yet assigned, so the host gets S_FALSE, a
        // success code. Pages handed over before the throw stay with the host.
        if (result == S_OK) result = S_FALSE;
    }
    return result;
}

// The member definitions are in this source file, so each base class in use needs its
// instantiation here; a further plug-in class would need its own line.
template class VXLX_plugin_object<VXLX_CONSOLE_CLASS_NAME,
                                  com::Implements<IOBGWPluginStatus, IID_IOBGWPluginStatus>>;
template class VXLX_plugin_object<VXLX_WIZARD_CLASS_NAME>;

// ---- CVxLxKrdIOBGWInterface

HRESULT CVxLxKrdIOBGWInterface::add_pages(IOBGWPageSite& site, const std::u16string& category) {
    if (category == OBGW_CATEGORY_ADMIN_CONSOLE) admin_console = true;
    start_monitor();
    // Comes before the first page, because the constructor throws on a refused parameter and the
    // console then ends up with no pages rather than some.
    VXLX_set_current_rendering(VXLX_ob_rendering(site));
    // Asks the flag, not `category`, so what an earlier call saw counts as well.
    if (!admin_console) return vxlx_add_page(site, status_page, this);
    HRESULT result = vxlx_add_page(site, about_page, this);
    if (SUCCEEDED(result)) result = vxlx_add_page(site, management_page, this);
    if (SUCCEEDED(result)) result = vxlx_add_page(site, backup_page, this);
    return result;
}

HRESULT CVxLxKrdIOBGWInterface::GetPluginId(LONG index, VARIANT* id) {
    return plugin_id(index, id, VXLX_CONSOLE_PLUGIN_ID);
}

HRESULT CVxLxKrdIOBGWInterface::GetStatus(LONG* status, BSTR* text) {
    if (!status || !text) return E_POINTER;
    return com_method([&]() -> HRESULT {
        vxlx::ClientManagerOps& manager = client_manager();
        const DWORD state = manager.get_activation_state();
        // In both texted answers the string is made before either output is written, so a failed
        // allocation leaves the caller's values alone.
        if (state == activation_none || state == activation_deactivating) {
            *text = make_bstr(VXLX_console_string(state == activation_none ? IDS_NOT_ACTIVATED
                                                                            : IDS_DEACTIVATING));
            *status = VXLX_STATUS_NOT_ACTIVE;
            return S_OK;
        }
        // The sets must be equal. An encrypted letter that is no fixed volume, {} against {Q},
        // also counts as partly encrypted, while {} against {} is encrypted. `text` stays
        // unwritten in the encrypted case.
        if (fixed_volumes(manager) == encrypted_letters(manager)) {
            *status = VXLX_STATUS_ENCRYPTED;
            return S_OK;
        }
        *text = make_bstr(VXLX_console_string(IDS_NOT_ALL_ENCRYPTED));
        *status = VXLX_STATUS_PARTLY_ENCRYPTED;
        return S_OK;
    });
}

// ---- CVxLxKrdIOBGWWizInterface

HRESULT CVxLxKrdIOBGWWizInterface::add_pages(IOBGWPageSite& site, const std::u16string&) {
    start_monitor();
    // An empty font stands for "not read yet". Settings read by the console class count too, and a
    // host that answers with an empty font is asked again on the next call.
    if (VXLX_current_rendering().text_font.empty())
        VXLX_set_current_rendering(VXLX_ob_rendering(site));
    return add_tab(site, this);
}

HRESULT CVxLxKrdIOBGWWizInterface::GetPluginId(LONG index, VARIANT* id) {
    return plugin_id(index, id, VXLX_WIZARD_PLUGIN_ID);
}
