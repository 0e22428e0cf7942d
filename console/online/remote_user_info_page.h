#pragma once
// CWizRemoteUserInfo: the personal details of the account. For a new
// account the user enters them; they are checked here (date of birth, the
// fields, the e-mail's confirmation, the country, the zip or postcode),
// then the service confirms that no account has the e-mail yet and sends
// its memorable questions. For an existing account the page shows the
// details the service holds, read-only (and unchecked); for an activated
// one it is the wizard's last page, finished here.

#include <array>
#include <string>

#include "online/details_checks.h"
#include "online/online_page.h"

class CWizRemoteUserInfo : public CIronholdPage {
    DECLARE_DYNAMIC(CWizRemoteUserInfo)
public:
    // The order of the date of birth's fields on screen (the user's locale).
    enum DateOrder { month_day_year = 0, day_month_year = 1, year_month_day = 2 };

    explicit CWizRemoteUserInfo(CIronholdSession& session);

    // The date order's fields on screen, from a date; and back.
    static std::array<int, 3> screen_order(int order, const VXLX_calendar_date& date);
    static VXLX_calendar_date from_screen_order(int order, const std::array<int, 3>& fields);

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* exchange) override;

    void on_reply(DWORD type, DWORD code, const std::u16string& message) override;
    void on_timed_out() override;

    void fill_countries();
    void fill_fields();
    bool check_details();
    bool build_date_of_birth(std::u16string& text);
    bool check_zip();
    bool check_postcode();

private:
    // Sets the up-down controls to `date` in screen order (each within its
    // range) and takes the three numbers back from them.
    void set_date_fields(const VXLX_calendar_date& date);
    void set_status(UINT id);
    // A failed exchange shown: the status cleared, Back and Next.
    void after_failure();
    void show_error(UINT id);

    CComboBox countries_;
    std::array<CSpinButtonCtrl, 3> date_spins_;
    std::u16string email_, confirm_email_, full_name_, address1_, address2_, city_, state_, zip_,
        country_, phone_, status_;
    const VXLX_calendar_date today_;
    std::array<int, 3> date_fields_{};
    int date_order_ = month_day_year;
    bool editable_ = true;
};
