// Property sheets and wizards over their own calls: activation in the
// direction of travel, jumps and refusals, the wizard buttons, tab mode's
// Apply and OK, host-made pages and their windows' ends, device changes, a
// sheet on a worker thread, and bad descriptions.

#include "ui/property_sheets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/common_controls.h"
#include "ui/controls.h"
#include "ui/device_change.h"
#include "ui/gdi.h"
#include "ui/resources.h"
#include "ui/ui_test_hooks.h"
#include "ui_driver.h"
#include "win32/errors.h"
#include "win32/threads.h"

namespace {

// Runs real property sheets and checks both what the pages were told and what the sheet shows. A
// PageScript holds the answers one page will give and a record of what reached it; page_procedure
// finds it through the page description's lParam. Sheet builds descriptions and a header over a
// set of scripts. A test starts run() as a driver task, waits for the window by its caption,
// changes scripts between driver steps, and has to end the sheet before it asks for the task's
// result. Scripts and descriptions must outlive the sheet, which works on pointers to them.
constexpr char16_t caption[] = u"Recovery Registration";

// What a test page answers and what it was told.
struct PageScript {
    // Each of these goes back through DWLP_MSGRESULT for its notification. 0 accepts in every
    // case, so an untouched script lets the sheet move and end freely.
    LRESULT set_active = 0, kill_active = 0, wiz_next = 0, wiz_back = 0, wiz_finish = 0;
    LRESULT apply = 0, query_cancel = 0;
    DWORD buttons = 0;  // posted to the sheet at PSN_SETACTIVE when not 0
    // Codes in order of arrival with repeats kept, so count() can tell how often a page was asked.
    std::vector<UINT> notes;
    // -1 is neither TRUE nor FALSE, so a page that was never asked to apply differs from one that
    // was asked with FALSE.
    LPARAM apply_lparam = -1;
    // Equal init_dialogs and nc_destroys at the end mean that the page windows made were also
    // destroyed; a page that was never made has 0 of both.
    int init_dialogs = 0, nc_destroys = 0, device_changes = 0, helps = 0;
    DWORD init_size = 0;  // dwSize of the description WM_INITDIALOG pointed to
    // Taken inside PSN_SETACTIVE right after the post, before the sheet can have handled the
    // posted message.
    bool back_enabled_after_post = false;
};

// Registering the same name again gives the same number, so the page procedure and a test can each
// call this without sharing a variable.
UINT end_message() { return RegisterWindowMessageW(u"VxTest.Sheets.End"); }

// One procedure serves all test pages and tells them apart by the script in DWLP_USER. Messages
// that are merely counted still return FALSE, so their default handling goes on.
INT_PTR page_procedure(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        const auto* description = reinterpret_cast<const PROPSHEETPAGEW*>(lparam);
        auto* script = reinterpret_cast<PageScript*>(description->lParam);
        // WM_INITDIALOG is the one message that brings the description, so the script is kept on
        // the window for the later ones.
        SetWindowLongPtrW(page, DWLP_USER, reinterpret_cast<LONG_PTR>(script));
        ++script->init_dialogs;
        script->init_size = description->dwSize;
        return TRUE;
    }
    auto* script = reinterpret_cast<PageScript*>(GetWindowLongPtrW(page, DWLP_USER));
    // Messages that come before WM_INITDIALOG find the slot still 0 and are left uncounted.
    if (!script) return FALSE;
    const HWND sheet = GetParent(page);
    if (message == WM_NOTIFY) {
        const auto* note = reinterpret_cast<const PSHNOTIFY*>(lparam);
        script->notes.push_back(note->hdr.code);
        LRESULT result = 0;
        switch (note->hdr.code) {
        case PSN_SETACTIVE:
            result = script->set_active;
            if (script->buttons) {
                // Posted, not sent: a sent message would change the buttons at once, and the next
                // line could not show that the change waits for the queue.
                PostMessageW(sheet, PSM_SETWIZBUTTONS, 0, script->buttons);
                script->back_enabled_after_post = IsWindowEnabled(GetDlgItem(sheet, ID_WIZBACK));
            }
            break;
        case PSN_KILLACTIVE: result = script->kill_active; break;
        case PSN_WIZNEXT: result = script->wiz_next; break;
        case PSN_WIZBACK: result = script->wiz_back; break;
        case PSN_WIZFINISH: result = script->wiz_finish; break;
        case PSN_APPLY:
            result = script->apply;
            script->apply_lparam = note->lParam;
            break;
        case PSN_QUERYCANCEL: result = script->query_cancel; break;
        default: break;
        }
        // The TRUE below merely says that the notification was handled; the answer itself travels
        // here. It is written for codes outside the switch too, such as PSN_RESET, so that no
        // earlier answer is left standing.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, result);
        return TRUE;
    }
    if (message == WM_DEVICECHANGE) ++script->device_changes;
    if (message == WM_HELP) ++script->helps;
    // The last message a window gets. DWLP_USER must still be readable at this point for the count
    // to reach the script.
    if (message == WM_NCDESTROY) ++script->nc_destroys;
    // Ends the sheet as a dialog from inside a page's message; wparam becomes the return value of
    // PropertySheetW.
    if (message == end_message()) EndDialog(sheet, static_cast<INT_PTR>(wparam));
    return FALSE;
}

// The size can be set to an older layout or to a wrong one. Only the script's address is stored,
// so the script must stay in place while the page exists.
PROPSHEETPAGEW page_of(WORD template_id, PageScript& script, DWORD size = sizeof(PROPSHEETPAGEW)) {
    PROPSHEETPAGEW page{};
    page.dwSize = size;
    page.pszTemplate = MAKEINTRESOURCEW(template_id);
    page.pfnDlgProc = &page_procedure;
    page.lParam = reinterpret_cast<LPARAM>(&script);
    return page;
}

// A sheet over pages of the test program's templates.
struct Sheet {
    // The pages keep addresses of these elements and the header keeps pages.data(). Growing either
    // vector, or copying the Sheet, would leave pointers to the wrong or to freed memory.
    std::vector<PageScript> scripts;
    std::vector<PROPSHEETPAGEW> pages;
    PROPSHEETHEADERW header{};

    Sheet(std::vector<WORD> templates, DWORD flags) : scripts(templates.size()) {
        for (std::size_t i = 0; i < templates.size(); ++i)
            pages.push_back(page_of(templates[i], scripts[i]));
        header.dwSize = sizeof(header);
        // PSH_PROPSHEETPAGE makes the header's page list an array of descriptions; without it the
        // same union member is read as an array of handles.
        header.dwFlags = flags | PSH_PROPSHEETPAGE;
        header.pszCaption = MAKEINTRESOURCEW(1);  // "Recovery Registration"
        header.nPages = static_cast<UINT>(pages.size());
        header.ppsp = pages.data();
    }
    // Returns when the sheet has ended, or with -1 when the description is refused. Tests may
    // still change pages and header up to this call.
    INT_PTR run() { return PropertySheetW(&header); }
};

int count(const std::vector<UINT>& notes, UINT code) {
    return static_cast<int>(std::count(notes.begin(), notes.end(), code));
}

// Next from page 0 offers page 1, which refuses with -1, and lands on page 2; Back from 2 offers
// page 1 again and lands on 0. Page 1 therefore has two PSN_SETACTIVE notes: a refusal is not
// remembered.
TEST(PropertySheets, WizardPassesOverARefusingPageInTheDirectionOfTravel) {
    UiDriver driver;
    Sheet w({201, 202, 203}, PSH_WIZARD);
    w.scripts[1].set_active = -1;
    auto task = driver.start([&] { return w.run(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(driver.active_page(sheet).template_id, 201);
    EXPECT_FALSE(driver.button(sheet, ID_WIZFINISH).shown);

    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 2);
    EXPECT_EQ(driver.active_page(sheet).template_id, 203);
    EXPECT_EQ(count(w.scripts[0].notes, PSN_WIZNEXT), 1);
    EXPECT_EQ(count(w.scripts[0].notes, PSN_KILLACTIVE), 1);
    driver.back(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    EXPECT_EQ(count(w.scripts[1].notes, PSN_SETACTIVE), 2);

    // Now no page ahead accepts, so Next leaves the sheet where it was. Page 0 must stay visible
    // even though its own script refuses as well.
    for (PageScript& s : w.scripts) s.set_active = -1;
    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    EXPECT_TRUE(IsWindowVisible(driver.active_page(sheet).window));

    for (PageScript& s : w.scripts) s.set_active = 0;
    // Finish is hidden at first, so it has to be turned on before the driver can press it. An
    // accepted finish returns the button's id.
    driver.post(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
    driver.finish(sheet);
    EXPECT_EQ(task.result(), ID_WIZFINISH);
    for (const PageScript& s : w.scripts) EXPECT_EQ(s.nc_destroys, s.init_dialogs);
}

// A Wizard97 header: its title and subtitle are the active page's, beside
// the header bitmap, and the page lies below it.
TEST(PropertySheets, AWizard97HeaderShowsTheActivePagesTitlesBesideItsBitmapAboveThePage) {
    constexpr int title = 0x3030, subtitle = 0x3031, bitmap = 0x3032, line = 0x3033;
    UiDriver driver;
    Sheet w({201, 202}, PSH_WIZARD97 | PSH_HEADER);
    w.header.pszbmHeader = MAKEINTRESOURCEW(206);
    // The flags say which of the two texts are given. Page 0 uses a literal title and string 3 as
    // its subtitle; page 1 names its title by number and has no subtitle.
    w.pages[0].dwFlags |= PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
    w.pages[0].pszHeaderTitle = u"First steps";
    w.pages[0].pszHeaderSubTitle = MAKEINTRESOURCEW(3);
    w.pages[1].dwFlags |= PSP_USEHEADERTITLE;
    w.pages[1].pszHeaderTitle = MAKEINTRESOURCEW(2);
    auto task = driver.start([&] { return w.run(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    const auto text = [&](int id) { return ui::test::window_text(GetDlgItem(sheet, id)); };
    EXPECT_EQ(text(title), u"First steps");
    EXPECT_EQ(text(subtitle), u"Header of page two");
    BITMAP size{};
    const auto image = reinterpret_cast<HGDIOBJ>(driver.send(GetDlgItem(sheet, bitmap), STM_GETIMAGE, IMAGE_BITMAP));
    // GetObjectW returns the number of bytes it filled in, so a full BITMAP also proves that the
    // handle from the static is a live bitmap.
    ASSERT_EQ(GetObjectW(image, sizeof size, &size), static_cast<int>(sizeof size));
    EXPECT_EQ(std::make_pair(size.bmWidth, size.bmHeight), std::make_pair(LONG{55}, LONG{50}));
    RECT below{}, page{};
    GetWindowRect(GetDlgItem(sheet, line), &below);
    GetWindowRect(driver.active_page(sheet).window, &page);
    // Both rectangles are in screen coordinates and can be compared directly; touching edges count
    // as below.
    EXPECT_GE(page.top, below.bottom);

    driver.next(sheet);
    EXPECT_EQ(text(title), u"Second page");
    // Page 1 gives no subtitle, so the text of page 0 must have been cleared, not left in place.
    EXPECT_EQ(text(subtitle), u"");
    driver.cancel(sheet);
    EXPECT_EQ(task.result(), IDCANCEL);
}

// Page 0 answers Next with 204 and the sheet lands on index 3. Page 1 is passed over, so it has no
// window and gets no PSN_RESET at the end, while pages 0 and 3 get one each.
TEST(PropertySheets, AnswersJumpStayRefuseAndCancel) {
    UiDriver driver;
    Sheet w({201, 202, 203, 204}, PSH_WIZARD | PSH_WIZARD97);
    w.scripts[0].wiz_next = 204;  // a template id: jump there
    w.scripts[3].wiz_back = -1;
    w.scripts[3].set_active = 77;  // no page's id: counts as accepting
    auto task = driver.start([&] { return w.run(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);

    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).template_id, 204);
    EXPECT_EQ(w.scripts[1].init_dialogs, 0) << "a page passed over by a jump is not made";
    // Back without Next is an unusual state, chosen so that a reset of the buttons by the refused
    // move would show.
    driver.post(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK);
    driver.back(sheet);  // -1: the page and its buttons stay
    EXPECT_EQ(driver.active_page(sheet).index, 3);
    EXPECT_TRUE(driver.wizard_buttons(sheet).back.enabled);
    EXPECT_FALSE(driver.wizard_buttons(sheet).next.enabled);

    // Four pages have the indexes 0 to 3, so 4 is one past the last.
    EXPECT_EQ(driver.send(sheet, PSM_SETCURSEL, 4), FALSE);
    EXPECT_EQ(driver.send(sheet, PSM_SETCURSEL, 0), TRUE);
    EXPECT_EQ(driver.active_page(sheet).index, 0);

    w.scripts[0].wiz_finish = TRUE;
    driver.post(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_FINISH);
    driver.finish(sheet);
    EXPECT_TRUE(IsWindowVisible(sheet)) << "a refused finish keeps the sheet";
    w.scripts[0].query_cancel = TRUE;
    driver.cancel(sheet);
    EXPECT_TRUE(IsWindowVisible(sheet)) << "a refused cancel keeps the sheet";
    w.scripts[0].query_cancel = FALSE;
    driver.cancel(sheet);
    EXPECT_EQ(task.result(), IDCANCEL);
    // The refused cancel before this must not have sent PSN_RESET, or page 0 would count 2.
    EXPECT_EQ(count(w.scripts[0].notes, PSN_RESET), 1);
    EXPECT_EQ(count(w.scripts[3].notes, PSN_RESET), 1);
    EXPECT_EQ(count(w.scripts[1].notes, PSN_RESET), 0);
}

TEST(PropertySheets, PostedWizardButtonsShowOnceTheQueueRuns) {
    UiDriver driver;
    Sheet w({201, 202}, PSH_WIZARD | PSH_HASHELP);
    w.scripts[0].buttons = PSWIZB_NEXT;
    w.pages[0].dwFlags |= PSP_HASHELP;
    auto task = driver.start([&] { return w.run(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(w.scripts[0].back_enabled_after_post) << "a posted change waits for the queue";
    UiDriver::WizardButtons buttons = driver.wizard_buttons(sheet);
    EXPECT_FALSE(buttons.back.enabled);
    EXPECT_TRUE(buttons.next.shown && buttons.next.enabled);
    EXPECT_TRUE(buttons.help.shown && buttons.help.enabled);

    // Finish takes the place of Next even in its disabled form, so one of the two is shown and the
    // other hidden.
    driver.post(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_DISABLEDFINISH);
    buttons = driver.wizard_buttons(sheet);
    EXPECT_TRUE(buttons.finish.shown);
    EXPECT_FALSE(buttons.finish.enabled);
    EXPECT_FALSE(buttons.next.shown);

    driver.help(sheet);
    EXPECT_EQ(count(w.scripts[0].notes, PSN_HELP), 1);
    // WM_HELP is handed on to the active page as a message, where page_procedure counts it; the
    // Help button arrives as the notification PSN_HELP instead.
    HELPINFO help{sizeof(HELPINFO), HELPINFO_WINDOW, 0, nullptr, 0, {}};
    driver.send(sheet, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
    EXPECT_EQ(w.scripts[0].helps, 1);
    driver.cancel(sheet);
    EXPECT_EQ(task.result(), IDCANCEL);
}

// The message carries pointers into this stack frame, so it must be sent and finished before the
// function returns. The buffer starts zeroed: a failed call gives an empty string, and at most 63
// characters fit.
std::u16string tab_text(UiDriver& driver, HWND tab, int index) {
    WCHAR text[64]{};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = static_cast<int>(std::size(text));
    driver.send(tab, TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

TEST(PropertySheets, TabModeAppliesEveryCreatedPage) {
    UiDriver driver;
    // PSH_DEFAULT is 0: tabs are what a sheet gets when no wizard flag is set.
    Sheet w({201, 202, 203}, PSH_DEFAULT);
    w.pages[1].dwFlags |= PSP_USETITLE;
    w.pages[1].pszTitle = MAKEINTRESOURCEW(2);
    auto task = driver.start([&] { return w.run(); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(driver.button(sheet, ID_HELP).present);
    EXPECT_TRUE(driver.button(sheet, ID_APPLY_NOW).enabled);
    EXPECT_FALSE(driver.button(sheet, ID_WIZNEXT).present);

    const HWND tab = reinterpret_cast<HWND>(driver.send(sheet, PSM_GETTABCONTROL));
    ASSERT_TRUE(tab && IsWindowVisible(tab));
    EXPECT_EQ(tab_text(driver, tab, 0), u"One");  // the template's caption
    EXPECT_EQ(tab_text(driver, tab, 1), u"Second page");
    driver.select(tab, 1);
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    // TRUE from PSN_KILLACTIVE holds the page. Page and tab are checked apart, since a tab control
    // that had moved on its own would disagree with the page shown.
    w.scripts[1].kill_active = TRUE;
    EXPECT_FALSE(ui::test::user_select(tab, 2)) << "the active page keeps the tab";
    driver.wait_all_idle();
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    EXPECT_EQ(driver.selected(tab), 1);
    // Page 1 lets go this time, but page 2 refuses and no page follows it, so the sheet returns to
    // 1. Page 2 had to be created to be asked, which is why it is told to apply at the end.
    w.scripts[1].kill_active = FALSE;
    w.scripts[2].set_active = -1;  // past the last: nothing accepts
    driver.select(tab, 2);
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    EXPECT_EQ(driver.selected(tab), 1);

    w.scripts[0].apply = PSNRET_INVALID;  // the sheet turns to the page that refused
    driver.apply(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    w.scripts[0].apply = PSNRET_NOERROR;
    // This refusal does not turn the sheet: it stays on page 0, where PSNRET_INVALID from page 1
    // would have brought page 1 forward.
    w.scripts[1].apply = PSNRET_INVALID_NOCHANGEPAGE;
    driver.apply(sheet);
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    // FALSE means that the sheet stays open after Apply; the OK button below sends TRUE.
    EXPECT_EQ(w.scripts[1].apply_lparam, FALSE);

    w.scripts[1].apply = 9;  // undocumented: no error
    driver.press_button(sheet, IDOK);
    EXPECT_EQ(task.result(), IDOK);
    EXPECT_EQ(w.scripts[0].apply_lparam, TRUE);
    EXPECT_EQ(w.scripts[1].apply_lparam, TRUE);
    EXPECT_EQ(w.scripts[2].apply_lparam, TRUE) << "made when offered";
}

// Follows page handles through three states: never given to a sheet, held by a running sheet, and
// gone with it. The descriptions use two older sizes, and each page must be shown the size it was
// made with.
TEST(PropertySheets, HostMadePagesJoinTheSheetAndEndOnce) {
    UiDriver driver;
    std::vector<PageScript> scripts(3);
    const PROPSHEETPAGEW first = page_of(201, scripts[0], PROPSHEETPAGEW_V2_SIZE);
    PROPSHEETPAGEW second = page_of(202, scripts[1], PROPSHEETPAGEW_V1_SIZE);
    second.dwFlags = PSP_USETITLE | PSP_HASHELP;
    second.pszTitle = MAKEINTRESOURCEW(2);
    const PROPSHEETPAGEW unused = page_of(203, scripts[2]);

    // A handle is good for one destroy. The equal window count shows that a page no sheet used
    // leaves no window behind.
    const std::size_t windows = ui::test::live_window_count();
    const HPROPSHEETPAGE spare = CreatePropertySheetPageW(&unused);
    ASSERT_TRUE(spare);
    EXPECT_TRUE(DestroyPropertySheetPage(spare));
    EXPECT_FALSE(DestroyPropertySheetPage(spare));
    EXPECT_EQ(ui::test::live_window_count(), windows);

    HPROPSHEETPAGE handles[] = {CreatePropertySheetPageW(&first), CreatePropertySheetPageW(&second)};
    ASSERT_TRUE(handles[0] && handles[1]);
    PROPSHEETHEADERW header{};
    header.dwSize = PROPSHEETHEADERW_V1_SIZE;
    header.dwFlags = PSH_WIZARD;
    header.pszCaption = caption;
    header.nPages = 2;
    // The flags lack PSH_PROPSHEETPAGE, so the pages are taken as handles.
    header.phpage = handles;
    auto task = driver.start([&] { return PropertySheetW(&header); });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    driver.next(sheet);
    EXPECT_EQ(driver.active_page(sheet).template_id, 202);
    EXPECT_EQ(scripts[0].init_size, PROPSHEETPAGEW_V2_SIZE);
    EXPECT_EQ(scripts[1].init_size, PROPSHEETPAGEW_V1_SIZE);

    EXPECT_FALSE(DestroyPropertySheetPage(handles[1])) << "the running sheet's";
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    // spare was destroyed above. Index 0 would be valid by itself, so FALSE shows that a bad
    // handle is not replaced by the index.
    EXPECT_EQ(driver.send(sheet, PSM_SETCURSEL, 0, reinterpret_cast<LPARAM>(spare)), FALSE);
    EXPECT_EQ(driver.send(sheet, PSM_SETCURSEL, 5, reinterpret_cast<LPARAM>(handles[0])), TRUE)
        << "the handle wins over the index";
    EXPECT_EQ(driver.active_page(sheet).index, 0);
    // Both pages hear of the device once, the hidden one as well as the active one.
    driver.device_change(DBT_DEVICEARRIVAL, 1u << 4);
    EXPECT_EQ(scripts[0].device_changes, 1);
    EXPECT_EQ(scripts[1].device_changes, 1);

    driver.cancel(sheet);
    EXPECT_EQ(task.result(), IDCANCEL);
    // The third script has 0 on both sides: its page was destroyed before any sheet made a window
    // for it.
    for (const PageScript& s : scripts) EXPECT_EQ(s.nc_destroys, s.init_dialogs);
    EXPECT_EQ(scripts[0].nc_destroys, 1);
    EXPECT_FALSE(DestroyPropertySheetPage(handles[0])) << "the sheet destroyed its pages";
}

TEST(PropertySheets, ASheetOnAWorkerThreadEndsByARegisteredMessage) {
    UiDriver driver;
    Sheet w({201, 202}, PSH_WIZARD);
    // Nonzero but not TRUE, so it does not hold the page and Next still reaches page 1.
    w.scripts[0].kill_active = 5;  // undocumented: lets go
    HWND owner = nullptr;
    auto task = driver.start([&] {
        // Created on the task's thread because the same thread has to destroy it: DestroyWindow
        // fails on another thread's window.
        owner = CreateWindowExW(0, u"Static", u"Owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
        w.header.hwndParent = owner;
        const INT_PTR result = w.run();
        // Read before the owner is destroyed, since a dead window would count as disabled.
        const bool enabled_after = IsWindowEnabled(owner);
        DestroyWindow(owner);
        return std::make_pair(result, enabled_after);
    });
    const HWND sheet = driver.wait_for_window(caption);
    ASSERT_TRUE(sheet);
    // The owner is created before the sheet, so waiting for the sheet's window also ensures that
    // this variable has been set.
    EXPECT_FALSE(IsWindowEnabled(owner)) << "a modal sheet disables its owner";
    driver.next(sheet);
    const HWND page = driver.active_page(sheet).window;
    EXPECT_EQ(driver.active_page(sheet).index, 1);
    // No wizard button takes part: page_procedure ends the sheet with the id passed as wparam, and
    // that id comes back as the result.
    driver.run([&] { return SendMessageW(page, end_message(), ID_WIZFINISH, 0); });
    EXPECT_EQ(task.result(), std::make_pair(INT_PTR{ID_WIZFINISH}, true));
    EXPECT_NE(task.thread_id(), GetCurrentThreadId());
}

TEST(PropertySheets, BadDescriptionsMakeNothing) {
    UiDriver driver;
    PageScript script;
    // None of these matches a known layout: zero, a little short of the first, and a little past
    // the second.
    for (const DWORD size : {0u, PROPSHEETPAGEW_V1_SIZE - 4, PROPSHEETPAGEW_V2_SIZE + 8}) {
        const PROPSHEETPAGEW page = page_of(201, script, size);
        EXPECT_EQ(CreatePropertySheetPageW(&page), nullptr) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // No template has this id. It is found out when the handle is made, not later when a sheet
    // opens.
    const PROPSHEETPAGEW missing = page_of(299, script);
    EXPECT_EQ(CreatePropertySheetPageW(&missing), nullptr);
    EXPECT_EQ(CreatePropertySheetPageW(nullptr), nullptr);
    EXPECT_FALSE(DestroyPropertySheetPage(nullptr));

    // Each of these sheets is wrong in one way, so its -1 has one cause. In missing_template the
    // first page is good, yet it must not be started before the second has been checked.
    Sheet bad_size({201}, PSH_WIZARD);
    bad_size.header.dwSize = PROPSHEETHEADERW_V1_SIZE + 4;
    Sheet no_pages({201}, PSH_WIZARD);
    no_pages.header.nPages = 0;
    Sheet missing_template({201, 299}, PSH_WIZARD);
    Sheet modeless({201}, PSH_MODELESS);
    for (Sheet* s : {&bad_size, &no_pages, &missing_template, &modeless})
        EXPECT_EQ(driver.run([s] { return s->run(); }), -1);
    EXPECT_EQ(missing_template.scripts[0].init_dialogs, 0);

    // A handle listed twice is taken once and destroyed once.
    const PROPSHEETPAGEW once = page_of(201, script);
    HPROPSHEETPAGE twice[] = {CreatePropertySheetPageW(&once), nullptr};
    twice[1] = twice[0];
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.nPages = 2;
    header.phpage = twice;
    EXPECT_EQ(driver.run([&] { return PropertySheetW(&header); }), -1);
    // The failed call has still taken the page, so the handle is already dead here. A host must
    // not destroy its handles again after -1.
    EXPECT_FALSE(DestroyPropertySheetPage(twice[0]));
    // The failures are told by return values alone, without a message box.
    EXPECT_TRUE(driver.boxes().empty());
}

}  // namespace
