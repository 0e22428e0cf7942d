// The file dialogs' form on screen (file_dialog_form.h): the folder in an
// edit, its entries in a list (".." where the folder has a parent, the
// folders with a '\' after the name, then the files the chosen filter
// matches), the name in an edit. A click on an entry puts it in the name;
// OK (Enter) goes into the folder the name or the folder edit names, and
// ends with any other name.

#include "file_dialog_form.h"

#include <filesystem>
#include <vector>

#include "control_state.h"
#include "ui/dialogs.h"
#include "ui/message_box.h"
#include "ui/shell.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/find.h"
#include "win32/paths.h"

namespace ui::detail {

namespace {

// The form's state is one Form on the stack of file_dialog_form. Its address travels through
// DialogBoxIndirectParamW to procedure, which keeps it in the dialog's DWLP_USER slot and hands it
// to accept on OK or a double-click. Once the form is up, a change of folder goes through
// open_folder, which updates form.folder, the folder edit and the list together, so the three
// agree. accept alone sets chosen, right before it ends the dialog with IDOK. The Form has to
// outlive the modal call, which it does because that call returns first.
constexpr WORD folder_id = 1153, list_id = 1120, name_id = 1152;

struct Form {
    std::vector<std::u16string> patterns;  // of the chosen filter
    std::u16string folder;                 // canonical, as shown
    std::u16string name;                   // the name it opens with
    std::u16string chosen;
};

// INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so a missing path would pass
// as a folder without the first test.
bool is_folder(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The canonical form of a path; empty for one that is no valid path.
std::u16string canonical(const std::u16string& path) {
    win32::ResolvedPath resolved;
    return win32::resolve_path(path, resolved) == ERROR_SUCCESS ? resolved.windows : std::u16string();
}

// A leading slash or a colon in second place is enough, so "\x" and "C:x" count as well, and
// joined leaves them as typed.
bool absolute(std::u16string_view path) {
    return (!path.empty() && (path[0] == u'\\' || path[0] == u'/')) || (path.size() >= 2 && path[1] == u':');
}

// "C:\" and "a" give "C:\a", while "C:\Data" and "a" give "C:\Data\a": the separator is added only
// where the folder does not end in one.
std::u16string joined(const std::u16string& folder, const std::u16string& name) {
    if (absolute(name) || folder.empty()) return name;
    return folder + (folder.back() == u'\\' ? u"" : u"\\") + name;
}

// "*.dat;*.txt" as its patterns; none: every file.
std::vector<std::u16string> patterns_of(std::u16string_view list) {
    std::vector<std::u16string> patterns;
    while (!list.empty()) {
        // Without a ';' find gives npos, which min turns into the rest's length. For "*.dat;
        // *.txt" the first end is 5 and six characters go, leaving " *.txt" for the next round.
        const std::size_t end = std::min(list.find(u';'), list.size());
        std::u16string_view one = list.substr(0, end);
        while (!one.empty() && one.front() == u' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == u' ') one.remove_suffix(1);
        // Empty pieces, as between the semicolons of "*.dat;;*.txt", are dropped.
        if (!one.empty()) patterns.emplace_back(one);
        // The last piece has no ';' after it, so end + 1 would be one more than is left to remove.
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    if (patterns.empty()) patterns.emplace_back(u"*.*");
    return patterns;
}

// Rebuilds the whole list from form.folder and form.patterns. The list box has no LBS_SORT style,
// so entries stay in the order they are added here: folders first, then files, each in the order
// the search found them.
void fill(HWND dialog, const Form& form) {
    SendDlgItemMessageW(dialog, list_id, LB_RESETCONTENT, 0, 0);
    std::vector<std::u16string> folders, files;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(joined(form.folder, u"*").c_str(), &found);
    // A search that fails leaves the list empty, as the old entries are already gone.
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::u16string name = found.cFileName;
            if (name == u".") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // ".." goes in bare; the other folders carry the backslash into the name edit when
                // clicked, and accept takes it as part of the path.
                folders.push_back(name == u".." ? name : name + u"\\");
                continue;
            }
            for (const std::u16string& pattern : form.patterns)
                if (win32::matches_pattern(pattern, name)) {
                    // Stopping at the first match keeps a file that fits two patterns from being
                    // listed twice.
                    files.push_back(name);
                    break;
                }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    for (const auto* names : {&folders, &files})
        for (const std::u16string& name : *names)
            SendDlgItemMessageW(dialog, list_id, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

// Shows the folder; false (a beep) when the path names none.
bool open_folder(HWND dialog, Form& form, const std::u16string& path) {
    // The path is checked before form.folder is touched, so after a failure the form still shows
    // and uses the old folder.
    const std::u16string folder = canonical(path);
    if (folder.empty() || !is_folder(folder)) {
        MessageBeep(MB_OK);
        return false;
    }
    form.folder = folder;
    SetDlgItemTextW(dialog, folder_id, folder.c_str());
    fill(dialog, form);
    return true;
}

// Decides what OK means. With the focus in the folder edit, or with no name, the folder edit's
// text is opened. Otherwise the name is joined to form.folder, so "sub" in "C:\Data" is tried as
// "C:\Data\sub"; a folder is entered and anything else ends the dialog.
void accept(HWND dialog, Form& form) {
    const std::u16string name = text_of(GetDlgItem(dialog, name_id));
    if (GetFocus() == GetDlgItem(dialog, folder_id) || name.empty()) {
        open_folder(dialog, form, text_of(GetDlgItem(dialog, folder_id)));
        return;
    }
    const std::u16string path = canonical(joined(form.folder, name));
    if (path.empty()) {
        MessageBeep(MB_OK);
        return;
    }
    if (is_folder(path)) {
        // The name is cleared only once the folder is open; after a failure it stays for the
        // person to correct.
        if (open_folder(dialog, form, path)) SetDlgItemTextW(dialog, name_id, u"");
        return;
    }
    // Whether the file exists is not tested here, since a new name is valid when saving; the
    // checks the flags ask for come after the form has closed.
    form.chosen = path;
    EndDialog(dialog, IDOK);
}

INT_PTR procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        // Until this is stored the slot reads as zero, so messages that come before WM_INITDIALOG
        // find no form below and are left to the default handling.
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        Form& form = *reinterpret_cast<Form*>(lparam);
        SetDlgItemTextW(dialog, folder_id, form.folder.c_str());
        SetDlgItemTextW(dialog, name_id, form.name.c_str());
        fill(dialog, form);
        SetFocus(GetDlgItem(dialog, name_id));
        // FALSE tells the dialog manager that the focus is already set; TRUE would let it move the
        // focus to the first control with a tab stop, the folder edit.
        return FALSE;
    }
    auto* form = reinterpret_cast<Form*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!form || message != WM_COMMAND) return FALSE;
    const WORD code = HIWORD(static_cast<DWORD>(wparam));
    switch (LOWORD(static_cast<DWORD>(wparam))) {
    case IDOK: accept(dialog, *form); return TRUE;
    case IDCANCEL: EndDialog(dialog, IDCANCEL); return TRUE;
    case list_id: {
        if (code != LBN_SELCHANGE && code != LBN_DBLCLK) return FALSE;
        const auto index = SendDlgItemMessageW(dialog, list_id, LB_GETCURSEL, 0, 0);
        const auto length = SendDlgItemMessageW(dialog, list_id, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
        // With nothing selected LB_GETCURSEL gives LB_ERR, which is -1, and the click is then
        // ignored.
        if (index < 0 || length < 0) return TRUE;
        // LB_GETTEXT also writes a terminating zero, so the buffer is one longer than the text and
        // is cut back afterwards.
        std::u16string entry(static_cast<std::size_t>(length) + 1, u'\0');
        SendDlgItemMessageW(dialog, list_id, LB_GETTEXT, static_cast<WPARAM>(index),
                            reinterpret_cast<LPARAM>(entry.data()));
        entry.resize(static_cast<std::size_t>(length));
        SetDlgItemTextW(dialog, name_id, entry.c_str());
        // accept reads the name edit, so the entry has to be in it before this call.
        if (code == LBN_DBLCLK) accept(dialog, *form);
        return TRUE;
    }
    default: return FALSE;
    }
}

ui::DialogTemplate form_template(const ui::test::FileDialogRequest& request) {
    ui::DialogTemplate t;
    t.caption = !request.title.empty() ? request.title : request.save ? u"Save As" : u"Open";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME | DS_SETFONT;
    t.font_face = u"MS Shell Dlg";
    t.point_size = 8;
    t.cx = 250;
    t.cy = 172;
    const auto control = [](WORD id, std::u16string class_name, std::u16string text, DWORD style, SHORT x,
                            SHORT y, SHORT cx, SHORT cy) {
        return ui::DialogControl{id, std::move(class_name), std::move(text), WS_VISIBLE | style, 0, x, y, cx, cy};
    };
    // The order matters: the mnemonic of a label moves the focus to the control after it, so each
    // label stands right before its edit, and Tab follows the same order.
    t.controls = {
        control(0xFFFF, u"Static", u"Look &in:", SS_LEFT, 7, 9, 40, 8),
        control(folder_id, u"Edit", u"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 50, 7, 193, 12),
        control(list_id, u"ListBox", u"", WS_BORDER | WS_TABSTOP | LBS_NOTIFY, 7, 24, 236, 100),
        control(0xFFFF, u"Static", u"File &name:", SS_LEFT, 7, 133, 40, 8),
        control(name_id, u"Edit", u"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 50, 131, 193, 12),
        control(IDOK, u"Button", request.save ? u"&Save" : u"&Open", WS_TABSTOP | BS_DEFPUSHBUTTON, 139, 151, 50,
                14),
        control(IDCANCEL, u"Button", u"Cancel", WS_TABSTOP | BS_PUSHBUTTON, 193, 151, 50, 14),
    };
    return t;
}

}  // namespace

std::optional<std::u16string> file_dialog_form(const ui::test::FileDialogRequest& request) {
    Form form;
    // filter_index counts from 1: 2 picks filters[1], while 0 and 1 both pick filters[0]. An index
    // past the end gives an empty list, which patterns_of turns into "*.*".
    const std::size_t filter = request.filter_index > 0 ? request.filter_index - 1 : 0;
    form.patterns = patterns_of(filter < request.filters.size() ? request.filters[filter].second : u"");
    std::u16string folder = request.initial_dir;
    form.name = request.file_name;
    // A folder in the file name wins over initial_dir: "C:\Data\a.txt" opens "C:\Data\" with
    // "a.txt" as the name.
    if (const auto separator = form.name.find_last_of(u"\\/"); separator != std::u16string::npos) {
        folder = form.name.substr(0, separator + 1);
        form.name.erase(0, separator + 1);
    }
    form.folder = canonical(folder);
    if (folder.empty() || form.folder.empty() || !is_folder(form.folder)) {
        // The overload that takes an error code reports a failure there and does not throw.
        std::error_code error;
        form.folder = canonical(win32::windows_form_of(std::filesystem::current_path(error).string()));
    }
    const ui::DialogTemplate dialog = form_template(request);
    const INT_PTR ended = DialogBoxIndirectParamW(nullptr, &dialog, request.owner, procedure,
                                                  reinterpret_cast<LPARAM>(&form));
    // Covers Cancel as well as a dialog that could not be created, for which the call returns -1.
    if (ended != IDOK || form.chosen.empty()) return std::nullopt;
    return form.chosen;
}

}  // namespace ui::detail
