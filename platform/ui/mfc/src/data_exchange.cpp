// Dialog data exchange and validation.

#include "mfc/data_exchange.h"

#include <string>

#include "mfc/app.h"
#include "module_state.h"
#include "strings.h"
#include "ui/controls.h"
#include "ui/message_box.h"
#include "util/trace_scope_sink.h"

namespace {

// The three styles are values, not flags: CBS_DROPDOWNLIST (3) has the bits of both CBS_SIMPLE (1)
// and CBS_DROPDOWN (2), so callers mask first and then compare for equality.
constexpr DWORD combo_type_mask = 0x3;  // CBS_SIMPLE, CBS_DROPDOWN, CBS_DROPDOWNLIST

// Compares without regard to ASCII case, as window class names do not depend on it. When
// GetClassNameW fails, its length of 0 matches no non-empty name.
bool has_class(HWND window, std::u16string_view name) {
    WCHAR class_name[32] = {};
    const int length = GetClassNameW(window, class_name, 32);
    if (length != static_cast<int>(name.size())) return false;
    for (int i = 0; i < length; ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
        if (fold(class_name[i]) != fold(name[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

DWORD style_of(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

bool is_radio_button(HWND window) {
    // Button types are numbers in the low style bits, and other classes give those bits other
    // meanings. A match therefore counts only together with the class check.
    const DWORD type = style_of(window) & BS_TYPEMASK;
    return (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) && has_class(window, u"Button");
}

// The window's text in a self-cleansing buffer (it may be a password).
vxlx::SecureU16String text_of(HWND window) {
    vxlx::SecureU16String text;
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return text;
    // The extra unit holds the terminator GetWindowTextW writes. The second resize drops it, and
    // also trims the text if less was copied than announced: "beta" needs 5 units and ends with
    // size 4.
    text.resize(static_cast<std::size_t>(length) + 1);
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

// Unchanged texts are left alone, so no change notice goes out for them.
void set_text(HWND window, std::u16string_view value) {
    if (text_of(window) == value) return;
    // A view need not end in a null, which SetWindowTextW requires. The copy is self-cleansing
    // too, because the value can be a password.
    const vxlx::SecureU16String terminated(value);
    SetWindowTextW(window, terminated.c_str());
}

// String `id` of the module's resources, else the built-in text.
std::u16string message_text(UINT id, std::u16string_view built_in) {
    std::u16string text = mfc::detail::load_string(AfxGetResourceHandle(), id);
    return text.empty() ? std::u16string(built_in) : text;
}

// Works on the control prepared last, so a DDV_MaxChars call must directly follow the DDX call of
// its own control. Saving checks the length; filling passes the limit to the control instead, so
// that typing stops there.
void check_max_chars(CDataExchange* exchange, std::size_t length, int count) {
    if (exchange->m_bSaveAndValidate) {
        // A negative count means no check when saving. It is tested first because the cast would
        // turn it into a huge number.
        if (count >= 0 && length > static_cast<std::size_t>(count)) {
            std::u16string text =
                message_text(AFX_IDP_PARSE_STRING_SIZE, u"Please enter no more than %1 characters.");
            const std::string digits = std::to_string(count);
            // Only the first %1 is replaced, and a text without one is shown as it stands. With
            // count 8 the built-in text reads "Please enter no more than 8 characters."
            if (const auto at = text.find(u"%1"); at != text.npos)
                text.replace(at, 2, std::u16string(digits.begin(), digits.end()));
            AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION, AFX_IDP_PARSE_STRING_SIZE);
            // Fail throws, so the message has to be shown before it. The focus then moves once the
            // box is closed.
            exchange->Fail();
        }
        return;
    }
    const HWND control = exchange->m_hWndLastControl;
    // A control without an edit part, such as a drop-down list prepared by DDX_CBString, has no
    // typing to limit.
    if (!control || !exchange->m_bEditLastControl) return;
    // A combo box takes the limit by its own message and hands it to the edit inside it.
    const UINT limit = has_class(control, u"ComboBox") ? CB_LIMITTEXT : EM_LIMITTEXT;
    SendMessageW(control, limit, static_cast<WPARAM>(count), 0);
}

}  // namespace

CDataExchange::CDataExchange(CWnd* dialog, BOOL save_and_validate)
    : m_bSaveAndValidate(save_and_validate), m_pDlgWnd(dialog) {}

// Records the control for Fail and the DDV functions. It returns only when the control exists,
// since Fail throws, so callers use the handle without a null check.
HWND CDataExchange::PrepareCtrl(int id) {
    const HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (!control) {
        VXLX_trace(0, "Data exchange: the dialog has no control %d\n", id);
        // Without this, Fail would put the focus on the control of the preceding exchange call.
        m_hWndLastControl = nullptr;
        Fail();
    }
    m_hWndLastControl = control;
    m_bEditLastControl = FALSE;
    return control;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
    const HWND control = PrepareCtrl(id);
    // Must come after PrepareCtrl, which resets the flag to FALSE.
    m_bEditLastControl = TRUE;
    return control;
}

// Leaves by exception, so the exchange calls after it in DoDataExchange do not run and their
// members keep their values. The focus moves only when saving, where the user has an entry to
// correct.
void CDataExchange::Fail() {
    if (m_bSaveAndValidate && m_hWndLastControl) {
        SetFocus(m_hWndLastControl);
        // The range 0 to -1 selects the whole text, so that typing replaces the rejected entry.
        if (m_bEditLastControl) SendMessageW(m_hWndLastControl, EM_SETSEL, 0, -1);
    }
    throw mfc::detail::ExchangeFailed{};
}

void DDX_Text(CDataExchange* exchange, int id, std::u16string& value) {
    const HWND control = exchange->PrepareEditCtrl(id);
    if (exchange->m_bSaveAndValidate)
        value.assign(text_of(control).view());
    else
        set_text(control, value);
}

// Same exchange as above, but the text stays in the self-cleansing type in both directions and
// passes through no plain string.
void DDX_Text(CDataExchange* exchange, int id, vxlx::SecureU16String& value) {
    const HWND control = exchange->PrepareEditCtrl(id);
    if (exchange->m_bSaveAndValidate)
        value = text_of(control);
    else
        set_text(control, value.view());
}

void DDX_Text(CDataExchange* exchange, int id, int& value) {
    const HWND control = exchange->PrepareEditCtrl(id);
    if (!exchange->m_bSaveAndValidate) {
        const std::string digits = std::to_string(value);
        set_text(control, std::u16string(digits.begin(), digits.end()));
        return;
    }
    BOOL translated = FALSE;
    // TRUE asks for a signed reading, and the cast recovers the sign from the unsigned result:
    // "-7" arrives as 0xFFFFFFF9 and becomes -7. A result of 0 is ambiguous, so only `translated`
    // tells a failure.
    const auto number = static_cast<int>(
        GetDlgItemInt(exchange->m_pDlgWnd->m_hWnd, id, &translated, TRUE));
    if (!translated) {
        const std::u16string text = message_text(AFX_IDP_PARSE_INT, u"Please enter an integer.");
        AfxMessageBox(text.c_str(), MB_OK, AFX_IDP_PARSE_INT);
        exchange->Fail();
    }
    // Assigned only after the conversion succeeded; a rejected entry leaves the member as it was.
    value = number;
}

void DDX_Check(CDataExchange* exchange, int id, int& value) {
    const HWND control = exchange->PrepareCtrl(id);
    if (exchange->m_bSaveAndValidate) {
        value = static_cast<int>(SendMessageW(control, BM_GETCHECK, 0, 0));
        return;
    }
    // The correction is written to the caller's member as well, so a value of 5 is 0 after
    // filling.
    if (value < 0 || value > 2) value = 0;  // no such check state
    SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// Treats a run of radio buttons as one number: the zero-based position of the checked one, or -1
// for none. The run starts at `id` and follows the sibling order of the controls up to the next
// one with WS_GROUP.
void DDX_Radio(CDataExchange* exchange, int id, int& value) {
    const HWND first = exchange->PrepareCtrl(id);
    // The -1 is both the answer when nothing is checked and the sign that nothing was found yet,
    // so the first checked button wins.
    if (exchange->m_bSaveAndValidate) value = -1;
    int index = 0;
    for (HWND button = first; button; button = GetWindow(button, GW_HWNDNEXT)) {
        // The first button normally carries WS_GROUP itself, so it is exempt; otherwise the walk
        // would end before it began.
        if (button != first && (style_of(button) & WS_GROUP)) break;
        // Other controls inside the group are passed over without using up an index.
        if (!is_radio_button(button)) continue;
        if (exchange->m_bSaveAndValidate) {
            if (SendMessageW(button, BM_GETCHECK, 0, 0) != BST_UNCHECKED && value == -1)
                value = index;
        } else {
            // Each button in the group is set, not just the chosen one, which clears an earlier
            // choice. A value of -1 matches no index and leaves them all unchecked.
            SendMessageW(button, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        ++index;
    }
}

void DDX_CBIndex(CDataExchange* exchange, int id, int& index) {
    const HWND control = exchange->PrepareCtrl(id);
    // CB_ERR is -1, so "nothing selected" is stored as -1, and sending -1 back when filling clears
    // the selection.
    if (exchange->m_bSaveAndValidate)
        index = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
    else
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_CBString(CDataExchange* exchange, int id, std::u16string& value) {
    const HWND control = exchange->PrepareCtrl(id);
    const bool drop_down_list = (style_of(control) & combo_type_mask) == CBS_DROPDOWNLIST;
    // Only a combo box that accepts typing has an edit part for Fail to select in and DDV_MaxChars
    // to limit.
    if (!drop_down_list) exchange->m_bEditLastControl = TRUE;
    if (!exchange->m_bSaveAndValidate) {
        const std::u16string terminated = value;
        // Starting at -1 searches from the top of the list for an item that begins with the text.
        // If none does, a combo box with an edit shows the text itself, while a drop-down list
        // keeps its selection.
        if (SendMessageW(control, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(terminated.c_str())) == CB_ERR &&
            !drop_down_list)
            SetWindowTextW(control, terminated.c_str());
        return;
    }
    if (!drop_down_list) {
        value.assign(text_of(control).view());
        return;
    }
    // Cleared up front, so that no selection, an empty item or a failed length query all give an
    // empty string.
    value.clear();
    const LRESULT selected = SendMessageW(control, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return;
    const LRESULT length =
        SendMessageW(control, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
    if (length <= 0) return;
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    SendMessageW(control, CB_GETLBTEXT, static_cast<WPARAM>(selected),
                 reinterpret_cast<LPARAM>(text.data()));
    // The announced length can be larger than the text, so the string is cut at the terminator.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    value = std::move(text);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    // Binding happens on the first exchange, whichever its direction; later exchanges of the same
    // object end here.
    if (control.m_hWnd) return;  // bound already
    const HWND window = exchange->PrepareCtrl(id);
    if (!control.SubclassWindow(window)) {
        VXLX_trace(0, "Data exchange: control %d has an object already\n", id);
        exchange->Fail();
    }
}

// The length is counted in UTF-16 units, so a character outside the basic plane counts as two.
void DDV_MaxChars(CDataExchange* exchange, const std::u16string& value, int count) {
    check_max_chars(exchange, value.size(), count);
}

void DDV_MaxChars(CDataExchange* exchange, const vxlx::SecureU16String& value, int count) {
    check_max_chars(exchange, value.size(), count);
}
