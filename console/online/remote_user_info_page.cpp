// The online personal details page.

#include "online/remote_user_info_page.h"

#include "backup/backup_ids.h"
#include "console_strings.h"
#include "mfc/data_exchange.h"
#include "online/online_ids.h"
#include "ui/common_controls.h"
#include "ui/message_box.h"
#include "win32/format.h"
#include "win32/language.h"
#include "win32/time.h"

namespace {

// Shows the account holder's details, for typing when the account is new and read-only when it
// exists. OnSetActive sets editable_ from the session, and limits, enabled controls and the path
// through OnWizardNext follow it. Details travel from the session through fill_fields to the
// controls, and check_details writes them back once every check has passed. For a new account two
// requests follow: whether the email is already taken, then the memorable questions, whose success
// moves the sheet on. The date of birth is kept in screen order and converted where it is used.
constexpr int kEmailChars = 100;
constexpr int kFieldChars = 40;
// In 2024 the year field would run from 1904 to 2024, and kYearsBack would start it at 1964.
constexpr int kYearsShown = 120;
constexpr int kYearsBack = 60;

// Read once, when the page is constructed, so the year range and the birth date check use the same
// day even if the wizard stays open past midnight.
VXLX_calendar_date today() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay};
}

// The leading decimal digits of `text` (0 without any).
int leading_number(std::u16string_view text) {
    // "07" gives 7, and a NUL or any other non-digit ends the number. The callers pass at most
    // four characters, so the value cannot overflow.
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') break;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// The controls the editable flag enables.
constexpr int kEditableControls[] = {
    VXLX_IDC_FULL_NAME, VXLX_IDC_ADDRESS1, VXLX_IDC_ADDRESS2, VXLX_IDC_STATE,
    VXLX_IDC_CITY,      VXLX_IDC_ZIP,      VXLX_IDC_PHONE,    VXLX_IDC_EMAIL,
    VXLX_IDC_COUNTRY,   VXLX_IDC_DOB_FIELDS[0], VXLX_IDC_DOB_FIELDS[1], VXLX_IDC_DOB_FIELDS[2]};

}  // namespace

IMPLEMENT_DYNAMIC(CWizRemoteUserInfo, CIronholdPage)

CWizRemoteUserInfo::CWizRemoteUserInfo(CIronholdSession& session)
    : CIronholdPage(session, VXLX_IDD_WIZ_REMOTE_USER_INFO, 8, 9, u"IDD_WIZ_REMOTE_USER_INFO"),
      today_(today()) {}

// For 4 July 1970 the results are 7, 4, 1970 or 1970, 7, 4 or, for any other order value, 4, 7,
// 1970.
std::array<int, 3> CWizRemoteUserInfo::screen_order(int order, const VXLX_calendar_date& date) {
    switch (order) {
        case month_day_year:
            return {date.month, date.day, date.year};
        case year_month_day:
            return {date.year, date.month, date.day};
        default:
            return {date.day, date.month, date.year};
    }
}

// The inverse of screen_order: with the same order value a date goes to the screen and comes back
// unchanged. A new order needs a case in both.
VXLX_calendar_date CWizRemoteUserInfo::from_screen_order(int order,
                                                         const std::array<int, 3>& fields) {
    switch (order) {
        case month_day_year:
            return {fields[2], fields[0], fields[1]};
        case year_month_day:
            return {fields[0], fields[1], fields[2]};
        default:
            return {fields[2], fields[1], fields[0]};
    }
}

void CWizRemoteUserInfo::DoDataExchange(CDataExchange* exchange) {
    CIronholdPage::DoDataExchange(exchange);
    // The list is attached first because the loading branch below searches it.
    DDX_Control(exchange, VXLX_IDC_COUNTRY, countries_);
    for (int i = 0; i < 3; ++i) DDX_Control(exchange, VXLX_IDC_DOB_SPINS[i], date_spins_[i]);
    const std::pair<int, std::u16string*> edits[] = {
        {VXLX_IDC_FULL_NAME, &full_name_}, {VXLX_IDC_ADDRESS1, &address1_},
        {VXLX_IDC_ADDRESS2, &address2_},   {VXLX_IDC_CITY, &city_},
        {VXLX_IDC_STATE, &state_},         {VXLX_IDC_ZIP, &zip_},
        {VXLX_IDC_PHONE, &phone_}};
    // The limits are for what the user types: the service's own details,
    // shown read-only, may be longer and cannot be changed here.
    DDX_Text(exchange, VXLX_IDC_EMAIL, email_);
    if (editable_) DDV_MaxChars(exchange, email_, kEmailChars);
    DDX_Text(exchange, VXLX_IDC_CONFIRM_EMAIL, confirm_email_);
    if (editable_) DDV_MaxChars(exchange, confirm_email_, kEmailChars);
    for (const auto& [id, text] : edits) {
        DDX_Text(exchange, id, *text);
        if (editable_)
            DDV_MaxChars(exchange, *text, id == VXLX_IDC_FULL_NAME ? kEmailChars : kFieldChars);
    }
    // Saving takes the country as text, so it may be something the list does not hold;
    // check_details tests for that. Loading has to find the matching entry instead.
    if (exchange->m_bSaveAndValidate) {
        DDX_CBString(exchange, VXLX_IDC_COUNTRY, country_);
    } else {
        // The country is found from the second entry on, wrapping to the
        // first; one the list lacks stays as text in the edit part.
        const int index = country_.empty() ? 0 : countries_.FindString(0, country_.c_str());
        if (index != CB_ERR) {
            countries_.SetCurSel(index);
        } else {
            // Setting the selection to -1 also clears the edit part, so the text is put in
            // afterwards.
            countries_.SetCurSel(-1);
            countries_.SetWindowText(country_.c_str());
        }
    }
    for (int i = 0; i < 3; ++i) DDX_Text(exchange, VXLX_IDC_DOB_FIELDS[i], date_fields_[i]);
    DDX_Text(exchange, VXLX_IDC_DETAILS_STATUS, status_);
}

BOOL CWizRemoteUserInfo::OnInitDialog() {
    const BOOL result = CIronholdPage::OnInitDialog();
    fill_countries();
    const std::u16string default_country = VXLX_console_string(VXLX_IDS_DEFAULT_COUNTRY);
    countries_.SetCurSel(countries_.FindStringExact(-1, default_country.c_str()));
    // The page is made on its first showing, which for an existing account
    // comes after the service's details: their country stays.
    std::u16string& country = session_.details[CIronholdSession::country];
    // Filling the session's own field lets fill_fields show the default later, since it copies the
    // country from there.
    if (country.empty()) country = default_country;
    // set_date_fields below pushes every member to the controls. Without this read country_ would
    // still be empty, and the first entry would replace the default just selected.
    UpdateData(TRUE);

    WCHAR order[4] = {};
    // If the locale cannot be read, date_order_ keeps the value it had.
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILDATE, order, 4) > 0)
        date_order_ = leading_number(order);
    const int year = today_.year;
    const std::array<std::pair<int, int>, 3> ranges = {
        std::pair{1, 12}, std::pair{1, 31}, std::pair{year - kYearsShown, year}};
    // Month, day, year ranges in screen order (the same mapping as a date's).
    const std::array<int, 3> range_of =
        screen_order(date_order_, VXLX_calendar_date{2, 0, 1});  // year 2, month 0, day 1
    // The made-up date holds indexes into ranges. For day, month, year it becomes 1, 0, 2, so the
    // first spin gets 1 to 31, the second 1 to 12 and the third the years.
    for (int i = 0; i < 3; ++i)
        date_spins_[i].SetRange32(ranges[range_of[i]].first, ranges[range_of[i]].second);
    // The ranges must be set by now, because a spin control limits its position to its range.
    set_date_fields({year - kYearsBack, 1, 1});
    const UINT label = date_order_ == month_day_year   ? VXLX_IDS_DOB_MDY
                       : date_order_ == year_month_day ? VXLX_IDS_DOB_YMD
                                                       : VXLX_IDS_DOB_DMY;
    set_item_text(VXLX_IDC_DOB_LABEL, VXLX_console_string(label));
    return result;
}

void CWizRemoteUserInfo::fill_countries() {
    countries_.ResetContent();
    // Both end ids belong to the list, and the ids between them must be consecutive strings, apart
    // from the one skipped.
    for (UINT id = VXLX_IDS_FIRST_COUNTRY; id <= VXLX_IDS_LAST_COUNTRY; ++id)
        if (id != VXLX_IDS_UNUSED_COUNTRY) countries_.AddString(VXLX_console_string(id).c_str());
}

void CWizRemoteUserInfo::set_date_fields(const VXLX_calendar_date& date) {
    const std::array<int, 3> shown = screen_order(date_order_, date);
    for (int i = 0; i < 3; ++i) {
        date_spins_[i].SetPos32(shown[i]);
        // The position is read back rather than copied, so a value outside the range shows as the
        // nearest limit: month 0 becomes 1.
        date_fields_[i] = date_spins_[i].GetPos32();
    }
    // This sends all the page's members to the controls, not just the date, so callers must have
    // set the others first.
    UpdateData(FALSE);
}

BOOL CWizRemoteUserInfo::OnSetActive() {
    if (!online_mode()) return FALSE;
    // Set before fill_fields, because the data exchange that it starts applies the length limits
    // according to this flag.
    editable_ = session_.new_account == 1;
    // The password page passes every existing account by, and the
    // activation page an activated one: for such an account this is the
    // last page shown, and the user finishes here.
    const bool last = !editable_ && session_.account_activated == 1;
    set_buttons(last ? PSWIZB_BACK | PSWIZB_FINISH : PSWIZB_BACK | PSWIZB_NEXT);
    status_.clear();
    fill_fields();
    stop_waiting();
    for (int id : kEditableControls)
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(editable_);
    for (int id : {VXLX_IDC_CONFIRM_EMAIL, VXLX_IDC_CONFIRM_EMAIL_LABEL})
        if (CWnd* control = GetDlgItem(id)) control->ShowWindow(editable_ ? SW_SHOW : SW_HIDE);
    if (!editable_)
        set_item_text(VXLX_IDC_DETAILS_INTRO, VXLX_console_string(VXLX_IDS_REGISTERED_DETAILS));
    return CIronholdPage::OnSetActive();
}

void CWizRemoteUserInfo::fill_fields() {
    using S = CIronholdSession;
    const auto& details = session_.details;
    // The confirmation starts blank on every showing, so the address has to be typed again after
    // going back.
    confirm_email_.clear();
    email_ = details[S::email];
    full_name_ = details[S::full_name];
    address1_ = details[S::address_line1];
    address2_ = details[S::address_line2];
    city_ = details[S::city];
    state_ = details[S::state];
    zip_ = details[S::zip];
    country_ = details[S::country];
    phone_ = details[S::telephone];
    const std::u16string& born = details[S::date_of_birth];
    // Expects four digits, a separator, two digits, a separator and two digits: 1970-07-04 is cut
    // at 0, 5 and 8, the separators going unchecked. Text of any other length leaves the date
    // fields as they were.
    if (born.size() == 10) {
        set_date_fields({leading_number(std::u16string_view(born).substr(0, 4)),
                         leading_number(std::u16string_view(born).substr(5, 2)),
                         leading_number(std::u16string_view(born).substr(8, 2))});
    }
    // Needed for the case without a usable date, where set_date_fields has not sent the members to
    // the controls.
    UpdateData(FALSE);
}

LRESULT CWizRemoteUserInfo::OnWizardNext() {
    if (!check_details()) return -1;
    // An existing account has nothing to ask the service, so the sheet moves on directly. A new
    // one waits for on_reply.
    if (!editable_) return 0;
    set_buttons(0);
    set_status(VXLX_IDS_CHECKING_ACCOUNT);
    send(CIronholdSession::request_user_exists);
    return -1;
}

bool CWizRemoteUserInfo::check_details() {
    if (!UpdateData(TRUE)) return false;
    // An existing account leaves before the checks and the writing below, so the service's details
    // in the session stay as received, even where a field is blank.
    if (session_.new_account == 0) return true;
    std::u16string born;
    if (!build_date_of_birth(born)) return false;
    // The second address line is absent from this list and may stay empty.
    for (const std::u16string* field :
         {&full_name_, &address1_, &state_, &zip_, &city_, &email_, &country_, &phone_}) {
        if (field->empty()) {
            show_error(VXLX_IDS_FILL_ALL_FIELDS);
            return false;
        }
    }
    if (editable_ && email_ != confirm_email_) {
        show_error(VXLX_IDS_EMAIL_MISMATCH);
        return false;
    }
    // The user can type into the country box, so the text must match a whole entry here, not just
    // the beginning of one.
    if (countries_.FindStringExact(-1, country_.c_str()) == CB_ERR) {
        show_error(VXLX_IDS_INVALID_COUNTRY);
        return false;
    }
    // The postcode check runs if the zip check passed, so at most one of them reports. Both come
    // before zip_ is stored below.
    if (!check_zip() || !check_postcode()) return false;

    using S = CIronholdSession;
    auto& details = session_.details;
    details[S::full_name] = full_name_;
    details[S::address_line1] = address1_;
    details[S::email] = email_;
    details[S::telephone] = phone_;
    details[S::address_line2] = address2_;
    details[S::state] = state_;
    details[S::city] = city_;
    details[S::zip] = zip_;
    details[S::country] = country_;
    details[S::date_of_birth] = born;
    return true;
}

bool CWizRemoteUserInfo::build_date_of_birth(std::u16string& text) {
    const VXLX_calendar_date born = from_screen_order(date_order_, date_fields_);
    // The check returns 0 for a good date and otherwise the id of the message to show; the
    // caller's text is then left untouched.
    if (const UINT failure = VXLX_check_date_of_birth(born, today_)) {
        show_error(failure);
        return false;
    }
    text = VXLX_date_of_birth_text(born);
    return true;
}

bool CWizRemoteUserInfo::check_zip() {
    if (const UINT failure = VXLX_check_zip(country_, zip_)) {
        show_error(failure);
        return false;
    }
    return true;
}

bool CWizRemoteUserInfo::check_postcode() {
    const UINT failure = VXLX_check_postcode(country_, zip_);
    // The field is rewritten from zip_ even when the check fails, so the screen and the member
    // agree before any message appears.
    set_item_text(VXLX_IDC_ZIP, zip_);
    if (failure) {
        show_error(failure);
        return false;
    }
    return true;
}

void CWizRemoteUserInfo::on_reply(DWORD type, DWORD code, const std::u16string& message) {
    if (type == CIronholdSession::request_user_exists) {
        // Success here means the account was found, which is the failure case for someone creating
        // one. The reply that no such account exists is the one that goes on.
        if (code == CIronholdSession::reply_success) {
            show_box(win32::format_wide(VXLX_console_string(VXLX_IDS_ACCOUNT_EXISTS).c_str(),
                                        email_.c_str()),
                     MB_ICONERROR);
            after_failure();
        } else if (code == CIronholdSession::reply_no_such_account) {
            set_status(VXLX_IDS_REQUESTING_QUESTIONS);
            // Questions from an earlier attempt are dropped before the request, so the password
            // page does not offer them beside the new ones.
            session_.clear_memorable_questions();
            send(CIronholdSession::request_memorable_and_rates);
        } else {
            show_box(failure_text(message, VXLX_IDS_VALIDATE_FAILED, code), MB_ICONERROR);
            after_failure();
        }
    } else if (type == CIronholdSession::request_memorable_and_rates) {
        if (code == CIronholdSession::reply_success) {
            // The buttons were removed when Next was pressed, so Next is put back before the page
            // moves on.
            set_buttons(PSWIZB_NEXT);
            go_to_next_page();
        } else {
            show_box(failure_text(message, VXLX_IDS_QUESTIONS_FAILED, code), 0);
            after_failure();
        }
    }
}

void CWizRemoteUserInfo::on_timed_out() {
    show_error(VXLX_IDS_TIMED_OUT);
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
}

void CWizRemoteUserInfo::after_failure() {
    status_.clear();
    // The text is set directly on its control; a full UpdateData(FALSE) would overwrite all the
    // other fields from the members as well.
    set_item_text(VXLX_IDC_DETAILS_STATUS, status_);
    set_buttons(PSWIZB_BACK | PSWIZB_NEXT);
}

void CWizRemoteUserInfo::set_status(UINT id) {
    // The member is kept equal to the control, so a later exchange to the screen does not bring
    // back an old status.
    status_ = VXLX_console_string(id);
    set_item_text(VXLX_IDC_DETAILS_STATUS, status_);
}

void CWizRemoteUserInfo::show_error(UINT id) { show_box(id, MB_ICONERROR); }
