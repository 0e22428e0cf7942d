// The open and save file dialogs, answered by the process's file responder,
// else, on screen, by a person through the layer's own form.

#include "ui/file_dialogs.h"

#include <mutex>
#include <string>

#include "file_dialog_form.h"
#include "ui/message_box.h"
#include "ui/screen.h"
#include "ui/ui_test_hooks.h"
#include "ui_state.h"
#include "win32/file_names.h"
#include "win32/threads.h"

using namespace ui::detail;

namespace {

// Both dialogs run through one function, which turns the caller's OPENFILENAMEW into a request,
// records the call, and asks the responder or the form until an answer passes the flags' checks or
// is a cancel. Only then does it write to the caller's buffers. The error is kept per thread and
// reset to zero once the structure's size is accepted, so FALSE with a zero error means cancelled
// and a nonzero one means failed. The responder is shared by all threads and is read and swapped
// under responder_mutex.
thread_local DWORD last_error = 0;

std::mutex responder_mutex;
// The caller holds responder_mutex. The object is never deleted, so it can still be used while
// static destructors run.
ui::test::FileResponder& file_responder() {
    static auto* responder = new ui::test::FileResponder;
    return *responder;
}

// Returns a copy, so the responder is called with the mutex free and may itself call
// set_file_responder without a deadlock.
ui::test::FileResponder current_file_responder() {
    std::lock_guard lock(responder_mutex);
    return file_responder();
}

// For "C:\Data\a.txt" the last separator is at 7, so the name starts at 8; a bare name starts at
// 0.
std::size_t name_offset(std::u16string_view path) {
    const auto separator = path.find_last_of(u"\\/");
    return separator == std::u16string_view::npos ? 0 : separator + 1;
}

// The offset after the name's last dot, 0 without one.
std::size_t extension_offset(std::u16string_view path) {
    const std::size_t name = name_offset(path);
    const auto dot = path.find_last_of(u'.');
    // A dot before the name belongs to a folder, so "C:\a.b\file" has no extension. A name that
    // ends in a dot gives the path's length, not 0, and so gets no default extension.
    return dot == std::u16string_view::npos || dot < name ? 0 : dot + 1;
}

ui::test::FileDialogRequest request_of(const OPENFILENAMEW& dialog, bool save) {
    ui::test::FileDialogRequest request;
    request.thread = GetCurrentThreadId();
    request.owner = IsWindow(dialog.hwndOwner) ? dialog.hwndOwner : nullptr;
    request.save = save;
    request.title = text_or_empty(dialog.lpstrTitle);
    // The filter is a run of zero-terminated strings, a description then its pattern, closed by an
    // empty string.
    for (LPCWSTR at = dialog.lpstrFilter; at && *at;) {
        std::u16string description = at;
        at += description.size() + 1;
        std::u16string pattern = at;
        // With an empty pattern the pointer already stands on a zero and stays there, so the loop
        // ends and does not step past the list.
        at += pattern.size() + (*at ? 1 : 0);
        request.filters.emplace_back(std::move(description), std::move(pattern));
    }
    request.filter_index = dialog.nFilterIndex;
    if (dialog.lpstrFile && dialog.nMaxFile > 0)
        request.file_name = std::u16string(dialog.lpstrFile,
                                           std::char_traits<char16_t>::length(dialog.lpstrFile));
    request.initial_dir = text_or_empty(dialog.lpstrInitialDir);
    request.default_extension = text_or_empty(dialog.lpstrDefExt);
    request.flags = dialog.Flags;
    return request;
}

bool exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool folder_exists(const std::u16string& path) {
    const std::size_t name = name_offset(path);
    if (name == 0) return true;  // the current folder
    // The separator stays on, so "C:\a.txt" is checked as "C:\", the root, and not as "C:".
    const DWORD attributes = GetFileAttributesW(path.substr(0, name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The checks the flags ask for; false when the user is to choose again.
bool acceptable(const OPENFILENAMEW& dialog, const std::u16string& path, bool save,
                const std::u16string& caption) {
    const HWND owner = IsWindow(dialog.hwndOwner) ? dialog.hwndOwner : nullptr;
    // OFN_FILEMUSTEXIST implies the folder check, so a missing folder is reported as such and not
    // as a missing file.
    if ((dialog.Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !folder_exists(path)) {
        MessageBoxW(owner, (path + u"\nPath does not exist.\nCheck the path and try again.").c_str(),
                    caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if ((dialog.Flags & OFN_FILEMUSTEXIST) && !exists(path)) {
        MessageBoxW(owner, (path + u"\nFile not found.\nCheck the file name and try again.").c_str(),
                    caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    // Any answer but Yes makes this false, and run asks for a file again.
    if (save && (dialog.Flags & OFN_OVERWRITEPROMPT) && exists(path))
        return MessageBoxW(owner, (path + u" already exists.\nDo you want to replace it?").c_str(),
                           caption.c_str(), MB_YESNO | MB_ICONEXCLAMATION) == IDYES;
    return true;
}

BOOL run(LPOPENFILENAMEW dialog, bool save) {
    const char* const function = save ? "GetSaveFileNameW" : "GetOpenFileNameW";
    // The size is checked before any other member is read; the call is then recorded without
    // arguments.
    if (!dialog || dialog->lStructSize != sizeof(OPENFILENAMEW)) {
        last_error = CDERR_STRUCTSIZE;
        record(function, {});
        return FALSE;
    }
    const ui::test::FileDialogRequest request = request_of(*dialog, save);
    record(function, {request.title, request.file_name, request.default_extension,
                      std::uint64_t{request.flags}});
    last_error = 0;
    // Two is the least that holds one character and the terminator. The caller learns of this
    // before anyone is asked for a file.
    if (!dialog->lpstrFile || dialog->nMaxFile < 2) {
        last_error = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    const ui::test::FileResponder responder = current_file_responder();
    if (!responder && !ui::screen_chosen()) return FALSE;  // unattended: cancelled
    const std::u16string caption =
        !request.title.empty() ? request.title : save ? u"Save As" : u"Open";
    ui::test::FileDialogRequest asked = request;
    for (;;) {
        const std::optional<std::u16string> chosen = responder ? responder(asked) : file_dialog_form(asked);
        if (!chosen || chosen->empty()) return FALSE;
        std::u16string path = *chosen;
        // "KEY" with the default "SPK" becomes "KEY.SPK". This comes before the checks, so they
        // test the name that is returned.
        if (!extension_offset(path) && !request.default_extension.empty())
            path += u"." + request.default_extension;
        if (!acceptable(*dialog, path, save, caption)) {
            if (!responder) asked.file_name = path;  // the form opens where the person was
            continue;
        }
        // The terminator needs a place too, so "KEY.SPK" wants nMaxFile of at least 8. The second
        // limit is there because both offsets are stored in a WORD.
        if (path.size() + 1 > dialog->nMaxFile || path.size() > 0xFFFF) {
            last_error = FNERR_BUFFERTOOSMALL;
            return FALSE;
        }
        path.copy(dialog->lpstrFile, path.size());
        // copy writes no terminator of its own.
        dialog->lpstrFile[path.size()] = 0;
        dialog->nFileOffset = static_cast<WORD>(name_offset(path));
        dialog->nFileExtension = static_cast<WORD>(extension_offset(path));
        // The title is the bare name, cut at the offset stored just above.
        if (dialog->lpstrFileTitle && dialog->nMaxFileTitle > 0)
            copy_text(path.substr(dialog->nFileOffset), dialog->lpstrFileTitle,
                      static_cast<int>(dialog->nMaxFileTitle));
        return TRUE;
    }
}

}  // namespace

BOOL GetOpenFileNameW(LPOPENFILENAMEW dialog) { return run(dialog, false); }
BOOL GetSaveFileNameW(LPOPENFILENAMEW dialog) { return run(dialog, true); }
DWORD CommDlgExtendedError() { return last_error; }

namespace ui::test {

FileResponder set_file_responder(FileResponder next) {
    std::lock_guard lock(responder_mutex);
    // After the swap next holds the former responder, which goes back to the caller so that it can
    // be put in place again.
    std::swap(next, file_responder());
    return next;
}

}  // namespace ui::test
