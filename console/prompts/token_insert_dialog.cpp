// The token insert dialog.

#include "token_insert_dialog.h"

namespace {

constexpr int IDC_TEXT = 4043;

constexpr UINT IDS_INSERT_TOKEN = 4050;
constexpr UINT IDS_INSERT_TOKEN_INTO_READER = 4051;

constexpr prompt_forms::TokenInsertIds kTexts{IDC_TEXT, IDS_INSERT_TOKEN,
                                              IDS_INSERT_TOKEN_INTO_READER};

}  // namespace

BEGIN_MESSAGE_MAP(CTokenInsertDialog, prompt_forms::TokenInsertDialog<VXLX_console_prompts>)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CTokenInsertDialog::CTokenInsertDialog(CWnd* parent)
    : TokenInsertDialog(kTexts, 3908, u"IDD_TOKEN_INSERT_DLG", parent) {}

INT_PTR CTokenInsertDialog::run(const WCHAR* token_name, const WCHAR* reader_name,
                                INT* result_word) {
    return run_form(token_name ? token_name : u"", reader_name, result_word);
}
