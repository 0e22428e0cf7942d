#pragma once
// The records of the service pipe: the pipe name and limits, the 28-byte
// header, the commands, the error codes, and every request and reply record
// as it travels (packed, little-endian, no padding; an offset inside a
// record counts from the record's first byte).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "vxlx/crypt_letter.h"
#include "vxlx/record_magic.h"
#include "win32/types.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

inline constexpr const WCHAR* VXLX_PIPE_NAME = u"\\\\.\\Pipe\\Vaultrix.Lx.Client";
inline constexpr DWORD VXLX_PIPE_HEADER_SIZE = 28;
// The largest message either end sends or accepts (the platform drops a
// larger one unread).
inline constexpr std::size_t VXLX_PIPE_MESSAGE_CAP = 1024 * 1024;
// How long a client waits for a free instance of the pipe.
inline constexpr DWORD VXLX_PIPE_WAIT_MS = 10000;
// How long a client waits for the reply once its request is sent: the
// service's longest handler (an operation that first pauses the crypt worker
// may wait up to 10 minutes for it) and a margin. A service that never
// answers then fails the call instead of hanging it.
inline constexpr DWORD VXLX_PIPE_REPLY_WAIT_MS = 11 * 60 * 1000;
inline constexpr std::size_t VXLX_PIPE_ROOT_CHARS = 260;

inline constexpr std::uint32_t VXLX_PIPE_ERR_BAD_MESSAGE = 0x5c000008;
inline constexpr std::uint32_t VXLX_PIPE_ERR_NO_SERVER = 0x5c00000c;
inline constexpr std::uint32_t VXLX_PIPE_ERR_READ = 0x5c000011;
inline constexpr std::uint32_t VXLX_PIPE_ERR_WRITE = 0x5c000012;

enum VXLX_pipe_command : DWORD {
    VXLX_PIPE_NOP = 0,
    VXLX_PIPE_GET_ACTIVATION_STATE = 1,
    VXLX_PIPE_GET_DRIVE_LIST = 2,
    VXLX_PIPE_GET_CRYPT_LETTERS = 3,
    VXLX_PIPE_GET_USER_LIST = 4,
    VXLX_PIPE_ADD_USER = 5,
    VXLX_PIPE_GET_MACHINE_ATTRIBUTE = 6,
    VXLX_PIPE_GET_VXFS_ROOT = 7,
    VXLX_PIPE_CRYPT_WITH_DISK_KEY = 8,
    VXLX_PIPE_GET_RECOVERY_PARTITION = 9,
    VXLX_PIPE_GET_BOOT_LOGON_USER = 10,
    VXLX_PIPE_FLAG_PASSWORD_USER = 11,
    VXLX_PIPE_CHECK_PASSWORD_KEYBOARD = 12,
    VXLX_PIPE_REMOVE_USER = 13,
    VXLX_PIPE_EDIT_USER = 14,
    VXLX_PIPE_DEACTIVATE_COMPLETE = 15,
};
inline constexpr DWORD VXLX_PIPE_COMMAND_COUNT = 16;

#pragma pack(push, 1)
struct VXLX_pipe_header {
    DWORD header_size;
    DWORD command;
    DWORD status;
    BYTE reserved[16];  // echoed in the reply
};

struct VXLX_pipe_add_user_request {
    DWORD magic;
    DWORD size;  // up to the display name's offset
    DWORD token_type;
    DWORD sid_offset;
    DWORD sid_length;
    DWORD logon_name_offset;
    DWORD logon_name_chars;  // NUL included
    DWORD domain_offset;
    DWORD domain_chars;
    DWORD credential_key_offset;
    DWORD credential_key_length;
    DWORD credential_blob_offset;
    DWORD credential_blob_length;
    DWORD display_name_offset;
    DWORD display_name_chars;
    DWORD tpm_flag;
};

struct VXLX_pipe_user_record {
    DWORD magic;
    DWORD size;  // everything, NULs included
    DWORD user_id;
    DWORD token_type;
    DWORD sid_offset;
    DWORD sid_length;
    DWORD logon_name_offset;
    DWORD logon_name_chars;
    DWORD domain_offset;
    DWORD domain_chars;
};

struct VXLX_pipe_user_id_request {
    DWORD magic;
    DWORD user_id;
};

struct VXLX_pipe_sid_request {
    DWORD magic;
    DWORD size;
    DWORD sid_offset;
    DWORD sid_length;
    DWORD user_name_offset;
    DWORD user_name_chars;
};

struct VXLX_pipe_crypt_request {
    DWORD algorithm_id;
    DWORD direction;  // 1 encrypt, 0 decrypt
    DWORD reserved;
    DWORD data_length;
};

struct VXLX_drive_list_entry {
    BYTE drive_letter;  // upper case
    DWORD disk;
    DWORD partition;
    BYTE flags;  // VXLX_DRIVE_BOOT, VXLX_DRIVE_REMOVABLE
};

struct VXLX_drive_list {
    DWORD count;  // at most 256
    VXLX_drive_list_entry entries[256];
};

struct VXLX_pipe_recovery_reply {
    BYTE drive_letter;  // 0: no recovery partition
    DWORD factory_image;
    BYTE reserved[64];
};

struct VXLX_pipe_crypt_letters_reply {
    VXLX_crypt_letter entries[VXLX_CRYPT_LETTER_COUNT];
};

struct VXLX_pipe_activation_state_reply {
    DWORD state;
    BYTE reserved[16];
};
#pragma pack(pop)

inline constexpr BYTE VXLX_DRIVE_BOOT = 0x01;
inline constexpr BYTE VXLX_DRIVE_REMOVABLE = 0x02;

static_assert(sizeof(VXLX_pipe_header) == 28);
static_assert(sizeof(VXLX_pipe_add_user_request) == 64);
static_assert(offsetof(VXLX_pipe_add_user_request, display_name_offset) == 52);
static_assert(offsetof(VXLX_pipe_add_user_request, tpm_flag) == 60);
static_assert(sizeof(VXLX_pipe_user_record) == 40);
static_assert(offsetof(VXLX_pipe_user_record, domain_chars) == 36);
static_assert(sizeof(VXLX_pipe_user_id_request) == 8);
static_assert(sizeof(VXLX_pipe_sid_request) == 24);
static_assert(sizeof(VXLX_pipe_crypt_request) == 16);
static_assert(sizeof(VXLX_drive_list_entry) == 10);
static_assert(offsetof(VXLX_drive_list_entry, flags) == 9);
static_assert(sizeof(VXLX_drive_list) == 2564);
static_assert(sizeof(VXLX_pipe_recovery_reply) == 69);
static_assert(offsetof(VXLX_pipe_recovery_reply, factory_image) == 1);
static_assert(sizeof(VXLX_pipe_crypt_letters_reply) == 130);
static_assert(sizeof(VXLX_pipe_activation_state_reply) == 20);
