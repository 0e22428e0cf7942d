// CFileDialog over the platform's file dialogs.

#include "mfc/file_dialog.h"

#include <algorithm>

#include "modal_run.h"
#include "win32/text.h"

// Wraps the system open and save dialogs. The constructor fills one OPENFILENAMEW, DoModal passes
// it to the dialog, and the getters afterwards read the path and the offsets left in that same
// structure. Its pointers lead into this object's own strings and buffer, so those must not move
// or be reassigned while it is in use.
IMPLEMENT_DYNAMIC(CFileDialog, CDialog)

CFileDialog::CFileDialog(BOOL open_dialog, LPCWSTR default_extension, LPCWSTR file_name,
                         DWORD flags, LPCWSTR filter, CWnd* parent)
    : open_(open_dialog), default_extension_(default_extension ? default_extension : u"") {
    m_pParentWnd = parent;
    if (filter) {
        filter_ = filter;
        // The caller writes "Text|*.txt||", but the dialog reads null-separated strings ended by
        // an empty one, so each bar becomes a null.
        std::replace(filter_.begin(), filter_.end(), u'|', u'\0');
    }
    if (file_name) win32::copy_text(file_, std::size(file_), std::u16string_view(file_name));
    m_ofn.lStructSize = sizeof(m_ofn);
    m_ofn.lpstrFilter = filter_.empty() ? nullptr : filter_.c_str();
    m_ofn.nFilterIndex = 1;
    m_ofn.lpstrFile = file_;
    m_ofn.nMaxFile = static_cast<DWORD>(std::size(file_));
    m_ofn.lpstrDefExt = default_extension ? default_extension_.c_str() : nullptr;
    m_ofn.Flags = flags | OFN_EXPLORER;
}

INT_PTR CFileDialog::DoModal() {
    const mfc::detail::ModalRun run(m_pParentWnd);
    m_ofn.hwndOwner = run.owner();
    const BOOL chosen = open_ ? GetOpenFileNameW(&m_ofn) : GetSaveFileNameW(&m_ofn);
    return chosen ? IDOK : IDCANCEL;
}

std::u16string CFileDialog::GetPathName() const { return m_ofn.lpstrFile ? m_ofn.lpstrFile : u""; }

std::u16string CFileDialog::GetFileName() const {
    const std::u16string path = GetPathName();
    // Clamped because substr throws when the offset lies past the end.
    return path.substr(std::min<std::size_t>(m_ofn.nFileOffset, path.size()));
}

std::u16string CFileDialog::GetFileExt() const {
    const std::u16string path = GetPathName();
    return m_ofn.nFileExtension ? path.substr(std::min<std::size_t>(m_ofn.nFileExtension, path.size()))
                                : std::u16string();
}
