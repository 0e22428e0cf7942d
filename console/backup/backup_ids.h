#pragma once
// The Backup and Recovery page's and the local backup wizard's dialogs,
// controls and texts (resources/backup_wizard.vxrc).

#include "win32/types.h"

// The page (dialog 3912) and its controls.
inline constexpr int VXLX_IDC_BACKUP_KEYS = 3296;
inline constexpr int VXLX_IDC_BACKUP_KEYS_TEXT = 3219;
inline constexpr int VXLX_IDC_LOCAL_BACKUP_TITLE = 3295;
inline constexpr int VXLX_IDC_ONLINE_TITLE = 3294;
inline constexpr int VXLX_IDC_REGISTER = 3292;
inline constexpr int VXLX_IDC_MANAGE = 3298;
inline constexpr int VXLX_IDC_LEARN_MORE = 3293;

// The wizard: caption and header bitmap.
inline constexpr UINT VXLX_IDS_RECOVERY_WIZARD = 1;
inline constexpr UINT VXLX_IDB_WIZARD_HEADER = 11000;

// The local pages' dialogs.
inline constexpr UINT VXLX_IDD_WIZ_LOCAL_DISK = 11001;
inline constexpr UINT VXLX_IDD_WIZ_LOCAL_FINISH = 11002;
inline constexpr UINT VXLX_IDD_WIZ_LOCAL_PROMPT = 11009;
inline constexpr UINT VXLX_IDD_WIZ_LOCAL_PROMPT_FORMAT = 11010;
inline constexpr UINT VXLX_IDD_WIZ_LOCAL_PROMPT_SIZE = 11011;
// The online pages' dialogs.
inline constexpr UINT VXLX_IDD_WIZ_REMOTE_USER_INFO = 11003;
inline constexpr UINT VXLX_IDD_WIZ_REM_PWD_INFO = 11004;
inline constexpr UINT VXLX_IDD_WIZ_REMOTE_START = 11012;
inline constexpr UINT VXLX_IDD_WIZ_REM_FINISH = 11015;
inline constexpr UINT VXLX_IDD_WIZ_REMOTE_ACTIVATE = 11021;

// Controls of the local pages.
inline constexpr int VXLX_IDC_DEVICE_LIST = 11001;
inline constexpr int VXLX_IDC_REFRESH_DRIVES = 11041;
inline constexpr int VXLX_IDC_PROMPT_TEXT = 11011;
inline constexpr int VXLX_IDC_WIZ_STATUS_TEXT = 11012;
inline constexpr int VXLX_IDC_FORMAT_BAR = 11013;
inline constexpr int VXLX_IDC_DELETE_FILES = 11016;
inline constexpr int VXLX_IDC_REFORMAT = 11017;

// Texts of the local pages.
inline constexpr UINT VXLX_IDS_INSERT_MEDIA = 10;
inline constexpr UINT VXLX_IDS_NO_MEDIA = 11;
inline constexpr UINT VXLX_IDS_UNSUPPORTED_MEDIA = 18;
inline constexpr UINT VXLX_IDS_FORMAT_STARTING = 20;
inline constexpr UINT VXLX_IDS_FORMAT_PERCENT = 21;
inline constexpr UINT VXLX_IDS_FORMAT_COMPLETED = 22;
inline constexpr UINT VXLX_IDS_FORMAT_FAILURE_CODE = 23;
inline constexpr UINT VXLX_IDS_FORMATTED_VOLUME = 24;
inline constexpr UINT VXLX_IDS_FORMAT_FAILED = 25;
inline constexpr UINT VXLX_IDS_MEDIA_TOO_FULL = 27;
inline constexpr UINT VXLX_IDS_REFORMAT_MEDIA = 28;
inline constexpr UINT VXLX_IDS_DELETE_FILES = 29;
inline constexpr UINT VXLX_IDS_WRITE_FAILED = 40;
inline constexpr UINT VXLX_IDS_WRITE_SUCCEEDED = 41;
inline constexpr UINT VXLX_IDS_EARLIER_FILE_KEPT = 42;
inline constexpr UINT VXLX_IDS_CANNOT_CANCEL_FORMAT = 57420;

// The volume of a finished format could not be read.
inline constexpr DWORD VXLX_ERROR_FORMATTED_VOLUME_UNREADABLE = 0xE080001B;
