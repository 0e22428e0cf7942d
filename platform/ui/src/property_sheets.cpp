// Property sheets and wizards: page handles, the sheet window with its
// buttons, page activation in the direction of travel, and the buttons'
// notifications to the pages.

#include "ui/property_sheets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "modal.h"
#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui/device_change.h"
#include "ui/resources.h"
#include "ui/ui_test_hooks.h"
#include "win32/errors.h"
#include "win32/text.h"

struct PropSheetPage {
    PROPSHEETPAGEW description{};  // the copy WM_INITDIALOG's lParam points to
    ui::DialogTemplate dialog_template;
    std::u16string title, header_title, header_subtitle;
    HWND window = nullptr;
    HPROPSHEETPAGE handle = nullptr;
};

namespace {

// Asked by the test hooks for the active page's index.
constexpr UINT sheet_get_active_index = WM_USER + 199;

// A Wizard97 header above the pages: the page's title and subtitle beside
// the header bitmap, over an etched line (dialog units, controls' ids).
constexpr SHORT header_height = 37;
constexpr WORD header_title_id = 0x3030, header_subtitle_id = 0x3031, header_bitmap_id = 0x3032,
               header_line_id = 0x3033;

std::mutex pages_mutex;
struct LivePage {
    std::unique_ptr<PropSheetPage> page;
    bool taken = false;  // a sheet's from now on
};
// The live pages by handle. A handle is a number never given twice, not the
// page's address: a destroyed page's handle must stay unknown even once the
// allocator has given its memory to another page.
std::map<HPROPSHEETPAGE, LivePage>& live_pages() {
    static auto* pages = new std::map<HPROPSHEETPAGE, LivePage>;
    return *pages;
}
std::uintptr_t last_page_handle = 0;

// The live page of that handle no sheet has yet, now the calling sheet's;
// null when there is none.
PropSheetPage* take(HPROPSHEETPAGE handle) {
    std::lock_guard lock(pages_mutex);
    const auto at = live_pages().find(handle);
    if (at == live_pages().end() || at->second.taken) return nullptr;
    at->second.taken = true;
    return at->second.page.get();
}

// A text field that is either a text or MAKEINTRESOURCE of a string id.
std::u16string text_or_string(HINSTANCE instance, LPCWSTR text) {
    if (!text) return {};
    if (!IS_INTRESOURCE(text)) return text;
    LPWSTR resource = nullptr;
    const int length = LoadStringW(instance, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(text)),
                                   reinterpret_cast<LPWSTR>(&resource), 0);
    return length > 0 ? std::u16string(resource, static_cast<std::size_t>(length)) : std::u16string();
}

void release_page(PropSheetPage* page) {
    if (page->window && IsWindow(page->window)) DestroyWindow(page->window);
    std::lock_guard lock(pages_mutex);
    live_pages().erase(page->handle);
}

// The font of every sheet and of its pages.
constexpr char16_t sheet_font_face[] = u"MS Shell Dlg";
constexpr WORD sheet_font_points = 8;

struct Sheet {
    DWORD flags = 0;
    HINSTANCE instance = nullptr;
    PFNPROPSHEETCALLBACK callback = nullptr;
    std::vector<PropSheetPage*> pages;  // taken, so theirs until the sheet ends
    UINT start = 0;
    int current = -1;
    HWND window = nullptr;
    HWND tab = nullptr;
    RECT page_area{};  // in the sheet's client area, pixels
    bool failed = false;
    std::u16string header_bitmap;  // the header bitmap's name, "#<id>" for a number
    HBITMAP header_handle = nullptr;  // PSH_USEHBMHEADER
    HFONT title_font = nullptr;  // the header title's, the sheet's font in bold

    bool wizard() const { return flags & (PSH_WIZARD | PSH_WIZARD97); }
    bool header() const { return (flags & PSH_WIZARD97) && (flags & PSH_HEADER); }
    int count() const { return static_cast<int>(pages.size()); }
};

Sheet* sheet_of(HWND window) {
    return reinterpret_cast<Sheet*>(GetWindowLongPtrW(window, DWLP_USER));
}

// A page's answer to a notification (0 when the page has no window).
LRESULT notify(const Sheet& sheet, HWND page, UINT code, LPARAM lparam = 0) {
    if (!page || !IsWindow(page)) return 0;
    PSHNOTIFY note{{sheet.window, 0, code}, lparam};
    return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

// The page index a notification's answer names: -1 for "stay", the index
// of the page whose template id it is, else `fallback` (0 and unknown ids).
int target_of(const Sheet& sheet, LRESULT answer, int fallback, bool* stay) {
    *stay = answer == -1;
    if (answer <= 0 || answer > 0xFFFF) return fallback;
    for (int i = 0; i < sheet.count(); ++i)
        if (sheet.pages[i]->dialog_template.resource_id == answer) return i;
    return fallback;
}

HWND page_window(const Sheet& sheet, int index) {
    return index >= 0 && index < sheet.count() ? sheet.pages[index]->window : nullptr;
}

void show_button(HWND sheet, int id, bool shown, bool enabled) {
    if (HWND button = GetDlgItem(sheet, id)) {
        ShowWindow(button, shown ? SW_SHOWNA : SW_HIDE);
        EnableWindow(button, enabled);
    }
}

void set_wizard_buttons(Sheet& sheet, DWORD buttons) {
    const HWND s = sheet.window;
    show_button(s, ID_WIZBACK, true, buttons & PSWIZB_BACK);
    const bool finish = buttons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    show_button(s, ID_WIZNEXT, !finish, buttons & PSWIZB_NEXT);
    show_button(s, ID_WIZFINISH, finish || (sheet.flags & PSH_WIZARDHASFINISH),
                (buttons & PSWIZB_FINISH) || (!finish && (sheet.flags & PSH_WIZARDHASFINISH)));
    SendMessageW(s, DM_SETDEFID, finish ? ID_WIZFINISH : ID_WIZNEXT, 0);
}

// Makes the page's window on its first activation; false (and the sheet
// ends with -1) when it cannot be made.
bool ensure_window(Sheet& sheet, int index) {
    PropSheetPage& page = *sheet.pages[index];
    if (page.window && IsWindow(page.window)) return true;
    ui::DialogTemplate t = page.dialog_template;
    t.style = (t.style & ~(WS_POPUP | WS_CAPTION | WS_VISIBLE | WS_SYSMENU | DS_MODALFRAME)) |
              WS_CHILD | DS_CONTROL;
    t.x = t.y = 0;
    // A page takes the sheet's font, not its template's, as the sheet lays
    // its pages out in its own dialog units.
    t.font_face = sheet_font_face;
    t.point_size = sheet_font_points;
    page.window = CreateDialogIndirectParamW(page.description.hInstance, &t, sheet.window,
                                             page.description.pfnDlgProc,
                                             reinterpret_cast<LPARAM>(&page.description));
    if (!page.window) {
        sheet.failed = true;
        EndDialog(sheet.window, -1);
        return false;
    }
    const RECT& area = sheet.page_area;
    SetWindowPos(page.window, nullptr, area.left, area.top, area.right - area.left,
                 area.bottom - area.top, 0);
    return true;
}

void show_page(Sheet& sheet, int index) {
    if (sheet.current != index) {
        if (HWND old = page_window(sheet, sheet.current)) ShowWindow(old, SW_HIDE);
        sheet.current = index;
    }
    const PropSheetPage& page = *sheet.pages[index];
    ShowWindow(page.window, SW_SHOWNA);
    if (sheet.tab) SendMessageW(sheet.tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
    if (HWND help = GetDlgItem(sheet.window, ID_HELP))
        EnableWindow(help, (page.description.dwFlags & PSP_HASHELP) != 0);
    if (sheet.header()) {
        SetDlgItemTextW(sheet.window, header_title_id, page.header_title.c_str());
        SetDlgItemTextW(sheet.window, header_subtitle_id, page.header_subtitle.c_str());
    }
    if (HWND first = GetNextDlgTabItem(page.window, nullptr, FALSE)) SetFocus(first);
}

// Offers the pages from `index` on, in `direction`, until one accepts
// PSN_SETACTIVE (-1 passes on, a template id jumps); the accepting page is
// shown. False when none accepts: the sheet stays where it was.
bool offer(Sheet& sheet, int index, int direction) {
    for (int steps = 0; index >= 0 && index < sheet.count() && steps <= 2 * sheet.count(); ++steps) {
        if (!ensure_window(sheet, index)) return false;
        bool skip = false;
        const int target = target_of(sheet, notify(sheet, sheet.pages[index]->window, PSN_SETACTIVE),
                                     index, &skip);
        if (skip) {
            index += direction;
        } else if (target != index) {
            direction = target > index ? 1 : -1;
            index = target;
        } else {
            show_page(sheet, index);
            return true;
        }
    }
    return false;
}

// PSN_KILLACTIVE to the active page: true when it lets go.
bool leave_current(Sheet& sheet) {
    return notify(sheet, page_window(sheet, sheet.current), PSN_KILLACTIVE) != TRUE;
}

bool select_page(Sheet& sheet, int index) {
    if (index < 0 || index >= sheet.count()) return false;
    if (!leave_current(sheet)) return false;
    return offer(sheet, index, index < sheet.current ? -1 : 1);
}

void travel(Sheet& sheet, bool forward) {
    const int from = sheet.current;
    bool stay = false;
    const int target = target_of(
        sheet, notify(sheet, page_window(sheet, from), forward ? PSN_WIZNEXT : PSN_WIZBACK),
        from + (forward ? 1 : -1), &stay);
    // The page may have moved the sheet itself (SetActivePage) before it
    // answered -1: that move stands.
    if (stay || sheet.current != from || target < 0 || target >= sheet.count()) return;
    if (!leave_current(sheet)) return;
    offer(sheet, target, target < from ? -1 : 1);
}

// PSN_APPLY to every created page; a page answering PSNRET_INVALID becomes
// the active one. True when every page accepted.
bool apply(Sheet& sheet, bool closing) {
    if (!leave_current(sheet)) return false;
    for (int i = 0; i < sheet.count(); ++i) {
        const HWND page = page_window(sheet, i);
        if (!page) continue;
        const LRESULT answer = notify(sheet, page, PSN_APPLY, closing);
        if (answer == PSNRET_INVALID) {
            if (i != sheet.current) offer(sheet, i, 1);
            return false;
        }
        if (answer == PSNRET_INVALID_NOCHANGEPAGE) return false;
    }
    return true;
}

void cancel(Sheet& sheet) {
    if (notify(sheet, page_window(sheet, sheet.current), PSN_QUERYCANCEL) == TRUE) return;
    for (int i = 0; i < sheet.count(); ++i)
        if (HWND page = page_window(sheet, i)) notify(sheet, page, PSN_RESET, TRUE);
    EndDialog(sheet.window, IDCANCEL);
}

void command(Sheet& sheet, int id) {
    switch (id) {
    case IDOK:
        if (!sheet.wizard() && apply(sheet, true)) EndDialog(sheet.window, IDOK);
        break;
    case ID_APPLY_NOW:
        if (!sheet.wizard()) apply(sheet, false);
        break;
    case IDCANCEL: cancel(sheet); break;
    case ID_WIZBACK: travel(sheet, false); break;
    case ID_WIZNEXT: travel(sheet, true); break;
    case ID_WIZFINISH:
        if (notify(sheet, page_window(sheet, sheet.current), PSN_WIZFINISH) == 0)
            EndDialog(sheet.window, ID_WIZFINISH);
        break;
    case ID_HELP: notify(sheet, page_window(sheet, sheet.current), PSN_HELP); break;
    default: break;
    }
}

// The header's title in the sheet's font made bold, and the bitmap given as
// a handle; a bitmap given by name is the template's.
void make_header(HWND window, Sheet& sheet) {
    LOGFONTW font{};
    const auto sheet_font = reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (sheet_font && GetObjectW(sheet_font, sizeof font, &font) == static_cast<int>(sizeof font)) {
        font.lfWeight = FW_BOLD;
        sheet.title_font = CreateFontIndirectW(&font);
        SendDlgItemMessageW(window, header_title_id, WM_SETFONT, reinterpret_cast<WPARAM>(sheet.title_font), FALSE);
    }
    if (sheet.header_handle)
        SendDlgItemMessageW(window, header_bitmap_id, STM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(sheet.header_handle));
}

void initialise(HWND window, Sheet& sheet) {
    sheet.window = window;
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(&sheet));
    RECT client{};
    GetClientRect(window, &client);
    RECT buttons_row{0, 0, 0, 27};
    MapDialogRect(window, &buttons_row);
    RECT header{0, 0, 0, sheet.header() ? header_height : 0};
    MapDialogRect(window, &header);
    const RECT above_buttons{0, 0, client.right, client.bottom - buttons_row.bottom};
    sheet.page_area = above_buttons;
    sheet.page_area.top = header.bottom;
    if (sheet.header()) make_header(window, sheet);
    // The tab control lies over the page area; a wizard hides it.
    const RECT tab{4, 4, above_buttons.right - 4, above_buttons.bottom};
    sheet.tab = CreateWindowExW(0, WC_TABCONTROLW, u"", WS_CHILD | WS_TABSTOP | WS_GROUP,
                                tab.left, tab.top, tab.right - tab.left, tab.bottom - tab.top,
                                window, nullptr, sheet.instance, nullptr);
    if (sheet.tab && !sheet.wizard()) {
        for (int i = 0; i < sheet.count(); ++i) {
            const PropSheetPage& page = *sheet.pages[i];
            std::u16string text =
                page.description.dwFlags & PSP_USETITLE ? page.title : page.dialog_template.caption;
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = text.data();
            SendMessageW(sheet.tab, TCM_INSERTITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        }
        RECT display{0, 0, tab.right - tab.left, tab.bottom - tab.top};
        SendMessageW(sheet.tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
        sheet.page_area = RECT{tab.left + display.left, tab.top + display.top,
                               tab.left + display.right, tab.top + display.bottom};
        ShowWindow(sheet.tab, SW_SHOWNA);
    }
    if (sheet.wizard()) set_wizard_buttons(sheet, PSWIZB_BACK | PSWIZB_NEXT);
    // The callback comes before any page is made, so a framework that binds
    // the sheet there has it bound when its pages first ask for it; the
    // framework may activate the start page itself (PSM_SETCURSEL).
    if ((sheet.flags & PSH_USECALLBACK) && sheet.callback) sheet.callback(window, PSCB_INITIALIZED, 0);
    const int start = sheet.start < sheet.pages.size() ? static_cast<int>(sheet.start) : 0;
    if (sheet.current < 0 && !sheet.failed && !offer(sheet, start, 1) && !sheet.failed &&
        ensure_window(sheet, start))
        show_page(sheet, start);  // every page refused: the start page still shows
}

bool answer(HWND window, LRESULT result) {
    SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    return true;
}

INT_PTR sheet_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        initialise(window, *reinterpret_cast<Sheet*>(lparam));
        return FALSE;  // the active page has the focus
    }
    Sheet* sheet = sheet_of(window);
    if (!sheet) return FALSE;
    switch (message) {
    case WM_NOTIFY: {
        // The user's choice of a tab: the active page may refuse to go, and
        // a chosen page that refuses leaves the tab on the active one.
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        if (!sheet->tab || header->hwndFrom != sheet->tab) return FALSE;
        if (header->code == TCN_SELCHANGING) return answer(window, leave_current(*sheet) ? FALSE : TRUE);
        if (header->code == TCN_SELCHANGE) {
            const int index = static_cast<int>(SendMessageW(sheet->tab, TCM_GETCURSEL, 0, 0));
            if (!offer(*sheet, index, index < sheet->current ? -1 : 1) && sheet->current >= 0)
                SendMessageW(sheet->tab, TCM_SETCURSEL, static_cast<WPARAM>(sheet->current), 0);
        }
        return answer(window, 0);
    }
    case WM_COMMAND:
        if (HIWORD(static_cast<DWORD>(wparam)) == BN_CLICKED)
            command(*sheet, LOWORD(static_cast<DWORD>(wparam)));
        return TRUE;
    case PSM_SETCURSEL: {
        int index = static_cast<int>(wparam);
        if (lparam) {
            const auto handle = reinterpret_cast<HPROPSHEETPAGE>(lparam);
            const auto at = std::find_if(sheet->pages.begin(), sheet->pages.end(),
                                         [&](const PropSheetPage* page) { return page->handle == handle; });
            index = at == sheet->pages.end() ? -1 : static_cast<int>(at - sheet->pages.begin());
        }
        return answer(window, select_page(*sheet, index));
    }
    case PSM_GETCURRENTPAGEHWND:
        return answer(window, reinterpret_cast<LRESULT>(page_window(*sheet, sheet->current)));
    case PSM_GETTABCONTROL: return answer(window, reinterpret_cast<LRESULT>(sheet->tab));
    case PSM_SETWIZBUTTONS:
        if (sheet->wizard()) set_wizard_buttons(*sheet, static_cast<DWORD>(lparam));
        return answer(window, 0);
    case sheet_get_active_index: return answer(window, sheet->current);
    case WM_HELP:
        return answer(window, SendMessageW(page_window(*sheet, sheet->current), WM_HELP, wparam, lparam));
    case WM_DEVICECHANGE: {
        LRESULT result = TRUE;
        for (int i = 0; i < sheet->count(); ++i) {
            const HWND page = page_window(*sheet, i);
            if (!page || !IsWindow(page)) continue;
            const LRESULT answered = SendMessageW(page, WM_DEVICECHANGE, wparam, lparam);
            if (i == sheet->current) result = answered;
        }
        return answer(window, result);
    }
    case WM_DESTROY:
        for (const PropSheetPage* page : sheet->pages)
            if (page->window && IsWindow(page->window)) DestroyWindow(page->window);
        sheet->current = -1;
        return FALSE;
    default: return FALSE;
    }
}

// The sheet's template: the widest and tallest page, the buttons below.
ui::DialogTemplate sheet_template(const Sheet& sheet, std::u16string caption) {
    SHORT cx = 0, cy = 0;
    for (const PropSheetPage* page : sheet.pages) {
        cx = std::max(cx, page->dialog_template.cx);
        cy = std::max(cy, page->dialog_template.cy);
    }
    ui::DialogTemplate t;
    t.caption = std::move(caption);
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.font_face = sheet_font_face;
    t.point_size = sheet_font_points;
    // Tab mode: room for the tab control's edges and its row of tabs.
    const bool tabs = !sheet.wizard();
    const SHORT header = sheet.header() ? header_height : 0;
    t.cx = static_cast<SHORT>(cx + (tabs ? 12 : 0));
    t.cy = static_cast<SHORT>(cy + 27 + (tabs ? 22 : 0) + header);
    if (header) {
        const DWORD shown = WS_VISIBLE;
        t.controls.push_back({header_title_id, u"Static", u"", shown | SS_LEFT, 0, 10, 6,
                              static_cast<SHORT>(t.cx - 70), 10});
        t.controls.push_back({header_subtitle_id, u"Static", u"", shown | SS_LEFT, 0, 20, 16,
                              static_cast<SHORT>(t.cx - 80), 18});
        t.controls.push_back({header_bitmap_id, u"Static", sheet.header_bitmap, shown | SS_BITMAP | SS_CENTERIMAGE, 0,
                              static_cast<SHORT>(t.cx - 48), 0, 48, static_cast<SHORT>(header - 1)});
        t.controls.push_back({header_line_id, u"Static", u"", shown | SS_ETCHEDHORZ, 0, 0,
                              static_cast<SHORT>(header - 1), t.cx, 1});
    }
    const SHORT row = static_cast<SHORT>(t.cy - 21);
    const DWORD push = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
    std::vector<std::pair<int, const char16_t*>> buttons;
    if (sheet.wizard())
        buttons = {{ID_WIZBACK, u"< &Back"}, {ID_WIZNEXT, u"&Next >"}, {ID_WIZFINISH, u"Finish"},
                   {IDCANCEL, u"Cancel"}};
    else {
        buttons = {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        if (!(sheet.flags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, u"&Apply"});
    }
    if (sheet.flags & PSH_HASHELP) buttons.push_back({ID_HELP, u"Help"});
    // Finish takes Next's place when it replaces it, so it needs no room of its own.
    const auto slots = static_cast<SHORT>(buttons.size() - (sheet.wizard() ? 1 : 0));
    SHORT x = static_cast<SHORT>(t.cx - 7 - 54 * slots);
    for (const auto& [id, text] : buttons) {
        DWORD style = push;
        if (id == IDOK || id == ID_WIZNEXT) style = (style & ~BS_PUSHBUTTON) | BS_DEFPUSHBUTTON;
        if (id == ID_WIZFINISH) {
            style &= ~WS_VISIBLE;
            t.controls.push_back({static_cast<WORD>(id), u"Button", text, style, 0,
                                  static_cast<SHORT>(x - 54), row, 50, 14});
            continue;
        }
        t.controls.push_back({static_cast<WORD>(id), u"Button", text, style, 0, x, row, 50, 14});
        x = static_cast<SHORT>(x + 54);
    }
    return t;
}

// The pages of the header, made from descriptions or taken as handles
// (the sheet owns them either way); false when one is missing.
bool collect_pages(const PROPSHEETHEADERW& header, std::vector<PropSheetPage*>& pages) {
    bool complete = header.nPages > 0 && (header.ppsp || header.phpage);
    for (UINT i = 0; complete && i < header.nPages; ++i) {
        PropSheetPage* page = nullptr;
        if (header.dwFlags & PSH_PROPSHEETPAGE) {
            const auto* at = reinterpret_cast<const std::byte*>(header.ppsp);
            // The descriptions lie one after the other at their own size.
            std::size_t offset = 0;
            for (UINT j = 0; j < i; ++j)
                offset += reinterpret_cast<const PROPSHEETPAGEW*>(at + offset)->dwSize;
            page = take(CreatePropertySheetPageW(reinterpret_cast<LPCPROPSHEETPAGEW>(at + offset)));
        } else {
            page = take(header.phpage[i]);  // twice in the list, or another sheet's: missing
        }
        if (page) pages.push_back(page);
        else complete = false;
    }
    if (!(header.dwFlags & PSH_PROPSHEETPAGE) && header.phpage)
        for (UINT i = 0; i < header.nPages; ++i)  // the sheet owns the rest too
            if (PropSheetPage* page = take(header.phpage[i])) pages.push_back(page);
    return complete;
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW description) {
    if (!description ||
        (description->dwSize != PROPSHEETPAGEW_V1_SIZE && description->dwSize != PROPSHEETPAGEW_V2_SIZE) ||
        (description->dwFlags & PSP_DLGINDIRECT) || !description->pszTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto page = std::make_unique<PropSheetPage>();
    std::memcpy(&page->description, description, description->dwSize);
    const PROPSHEETPAGEW& d = page->description;
    if (const DWORD error = ui::load_dialog_template(d.hInstance, d.pszTemplate, page->dialog_template)) {
        SetLastError(error);
        return nullptr;
    }
    if (d.dwFlags & PSP_USETITLE) page->title = text_or_string(d.hInstance, d.pszTitle);
    if (d.dwFlags & PSP_USEHEADERTITLE)
        page->header_title = text_or_string(d.hInstance, d.pszHeaderTitle);
    if (d.dwFlags & PSP_USEHEADERSUBTITLE)
        page->header_subtitle = text_or_string(d.hInstance, d.pszHeaderSubTitle);
    std::lock_guard lock(pages_mutex);
    // Steps of 16, so a handle looks like the address of an aligned object.
    page->handle = reinterpret_cast<HPROPSHEETPAGE>(last_page_handle += 16);
    const HPROPSHEETPAGE handle = page->handle;
    live_pages().emplace(handle, LivePage{std::move(page)});
    return handle;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    {
        std::lock_guard lock(pages_mutex);
        const auto at = live_pages().find(page);
        if (at == live_pages().end() || at->second.taken) {  // a running sheet's page is its own
            SetLastError(at == live_pages().end() ? ERROR_INVALID_HANDLE : ERROR_BUSY);
            return FALSE;
        }
        // A page no sheet took has never had a window.
        live_pages().erase(at);
    }
    return TRUE;
}

INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header) {
    if (!header ||
        (header->dwSize != PROPSHEETHEADERW_V1_SIZE && header->dwSize != PROPSHEETHEADERW_V2_SIZE) ||
        (header->dwFlags & (PSH_MODELESS | PSH_USEPSTARTPAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Sheet sheet;
    sheet.flags = header->dwFlags;
    sheet.instance = header->hInstance;
    sheet.callback = header->pfnCallback;
    sheet.start = header->nStartPage;
    if (sheet.header() && header->dwSize == PROPSHEETHEADERW_V2_SIZE) {
        if (sheet.flags & PSH_USEHBMHEADER)
            sheet.header_handle = header->hbmHeader;
        else if (IS_INTRESOURCE(header->pszbmHeader) && header->pszbmHeader)
            sheet.header_bitmap = u"#" + win32::utf8_to_utf16(std::to_string(
                                             reinterpret_cast<std::uintptr_t>(header->pszbmHeader)));
        else if (header->pszbmHeader)
            sheet.header_bitmap = header->pszbmHeader;
    }
    const bool complete = collect_pages(*header, sheet.pages);
    INT_PTR result = -1;
    if (complete) {
        const ui::DialogTemplate t =
            sheet_template(sheet, text_or_string(header->hInstance, header->pszCaption));
        const auto outcome = ui::detail::run_modal(header->hInstance, t, header->hwndParent,
                                                   &sheet_procedure, reinterpret_cast<LPARAM>(&sheet),
                                                   nullptr);
        result = outcome.quit || sheet.failed ? -1 : outcome.result;
    }
    if (sheet.title_font) DeleteObject(sheet.title_font);
    for (PropSheetPage* page : sheet.pages) release_page(page);
    return result;
}

namespace ui::test {

int active_page_index(HWND sheet) {
    return static_cast<int>(SendMessageW(sheet, sheet_get_active_index, 0, 0));
}

}  // namespace ui::test
