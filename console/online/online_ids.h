/*
 * Numbers the controls and texts that the online pages and their tests look up. Control ids are
 * unique within one page only: 11008 is the login address, the repeated address, the new password
 * and the first code group, depending on the page. An id therefore has to be used with the page it
 * belongs to. Text ids are shared by all the pages, and each has a number of its own.
 */
#pragma once
// The online pages' controls and texts (resources/online_pages.vxrc); their
// dialogs are the wizard's (backup/backup_ids.h).

#include "win32/types.h"

// Start page.
inline constexpr int VXLX_IDC_NEW_ACCOUNT = 11018;
inline constexpr int VXLX_IDC_EXISTING_ACCOUNT = 11019;
inline constexpr int VXLX_IDC_LOCAL_ONLY = 11056;
inline constexpr int VXLX_IDC_LOGIN_EMAIL_LABEL = 11020;
inline constexpr int VXLX_IDC_LOGIN_PASSWORD_LABEL = 11021;
inline constexpr int VXLX_IDC_LOGIN_EMAIL = 11008;
inline constexpr int VXLX_IDC_LOGIN_PASSWORD = 11009;

// Personal details page.
inline constexpr int VXLX_IDC_DETAILS_INTRO = 11068;
inline constexpr int VXLX_IDC_EMAIL = 11005;
inline constexpr int VXLX_IDC_CONFIRM_EMAIL = 11008;
inline constexpr int VXLX_IDC_CONFIRM_EMAIL_LABEL = 11022;
inline constexpr int VXLX_IDC_FULL_NAME = 11003;
inline constexpr int VXLX_IDC_ADDRESS1 = 11004;
inline constexpr int VXLX_IDC_ADDRESS2 = 11044;
inline constexpr int VXLX_IDC_CITY = 11045;
inline constexpr int VXLX_IDC_STATE = 11046;
inline constexpr int VXLX_IDC_ZIP = 11043;
// The same number as the password page's first question list.
inline constexpr int VXLX_IDC_COUNTRY = 11023;
inline constexpr int VXLX_IDC_PHONE = 11006;
inline constexpr int VXLX_IDC_DOB_LABEL = 11047;
// The date of birth's three fields in screen order, and their up-down
// controls.
inline constexpr int VXLX_IDC_DOB_FIELDS[3] = {11050, 11051, 11053};
// Paired with the fields by index: 11049 goes with 11050, 11052 with 11051 and 11054 with 11053.
// The index is a place on the screen, not a fixed part of the date.
inline constexpr int VXLX_IDC_DOB_SPINS[3] = {11049, 11052, 11054};
inline constexpr int VXLX_IDC_DETAILS_STATUS = 11012;

// Password page.
inline constexpr int VXLX_IDC_NEW_PASSWORD = 11008;
inline constexpr int VXLX_IDC_CONFIRM_PASSWORD = 11009;
inline constexpr int VXLX_IDC_QUESTION1 = 11023;
inline constexpr int VXLX_IDC_ANSWER1 = 11010;
inline constexpr int VXLX_IDC_QUESTION2 = 11024;
inline constexpr int VXLX_IDC_ANSWER2 = 11025;

// Activation page: the code's four groups, in order.
inline constexpr int VXLX_IDC_CODE_GROUPS[4] = {11008, 11009, 11010, 11042};

// Texts.
inline constexpr UINT VXLX_IDS_LOGIN_NOT_RECOGNISED = 52;
inline constexpr UINT VXLX_IDS_DEFAULT_COUNTRY = 55;
inline constexpr UINT VXLX_IDS_REGISTERED_DETAILS = 56;
// The country texts run from 1000 to 1236, both included. That is 237 ids, or 236 without 1109,
// which lies inside the range, so code that walks it has to treat that one apart.
inline constexpr UINT VXLX_IDS_FIRST_COUNTRY = 1000;
inline constexpr UINT VXLX_IDS_LAST_COUNTRY = 1236;
inline constexpr UINT VXLX_IDS_UNUSED_COUNTRY = 1109;
inline constexpr UINT VXLX_IDS_TIMED_OUT = 57348;
// Used as a format for the reply's code when the service sends no message of its own.
inline constexpr UINT VXLX_IDS_ACTIVATION_FAILED = 57349;
inline constexpr UINT VXLX_IDS_PASSWORD_TOO_SHORT = 57357;
inline constexpr UINT VXLX_IDS_PASSWORD_MISMATCH = 57358;
inline constexpr UINT VXLX_IDS_SELECT_QUESTIONS = 57359;
inline constexpr UINT VXLX_IDS_ANSWER_QUESTIONS = 57360;
inline constexpr UINT VXLX_IDS_DIFFERENT_QUESTIONS = 57361;
inline constexpr UINT VXLX_IDS_NEW_ACCOUNT_FAILED = 57362;
inline constexpr UINT VXLX_IDS_CHECKING_ACCOUNT = 57374;
inline constexpr UINT VXLX_IDS_ACCOUNT_EXISTS = 57375;
inline constexpr UINT VXLX_IDS_REQUESTING_QUESTIONS = 57376;
inline constexpr UINT VXLX_IDS_VALIDATE_FAILED = 57377;
inline constexpr UINT VXLX_IDS_QUESTIONS_FAILED = 57378;
inline constexpr UINT VXLX_IDS_FILL_ALL_FIELDS = 57379;
inline constexpr UINT VXLX_IDS_EMAIL_MISMATCH = 57380;
inline constexpr UINT VXLX_IDS_ENTER_LOGIN = 57386;
inline constexpr UINT VXLX_IDS_LOGIN_FAILED = 57387;
inline constexpr UINT VXLX_IDS_INVALID_COUNTRY = 57392;
inline constexpr UINT VXLX_IDS_INVALID_ZIP = 57393;
inline constexpr UINT VXLX_IDS_INVALID_POSTCODE = 57394;
inline constexpr UINT VXLX_IDS_INVALID_MONTH = 57395;
inline constexpr UINT VXLX_IDS_INVALID_YEAR = 57396;
inline constexpr UINT VXLX_IDS_INVALID_DATE = 57397;
// One text for each order of the date's parts, matching fields that are numbered by their place on
// the screen.
inline constexpr UINT VXLX_IDS_DOB_MDY = 57398;
inline constexpr UINT VXLX_IDS_DOB_DMY = 57399;
inline constexpr UINT VXLX_IDS_DOB_YMD = 57400;
inline constexpr UINT VXLX_IDS_DOB_IN_FUTURE = 57401;
inline constexpr UINT VXLX_IDS_UNDER_16 = 57402;
