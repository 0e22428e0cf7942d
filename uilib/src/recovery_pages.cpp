// The recovery wizard's pages.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "library_app.h"
#include "mfc/data_exchange.h"
#include "recovery_wizard.h"
#include "ui/common_controls.h"
#include "ui/gdi.h"
#include "ui/message_box.h"
#include "ui/property_sheets.h"
#include "ui/resources.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/error.h"
#include "vxlx/secure.h"
#include "vxui/vxui.h"
#include "win32/format.h"

namespace {

// Three wizard pages work on one shared context. The type page picks machine or user recovery,
// gets the id from the client and sets the receiver's key length; the code page makes a challenge
// from these and shows it; the response page collects the answer line by line, decodes it against
// that challenge and hands the key material to the receiver. The two later pages remember the
// type, length and id they last showed, so going back and forth without a change keeps the
// challenge and the lines, while a change starts them afresh.
constexpr UINT IDD_RECOVERY_TYPE = 1000;
constexpr UINT IDD_RECOVERY_CODE = 1001;
constexpr UINT IDD_RECOVERY_RESPONSE = 1002;
constexpr UINT IDB_RECOVERY_BANNER = 1003;

constexpr int IDC_BANNER = 1014;
// Type page.
constexpr int IDC_MACHINE_RECOVERY = 1000;
constexpr int IDC_USER_RECOVERY = 1001;
constexpr int IDC_INFORMATION = 1008;
constexpr int IDC_USER_NAME_LABEL = 8029;
constexpr int IDC_USER_NAME = 8030;
// Code page.
constexpr int IDC_CHALLENGE = 1003;
// Ids repeat across pages, 1004 being the response line on the next one; each is looked up in its
// own page's window, so they do not clash.
constexpr int IDC_PHONETIC = 1004;
constexpr int IDC_IDS = 1009;
// Response page.
constexpr int IDC_RESPONSE_LINE = 1004;
constexpr int IDC_LINES = 1005;
constexpr int IDC_ENTER = 1006;
constexpr int IDC_LINE_LABEL = 1007;

constexpr UINT IDS_ENTER_USER_NAME = 8131;
constexpr UINT IDS_INVALID_USER_NAME = 8132;
constexpr UINT IDS_INVALID_RESPONSE = 8133;
constexpr UINT IDS_LINE = 8134;
constexpr UINT IDS_MACHINE_ID = 8137;
constexpr UINT IDS_USER_ID = 8138;
constexpr UINT IDS_DATABASE_ID = 8139;
// phonetic_id computes ids by offset, so the string table must keep this order: 57345 to 57353 for
// 1 to 9, 57354 for 0, 57355 to 57380 for A to Z.
constexpr UINT IDS_PHONETIC_ONE = 57345;
constexpr UINT IDS_PHONETIC_ZERO = 57354;
constexpr UINT IDS_PHONETIC_ALPHA = 57355;
constexpr UINT IDS_PHONETIC_UNKNOWN = 57381;

// Also the user button's index in the radio group (machine is 0), which lets recovery_type_ be
// used directly as the type.
constexpr std::uint32_t user_recovery = 1;
constexpr DWORD information_chars = 1024;
constexpr DWORD attribute_name_chars = 80;
constexpr DWORD attribute_value_chars = 128;
// A client whose attributes never end is not asked past this index.
constexpr std::uint32_t last_attribute_index = 255;

// The hyphens stand where grouped() puts them, after each four characters, so a line looks the
// same in the edit and in the list.
constexpr std::u16string_view response_mask = u"####-####-####-####-#";

// A client's text: no further than its buffer, whether or not it ends.
std::u16string bounded(const WCHAR* buffer, std::size_t size) {
    // Without a null, find returns the end, so a completely filled 80-character buffer gives 80
    // characters and nothing behind it is read.
    return {buffer, static_cast<std::size_t>(std::find(buffer, buffer + size, u'\0') - buffer)};
}

std::u16string hex_id(std::uint32_t id) { return win32::format_wide(u"0x%08x", id); }

std::u16string line_label(int index) {
    // Indexes count from 0 and labels from 1. The resource text must take one integer and contain
    // a ":", because entry_code finds the code behind it.
    return win32::format_wide(vxui::load_string(IDS_LINE).c_str(), index + 1);
}

// The phonetic word of one challenge character.
UINT phonetic_id(char16_t c) {
    if (c == u'0') return IDS_PHONETIC_ZERO;
    // For example u'7' gives 57345 + 6 = 57351, and below u'C' gives 57355 + 2 = 57357.
    if (c >= u'1' && c <= u'9') return IDS_PHONETIC_ONE + (c - u'1');
    const char16_t upper = code_char_upper(c);
    if (upper >= u'A' && upper <= u'Z') return IDS_PHONETIC_ALPHA + (upper - u'A');
    return IDS_PHONETIC_UNKNOWN;
}

// The code characters after an entry's first ":" (none without one).
std::u16string entry_code(std::u16string_view entry) {
    const std::size_t colon = entry.find(u':');
    if (colon == std::u16string_view::npos) return {};
    std::u16string code;
    // Undoes grouped(): an entry ending in ":ABCD-E" gives "ABCDE". A row with nothing but spaces
    // after its colon gives an empty code.
    for (const char16_t c : entry.substr(colon + 1))
        if (c != u'-' && c != u' ') code += c;
    return code;
}

// The clear record keys the response: no copy of it outlives its use.
struct WipedChallenge {
    VXUI_recovery_challenge record{};
    // Being in the destructor, the wipe also happens when make_challenge_code throws.
    ~WipedChallenge() { vxlx::secure_zero(&record, sizeof record); }
};

// The line's characters in groups of four joined by "-".
std::u16string grouped(std::u16string_view line) {
    std::u16string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The hyphen goes in front of characters 4, 8, 12 and so on, so none trails: "abcd" gives
        // "ABCD" and "abcde" gives "ABCD-E".
        if (i > 0 && i % 4 == 0) text += u'-';
        text += code_char_upper(line[i]);
    }
    return text;
}

}  // namespace

// ---- The pages' common part.

BEGIN_MESSAGE_MAP(CRecoveryPage, CPropertyPage)
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CRecoveryPage::CRecoveryPage(UINT template_id, VXUI_recovery_context& context)
    : CPropertyPage(template_id), context_(context) {
    // A language library without the page leaves it to the library's own.
    m_psp.hInstance = vxui::resources_for(MAKEINTRESOURCEW(template_id), RT_DIALOG);
}

BOOL CRecoveryPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    const LPCWSTR name = MAKEINTRESOURCEW(IDB_RECOVERY_BANNER);
    // The static control borrows the bitmap's handle, so banner_ has to keep the bitmap for as
    // long as the control shows it.
    if (banner_.Attach(LoadBitmapW(vxui::resources_for(name, RT_BITMAP), name)))
        if (CWnd* control = GetDlgItem(IDC_BANNER))
            control->SendMessage(STM_SETIMAGE, IMAGE_BITMAP,
                                 reinterpret_cast<LPARAM>(static_cast<HBITMAP>(banner_)));
    return TRUE;
}

// Widens the banner to the page and keeps its proportions: 400 by 50 on a page 600 wide becomes
// 600 by 75. Each page calls it on activation; once the width fits, the height comes out
// unchanged.
void CRecoveryPage::stretch_banner() {
    CWnd* banner = GetDlgItem(IDC_BANNER);
    if (!banner) return;
    RECT page{}, rect{};
    GetClientRect(&page);
    banner->GetWindowRect(&rect);
    // GetWindowRect answers in screen coordinates, while MoveWindow wants those of the page.
    ScreenToClient(&rect);
    const long width = rect.right - rect.left;
    // The width is the divisor below.
    if (width <= 0) return;
    const long new_width = page.right - page.left;
    const long new_height = new_width * (rect.bottom - rect.top) / width;
    banner->MoveWindow(rect.left, rect.top, static_cast<int>(new_width),
                       static_cast<int>(new_height));
}

// Posted rather than sent, so the sheet changes its buttons after the page's activation has
// returned.
void CRecoveryPage::set_buttons(DWORD flags) {
    ::PostMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(flags));
}

void CRecoveryPage::show_message(UINT id) { vxui::VxMessageBoxId(::GetParent(m_hWnd), id, MB_OK); }

void CRecoveryPage::show_error(std::uint32_t code) {
    // Zeroed, so if no description is written the box still shows the code.
    WCHAR description[1024] = {};
    VXUI_get_error_description(code, description, 1024);
    const std::u16string text = win32::format_wide(u"0x%08x", code) + u"\n\n" + description;
    vxui::VxMessageBox(::GetParent(m_hWnd), text.c_str(), MB_OK | MB_ICONERROR);
}

void CRecoveryPage::make_code_font() {
    LOGFONTW description{};
    GetObjectW(GetStockObject(SYSTEM_FONT), sizeof(description), &description);
    description.lfWeight = FW_BOLD;
    // With no face name the font mapper goes by the other attributes, here bold and fixed pitch,
    // so that code characters line up.
    description.lfFaceName[0] = u'\0';
    description.lfPitchAndFamily = FIXED_PITCH;
    // Releases an earlier font first, so the method can run again on the same page.
    code_font_.DeleteObject();
    code_font_.CreateFontIndirect(&description);
}

void CRecoveryPage::OnClose() {
    CPropertyPage::OnClose();
    code_font_.DeleteObject();
}

// The font may already be gone through OnClose; deleting an empty font object does nothing.
void CRecoveryPage::OnDestroy() {
    code_font_.DeleteObject();
    CPropertyPage::OnDestroy();
}

// ---- Type page.

BEGIN_MESSAGE_MAP(CRecoveryTypeDlg, CRecoveryPage)
    ON_BN_CLICKED(IDC_MACHINE_RECOVERY, &CRecoveryTypeDlg::OnRecoveryType)
    ON_BN_CLICKED(IDC_USER_RECOVERY, &CRecoveryTypeDlg::OnRecoveryType)
END_MESSAGE_MAP()

CRecoveryTypeDlg::CRecoveryTypeDlg(VXUI_recovery_context& context)
    : CRecoveryPage(IDD_RECOVERY_TYPE, context) {}

BOOL CRecoveryTypeDlg::OnInitDialog() {
    CRecoveryPage::OnInitDialog();
    WCHAR text[information_chars] = {};
    try {
        context_.client->information_text(text, information_chars);
    } catch (...) {
        VXLX_catch_current();  // traced; the page shows no information
    }
    information_ = bounded(text, information_chars);
    // The base class filled the controls before the information text was known, so they are filled
    // again here.
    UpdateData(FALSE);
    enable_user_name();
    return TRUE;
}

void CRecoveryTypeDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Text(exchange, IDC_USER_NAME, user_name_);
    // Holds the index within the group that starts at the machine button: 0 for machine, 1 for
    // user.
    DDX_Radio(exchange, IDC_MACHINE_RECOVERY, recovery_type_);
    DDX_Text(exchange, IDC_INFORMATION, information_);
}

void CRecoveryTypeDlg::enable_user_name() {
    const BOOL user = recovery_type_ == static_cast<int>(user_recovery);
    for (const int id : {IDC_USER_NAME_LABEL, IDC_USER_NAME})
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(user);
}

void CRecoveryTypeDlg::OnRecoveryType() {
    // Reads the new choice into recovery_type_ first; enable_user_name looks at the member, not at
    // the buttons.
    UpdateData(TRUE);
    enable_user_name();
}

BOOL CRecoveryTypeDlg::OnSetActive() {
    stretch_banner();
    // The first page offers no way back.
    set_buttons(PSWIZB_NEXT);
    return CRecoveryPage::OnSetActive();
}

// Returning -1 keeps the wizard on this page. That happens for an empty or unknown user name and
// for anything the client or the receiver throws.
LRESULT CRecoveryTypeDlg::OnWizardNext() {
    UpdateData(TRUE);
    const auto type = static_cast<std::uint32_t>(recovery_type_);
    try {
        std::uint32_t id;
        if (type == user_recovery) {
            if (user_name_.empty()) {
                show_message(IDS_ENTER_USER_NAME);
                return -1;
            }
            id = context_.client->user_id(user_name_.c_str());
            // Id 0 is the client's answer for a name it does not know.
            if (id == 0) {
                show_message(IDS_INVALID_USER_NAME);
                return -1;
            }
        } else {
            id = context_.client->machine_id();
        }
        // A refused key size leaves the receiver and the context as they
        // were: the challenge must be made for what the receiver holds.
        context_.receiver->set_length(context_.client->key_size(type, id) / 8);
        // Reached once key_size and set_length have both returned, so type, id and length change
        // together. The receiver counts bytes: a key size of 256 bits is set as 32, and
        // show_challenge multiplies by 8 again.
        context_.recovery_type = type;
        context_.id = id;
    } catch (...) {
        show_error(VXLX_catch_current());
        return -1;
    }
    return CRecoveryPage::OnWizardNext();
}

// ---- Code page.

CRecoveryCodeDlg::CRecoveryCodeDlg(VXUI_recovery_context& context)
    : CRecoveryPage(IDD_RECOVERY_CODE, context) {}

BOOL CRecoveryCodeDlg::OnInitDialog() {
    CRecoveryPage::OnInitDialog();
    // No type equals -1, and the empty challenge_ alone already makes the first activation produce
    // a new one.
    last_type_ = -1;
    last_length_ = 0;
    last_id_ = 0;
    challenge_.clear();
    make_code_font();
    if (CWnd* challenge = GetDlgItem(IDC_CHALLENGE)) challenge->SetFont(&code_font_);
    // If this fails the list has no window, and fill_ids and clear_challenge leave it alone.
    if (ids_.SubclassDlgItem(IDC_IDS, this)) {
        ids_.InsertColumn(0, u"", LVCFMT_LEFT, 120);
        ids_.InsertColumn(1, u"", LVCFMT_LEFT, 300);
    }
    return TRUE;
}

BOOL CRecoveryCodeDlg::OnSetActive() {
    stretch_banner();
    try {
        show_challenge();
    } catch (...) {
        // No challenge is shown that the context does not hold: the old
        // text would be answered under another record.
        clear_challenge();
        show_error(VXLX_catch_current());
    }
    // Decided after the attempt, so a failed challenge leaves Back as the one way on.
    set_buttons(challenge_.empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
    return CRecoveryPage::OnSetActive();
}

LRESULT CRecoveryCodeDlg::OnWizardNext() {
    // The button state is merely posted, so Next is checked here as well.
    if (challenge_.empty()) return -1;
    return CRecoveryPage::OnWizardNext();
}

void CRecoveryCodeDlg::clear_challenge() {
    challenge_.clear();
    last_type_ = -1;
    for (const int id : {IDC_CHALLENGE, IDC_PHONETIC})
        if (CWnd* control = GetDlgItem(id)) control->SetWindowText(u"");
    if (ids_.m_hWnd) ids_.DeleteAllItems();
}

void CRecoveryCodeDlg::show_challenge() {
    const std::uint32_t length = context_.receiver->get_length();
    // Unchanged type, length and id keep the challenge on show, since an answer to it decodes only
    // against the record it was made with.
    if (!challenge_.empty() && last_type_ == static_cast<int>(context_.recovery_type) &&
        last_length_ == length && last_id_ == context_.id)
        return;
    // Made aside and taken only once the cipher made all of it.
    WipedChallenge made;
    char16_t text[VXUI_CHALLENGE_TEXT_CHARS] = {};
    make_challenge_code(context_.client->cipher(), context_.recovery_type, length * 8,
                        context_.id, made.record, text);
    context_.challenge = made.record;
    // Tells the response page that its lines answer an older challenge, even if type, length and
    // id are the same as before.
    ++context_.challenges_made;
    challenge_ = bounded(text, VXUI_CHALLENGE_TEXT_CHARS);
    std::u16string phonetic;
    // Each block of the challenge gets its own line of words: "A1 7" gives the words for A and 1,
    // a line break, then the word for 7.
    for (const char16_t c : challenge_) {
        if (c == u' ')
            phonetic += u"\n";
        else
            phonetic += vxui::load_string(phonetic_id(c)) + u" ";
    }
    std::u16string upper;
    for (const char16_t c : challenge_) upper += code_char_upper(c);
    if (CWnd* control = GetDlgItem(IDC_CHALLENGE)) control->SetWindowText(upper.c_str());
    if (CWnd* control = GetDlgItem(IDC_PHONETIC)) control->SetWindowText(phonetic.c_str());
    // Set before fill_ids, which calls the client and may throw; OnSetActive then clears the
    // challenge, so the next visit makes a new one.
    last_type_ = static_cast<int>(context_.recovery_type);
    last_length_ = length;
    last_id_ = context_.id;
    fill_ids();
}

// Rebuilds the list from nothing: the database id, the user or machine id and, for a user, the
// attributes the client gives.
void CRecoveryCodeDlg::fill_ids() {
    if (!ids_.m_hWnd) return;
    ids_.DeleteAllItems();
    const auto add_row = [this](const std::u16string& name, const std::u16string& value) {
        const int row = ids_.InsertItem(ids_.GetItemCount(), name.c_str());
        ids_.SetItemText(row, 1, value.c_str());
    };
    VXUI_recovery_client& client = *context_.client;
    add_row(vxui::load_string(IDS_DATABASE_ID), hex_id(client.database_id()));
    const bool user = context_.recovery_type == user_recovery;
    add_row(vxui::load_string(user ? IDS_USER_ID : IDS_MACHINE_ID), hex_id(context_.id));
    if (!user) return;
    // Ends when the client reports no further attribute or after index 255, so at most 256 are
    // asked for.
    for (std::uint32_t index = 0;; ++index) {
        if (index > last_attribute_index) {
            VXLX_trace_scope("CRecoveryCodeDlg::fill_ids")
                .print("user %08x: no attributes shown past index %u", context_.id,
                       last_attribute_index);
            break;
        }
        // Fresh buffers on each turn, so nothing of the previous attribute shows if the client
        // writes just one of the two.
        WCHAR name[attribute_name_chars] = {};
        WCHAR value[attribute_value_chars] = {};
        if (!client.user_attribute(context_.id, index, name, attribute_name_chars, value,
                                   attribute_value_chars))
            break;
        const std::u16string name_text = bounded(name, attribute_name_chars);
        const std::u16string value_text = bounded(value, attribute_value_chars);
        // An attribute with neither name nor value adds no row, but the loop goes on to the next
        // index.
        if (!name_text.empty() || !value_text.empty()) add_row(name_text, value_text);
    }
}

// ---- Response page.

BEGIN_MESSAGE_MAP(CRecoveryResponseDlg, CRecoveryPage)
    ON_BN_CLICKED(IDC_ENTER, &CRecoveryResponseDlg::OnEnter)
    ON_LBN_SELCHANGE(IDC_LINES, &CRecoveryResponseDlg::OnLineSelected)
END_MESSAGE_MAP()

CRecoveryResponseDlg::CRecoveryResponseDlg(VXUI_recovery_context& context)
    : CRecoveryPage(IDD_RECOVERY_RESPONSE, context) {}

BOOL CRecoveryResponseDlg::OnInitDialog() {
    CRecoveryPage::OnInitDialog();
    // Matches no type, so the first activation takes the reset path in OnSetActive.
    last_type_ = -1;
    last_length_ = 0;
    last_id_ = 0;
    last_line_entered_ = false;
    make_code_font();
    if (edit_.SubclassDlgItem(IDC_RESPONSE_LINE, this)) {
        edit_.SetMask(response_mask, u'_');
        edit_.SetText(u"");
        edit_.SetFont(&code_font_);
    }
    if (lines_.SubclassDlgItem(IDC_LINES, this)) lines_.SetFont(&code_font_);
    line_limit_ = static_cast<int>(VXUI_RESPONSE_MAX_LINES);
    show_line_number(0);
    return TRUE;
}

void CRecoveryResponseDlg::show_line_number(int index) {
    if (CWnd* label = GetDlgItem(IDC_LINE_LABEL)) label->SetWindowText(line_label(index).c_str());
}

// Finish is offered once a line that ends the response has been entered.
void CRecoveryResponseDlg::post_buttons() {
    set_buttons(last_line_entered_ ? PSWIZB_BACK | PSWIZB_FINISH : PSWIZB_BACK);
}

BOOL CRecoveryResponseDlg::OnSetActive() {
    stretch_banner();
    const std::uint32_t length = context_.receiver->get_length();
    // Lines survive a trip back and forth as long as they answer the same challenge; any
    // difference empties the list and withdraws Finish.
    if (last_type_ != static_cast<int>(context_.recovery_type) || last_length_ != length ||
        last_id_ != context_.id || last_challenge_ != context_.challenges_made) {
        lines_.ResetContent();
        show_line_number(0);
        last_type_ = static_cast<int>(context_.recovery_type);
        last_length_ = length;
        last_id_ = context_.id;
        last_challenge_ = context_.challenges_made;
        last_line_entered_ = false;
    }
    post_buttons();
    return CRecoveryPage::OnSetActive();
}

void CRecoveryResponseDlg::OnEnter() {
    const std::u16string line = edit_.GetText();
    int last = 0;
    const int selected = lines_.GetCurSel();
    // A selected row is replaced; with no selection the line goes behind the last row.
    const int index = selected >= 0 ? selected : lines_.GetCount();
    // Only the last line may be short, and the page takes no line past its
    // limit unless it ends the response.
    const bool valid = check_response_line(line, &last) == 1 &&
                       (last || line.size() == VXUI_RESPONSE_LINE_CHARS) &&
                       (last || index + 1 < line_limit_);
    // With a limit of 10, for instance, index 8 still takes a full line, but index 9 takes nothing
    // except the line that ends the response.
    if (!valid) {
        show_message(IDS_INVALID_RESPONSE);
        return;
    }
    // Worked out before the list changes. On an empty list index is 0 and 0 >= -1 holds: the line
    // becomes row 0 and a bare label row 1, selected. The next Enter has index 1 of 2 rows, again
    // the end, and replaces that label.
    const bool at_end = index >= lines_.GetCount() - 1;
    if (index < lines_.GetCount()) lines_.DeleteString(static_cast<UINT>(index));
    lines_.InsertString(index, (line_label(index) + grouped(line)).c_str());
    edit_.SetText(u"");
    if (last) {
        last_line_entered_ = true;
    } else {
        // A full line at the end means more must follow, so an empty row is added and Finish
        // withdrawn. Correcting an earlier line leaves both as they are.
        if (at_end) {
            lines_.InsertString(index + 1, line_label(index + 1).c_str());
            last_line_entered_ = false;
        }
        // Selects the following row, so the next Enter fills or replaces that one.
        lines_.SetCurSel(index + 1);
        show_line_number(index + 1);
    }
    post_buttons();
    edit_.SetFocus();
}

// Brings a row back into the edit for correction, without label and hyphens; the row stays
// selected, so OnEnter replaces it.
void CRecoveryResponseDlg::OnLineSelected() {
    const int selected = lines_.GetCurSel();
    if (selected < 0) return;
    std::u16string entry;
    lines_.GetText(selected, entry);
    edit_.SetText(entry_code(entry));
    edit_.SetFocus();
    show_line_number(selected);
}

// Joins the codes of all rows in order and decodes them as one response. FALSE keeps the wizard
// open, and the challenge in the context is untouched, so a corrected response can be tried again.
BOOL CRecoveryResponseDlg::OnWizardFinish() {
    std::u16string response;
    for (int i = 0; i < lines_.GetCount(); ++i) {
        std::u16string entry;
        lines_.GetText(i, entry);
        // A row holding just its label adds nothing.
        response += entry_code(entry);
    }
    // Key material the receiver refuses, or a response without a payload,
    // keeps the page: the user may correct the lines or cancel. The caller's
    // receiver gets the material only once the page accepts it.
    std::uint8_t type = 0;
    // Decoding works on a copy, so a refused response does not alter the context's value.
    std::uint32_t extra = context_.extra;
    VXLX_auth_data material;
    try {
        type = decode_response(context_.client->cipher(), response, context_.challenge, material,
                               extra);
        if (type != 0) context_.receiver->set_data(material.get_data(), material.get_length());
    } catch (...) {
        VXLX_catch_current();
        // set_data may throw after type was already set, so it is put back to 0 to take the
        // refusal path below.
        type = 0;
    }
    if (type == 0) {
        show_message(IDS_INVALID_RESPONSE);
        return FALSE;
    }
    // The recovery exports return this value to their caller once the wizard has finished.
    context_.result = type;
    context_.extra = extra;
    return TRUE;
}
