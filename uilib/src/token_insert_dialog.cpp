// The token insert dialog.

#include "token_insert_dialog.h"

namespace {

// Binds the resource numbers of the token prompt to a shared form template. Run hands its
// arguments to run_form, and the message map routes WM_TIMER to the timer handler the class
// inherits.
constexpr UINT IDD_TOKEN_INSERT = 908;
constexpr int IDC_TOKEN_PROMPT = 8037;

constexpr UINT IDS_INSERT_TOKEN = 8122;
constexpr UINT IDS_INSERT_TOKEN_INTO_READER = 8123;

// Filled by position: the plain text comes before the one for a reader.
constexpr prompt_forms::TokenInsertIds kTexts{IDC_TOKEN_PROMPT, IDS_INSERT_TOKEN,
                                              IDS_INSERT_TOKEN_INTO_READER};

}  // namespace

BEGIN_MESSAGE_MAP(CTokenInsertDlg, prompt_forms::TokenInsertDialog<vxui::LibraryPrompts>)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTokenInsertDlg::CTokenInsertDlg(CWnd* parent)
    : TokenInsertDialog(kTexts, IDD_TOKEN_INSERT, parent) {}

INT_PTR CTokenInsertDlg::Run(std::u16string_view token_name, const WCHAR* reader_name,
                             INT* polled) {
    return run_form(token_name, reader_name, polled);
}
