// The modules dialog.

#include "modules_dialog.h"

#include <cstring>
#include <vector>

#include "library_app.h"
#include "mfc/data_exchange.h"
#include "mfc/file_dialog.h"
#include "mfc/module_state.h"
#include "module_language.h"
#include "module_paths.h"
#include "ui/clipboard.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

constexpr UINT IDD_MODULES = 1003;
constexpr int IDC_MODULE_LIST = 1011;
constexpr int IDC_SAVE = 1012;
constexpr int IDC_COPY_TO_CLIPBOARD = 1013;

constexpr UINT IDS_NO_MODULE_INFORMATION = 8147;
constexpr UINT IDS_CLIPBOARD_FAILED = 8148;
constexpr UINT IDS_COPIED_TO_CLIPBOARD = 8149;
constexpr UINT IDS_SAVE_FILTER = 8153;
constexpr UINT IDS_SAVE_EXTENSION = 8154;
constexpr UINT IDS_SAVE_FAILED = 8155;

// The heading is the id of a string resource, loaded when the dialog opens.
struct Column {
    UINT heading;
    int width;  // pixels
};
// The same index picks a column here and a cell in a ModuleRow, so both must keep one order.
constexpr Column columns[vxui::module_columns] = {
    {8140, 200}, {8141, 75}, {8142, 75}, {8143, 75}, {8144, 150}, {8145, 120}, {8146, 75}};

// The ANSI text and its terminator as CF_TEXT; false on any failure, with
// the clipboard closed and no block left behind.
bool put_on_clipboard(HWND owner, const std::string& text) {
    if (!OpenClipboard(owner)) return false;
    bool handed_over = false;
    // Emptying the clipboard also makes the owner window its owner, which has to happen before
    // data is set.
    if (EmptyClipboard()) {
        // The clipboard takes movable memory. The extra byte is for the terminator: 10 characters
        // need 11 bytes.
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
        if (void* bytes = block ? GlobalLock(block) : nullptr) {
            std::memcpy(bytes, text.c_str(), text.size() + 1);
            // The block must be unlocked before it is handed to the clipboard.
            GlobalUnlock(block);
            handed_over = SetClipboardData(CF_TEXT, block) != nullptr;
        }
        // After a successful SetClipboardData the system owns the block, and freeing it here would
        // destroy the clipboard's data. In the other cases it is still ours to free.
        if (block && !handed_over) GlobalFree(block);
    }
    CloseClipboard();
    return handed_over;
}

// Replaces the file with the bytes; false when it cannot be made, or a
// write or the close fails (a full or write-protected medium).
bool write_file(const std::u16string& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A write that succeeds but stores fewer bytes than asked for counts as a failure too.
    const bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                 nullptr) &&
                       written == bytes.size();
    // Closed before the results are combined, so a failed write does not leak the handle.
    const bool closed = CloseHandle(file) != FALSE;
    return wrote && closed;
}

}  // namespace

BEGIN_MESSAGE_MAP(CModulesDlg, CDialog)
    ON_BN_CLICKED(IDC_SAVE, &CModulesDlg::OnSave)
    ON_BN_CLICKED(IDC_COPY_TO_CLIPBOARD, &CModulesDlg::OnCopyToClipboard)
    ON_WM_HELPINFO()
END_MESSAGE_MAP()

CModulesDlg::CModulesDlg(const WCHAR* ini_path, CWnd* parent)
    : CDialog(IDD_MODULES, parent), ini_path_(ini_path ? ini_path : u""), installed_(ini_path) {}

void CModulesDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Control(exchange, IDC_MODULE_LIST, list_);
}

// The base class goes first: it runs DoDataExchange, which ties list_ to its control. Before that
// there is no window to take columns or rows.
BOOL CModulesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    for (int i = 0; i < static_cast<int>(vxui::module_columns); ++i)
        list_.InsertColumn(i, vxui::load_string(columns[i].heading).c_str(), LVCFMT_LEFT,
                           columns[i].width);
    // Added to the styles already set, so those stay. A click in any column then selects the whole
    // row.
    list_.SetExtendedStyle(list_.GetExtendedStyle() | LVS_EX_FULLROWSELECT);

    std::vector<std::u16string> paths;
    // The message is shown when the module-list calls cannot be had. An INI file that names no
    // existing file, or an enumeration that fails, gives an empty list without a message.
    if (installed_) {
        paths = vxui::installed_module_paths(ini_path_.c_str());
    } else if (auto loaded = vxui::process_module_paths()) {
        paths = std::move(*loaded);
    } else {
        vxui::VxMessageBoxId(IDS_NO_MODULE_INFORMATION, MB_OK);
    }
    for (const std::u16string& path : paths) add_row(vxui::module_row(path));
    return TRUE;
}

void CModulesDlg::add_row(const vxui::ModuleRow& row) {
    // The list keeps itself sorted by the path: the index is where it went.
    const int index = list_.InsertItem(list_.GetItemCount(), row[0].c_str());
    // Without an index there is no row to hold the other cells, so this file is left out and the
    // next one still gets its turn.
    if (index < 0) return;
    // Starts at 1 because the insertion has already set the path in column 0.
    for (int i = 1; i < static_cast<int>(row.size()); ++i)
        list_.SetItemText(index, i, row[i].c_str());
}

// Reads the cells back from the control instead of keeping the rows, so the text follows the order
// on screen, which can differ from the order in which the files were added.
std::u16string CModulesDlg::listed_text() const {
    std::vector<vxui::ModuleRow> rows(list_.GetItemCount());
    for (std::size_t index = 0; index < rows.size(); ++index)
        for (std::size_t i = 0; i < vxui::module_columns; ++i)
            rows[index][i] = list_.GetItemText(static_cast<int>(index), static_cast<int>(i));
    return vxui::rows_text(rows);
}

void CModulesDlg::OnCopyToClipboard() {
    // The clipboard is closed again when this returns, so neither message box below keeps other
    // programs from using it.
    if (!put_on_clipboard(m_hWnd, win32::utf16_to_ansi(listed_text()))) {
        vxui::VxMessageBoxId(m_hWnd, IDS_CLIPBOARD_FAILED, MB_OK);
        return;
    }
    vxui::VxMessageBoxId(m_hWnd, IDS_COPIED_TO_CLIPBOARD, MB_ICONINFORMATION);
}

void CModulesDlg::OnSave() {
    const std::u16string filter = vxui::load_string(IDS_SAVE_FILTER);
    const std::u16string extension = vxui::load_string(IDS_SAVE_EXTENSION);
    // FALSE makes this a save dialog, and the extension is added to a name typed without one. The
    // user confirms an overwrite here, before write_file replaces the file. Both strings must live
    // as long as the dialog, which is given pointers to them.
    CFileDialog dialog(FALSE, extension.c_str(), nullptr,
                       OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY, filter.c_str(),
                       this);
    // Cancelling ends here without a message, and no file is touched.
    if (dialog.DoModal() != IDOK) return;
    if (!write_file(dialog.GetPathName(), win32::utf16_to_ansi(listed_text())))
        vxui::VxMessageBoxId(IDS_SAVE_FAILED, MB_OK);
}

// The control that asked for help is ignored: the whole dialog shares one topic, looked up under
// the key "IDD_MODULES". TRUE marks the message as handled.
BOOL CModulesDlg::OnHelpInfo(HELPINFO*) {
    CVxModuleLanguage(AfxGetInstanceHandle()).ShowHelp(u"IDD_MODULES");
    return TRUE;
}
