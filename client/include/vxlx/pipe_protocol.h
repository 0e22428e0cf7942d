#pragma once
// The service pipe's wire format: the pipe name, the 28-byte header, the
// commands, every request and reply record, and the functions both ends use
// to read and write them. Parsing lives here only, for the client and the
// service's pipe server alike: every bound is checked as `offset <= length`
// and then `count <= (length - offset) / width` in size_t, so no sum can
// wrap, and nothing is ever written into a received message — texts come out
// as owned copies cut at their terminator.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vxlx/crypt_letter.h"
#include "vxlx/secure.h"
#include "vxlx/sid.h"
#include "win32/types.h"

class VXLX_byte_buffer;
class VXLX_user_entry;
class VXLX_user_list;

static_assert(std::endian::native == std::endian::little, "records are little-endian");

inline constexpr const WCHAR* VXLX_PIPE_NAME = u"\\\\.\\Pipe\\Vaultrix.Lx.Client";
inline constexpr DWORD VXLX_PIPE_HEADER_SIZE = 28;
inline constexpr DWORD VXLX_RECORD_MAGIC = 0x5b5b5b5b;
// The largest message either end sends or accepts (the platform drops a
// larger one unread).
inline constexpr std::size_t VXLX_PIPE_MESSAGE_CAP = 1024 * 1024;
// How long a client waits for a free instance of the pipe.
inline constexpr DWORD VXLX_PIPE_WAIT_MS = 10000;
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

// A password as it came in, wiped when freed; ends with its NUL.
using VXLX_secure_text = std::vector<WCHAR, vxlx::CleansingAllocator<WCHAR>>;

// ---- Header (both ends)

// A request message as the server accepts it. `header` is the message's
// first 28 bytes; `payload` starts at the header size. Both borrow the
// message.
struct VXLX_pipe_request_view {
    DWORD command;
    std::span<const std::uint8_t, VXLX_PIPE_HEADER_SIZE> header;
    std::span<const std::uint8_t> payload;
};

// Shorter than 28 bytes, a header size below 28 or beyond the message, or a
// command above 15: VXLX_PIPE_ERR_BAD_MESSAGE. (The server sends no reply to
// a message under 28 bytes; it answers the others with that status.)
VXLX_pipe_request_view VXLX_accept_pipe_request(std::span<const std::uint8_t> message);

// ---- Requests: the client's encoders append to `buffer`; the server's
// parsers read a payload. A parser failure is VXLX_PIPE_ERR_BAD_MESSAGE
// unless another code is named.

// `VXLX_pipe_counted_string`: u32 count, the characters, no NUL. Null: count 0.
void VXLX_write_counted_string(VXLX_byte_buffer& buffer, const WCHAR* text);
// Reads one at `cursor` and advances past it (4 + 2 x count bytes); the text
// ends at its first NUL, if any. On failure the cursor stays.
std::u16string read_counted_string(std::span<const std::uint8_t> payload, std::size_t& cursor);

struct VXLX_pipe_add_user_fields {
    VXLX_sid sid;
    std::u16string logon_name;
    std::u16string domain;
    std::u16string display_name;
    vxlx::SecureBytes credential_key;
    vxlx::SecureBytes credential_blob;
    DWORD tpm_flag = 0;
};

// The descriptor and its six parts (texts with their NUL). Null texts are
// written as a lone NUL; null blocks or length 0 as empty. The SID holder
// must hold a SID (else 0xE0800004). The credential bytes are secret: the
// buffer wipes what it frees.
void VXLX_write_add_user_request(VXLX_byte_buffer& buffer, const WCHAR* logon_name,
                                 const WCHAR* display_name, const WCHAR* domain,
                                 const VXLX_sid& sid, DWORD token_type,
                                 const BYTE* credential_key, DWORD credential_key_length,
                                 const BYTE* credential_blob, DWORD credential_blob_length,
                                 DWORD tpm_flag);
// Accepts the size field as written by the client (up to the display name)
// or covering the whole record. A SID that is not exactly one valid SID:
// 0xE0800004.
VXLX_pipe_add_user_fields VXLX_parse_add_user_request(std::span<const std::uint8_t> payload);

void VXLX_write_user_id_request(VXLX_byte_buffer& buffer, DWORD user_id);
// At least 8 bytes and the magic; the user id.
DWORD VXLX_parse_user_id_request(std::span<const std::uint8_t> payload);

struct VXLX_pipe_edit_user_fields {
    VXLX_sid sid;
    std::u16string new_name;
    std::u16string domain;
    std::u16string display_name;
};

// The SID in its pipe form, then new name, domain and display name as
// counted strings.
void VXLX_write_edit_user_request(VXLX_byte_buffer& buffer, const VXLX_sid& sid,
                                  const WCHAR* new_name, const WCHAR* domain,
                                  const WCHAR* display_name);
// A short SID: 0xE080000E; an invalid one: 0xE0800004; then the three
// counted strings, which must end exactly at the payload's end.
VXLX_pipe_edit_user_fields VXLX_parse_edit_user_request(std::span<const std::uint8_t> payload);

struct VXLX_pipe_sid_fields {
    VXLX_sid sid;
    std::u16string user_name;
};

// The request of VXLX_PIPE_FLAG_PASSWORD_USER (the server does not examine
// it while the machine is not activated). A SID that is not exactly one
// valid SID: 0xE0800004.
VXLX_pipe_sid_fields VXLX_parse_sid_request(std::span<const std::uint8_t> payload);

// The password of VXLX_PIPE_CHECK_PASSWORD_KEYBOARD: at least 2 bytes, cut
// to whole characters, the last one taken as NUL.
VXLX_secure_text VXLX_parse_check_password_request(std::span<const std::uint8_t> payload);

struct VXLX_pipe_crypt_fields {
    VXLX_pipe_crypt_request head;
    // Everything after the head, whatever its length field says; borrowed.
    std::span<const std::uint8_t> data;
};

void VXLX_write_crypt_request(VXLX_byte_buffer& buffer, DWORD algorithm_id, DWORD direction,
                              DWORD reserved, const void* data, DWORD length);
// At least the 16-byte head.
VXLX_pipe_crypt_fields VXLX_parse_crypt_request(std::span<const std::uint8_t> payload);

// ---- Replies: the server's builders and the client's parsers.

// The reply message: the request's first 28 bytes with header size 28 and
// `status`, then `payload`.
void VXLX_build_pipe_reply(std::span<const std::uint8_t, VXLX_PIPE_HEADER_SIZE> request_header,
                           DWORD status, std::span<const std::uint8_t> payload,
                           VXLX_byte_buffer& reply);

void VXLX_write_u32_payload(VXLX_byte_buffer& buffer, DWORD value);
void VXLX_write_activation_state_payload(VXLX_byte_buffer& buffer, DWORD state);
void VXLX_write_drive_list_payload(VXLX_byte_buffer& buffer, const VXLX_drive_list& list);
void VXLX_write_recovery_payload(VXLX_byte_buffer& buffer, BYTE drive_letter,
                                 DWORD factory_image);
void VXLX_write_crypt_letters_payload(
    VXLX_byte_buffer& buffer,
    std::span<const VXLX_crypt_letter, VXLX_CRYPT_LETTER_COUNT> table);
// The path's characters and its NUL; null is an empty path.
void VXLX_write_root_path_payload(VXLX_byte_buffer& buffer, const WCHAR* path);
// One user record; a missing SID gives SID length 0.
void VXLX_write_user_record(VXLX_byte_buffer& buffer, const VXLX_user_entry& entry);

// Records while at least 40 bytes remain; fewer left at the end are ignored.
// Each good record adds its entry; a bad one throws with the earlier entries
// kept in `list`.
void VXLX_parse_user_list_reply(std::span<const std::uint8_t> payload, VXLX_user_list& list);
// At least 2 bytes; the text up to its NUL or the last whole character, at
// most 259 characters and a NUL written to `path` (260 characters).
void VXLX_parse_root_path_reply(std::span<const std::uint8_t> payload, WCHAR* path);
// A multiple of 5 bytes; the first min(sent, room) entries are copied, the
// rest of `table` is left as it was. Returns the number copied.
std::size_t VXLX_parse_crypt_letters_reply(std::span<const std::uint8_t> payload,
                                           std::span<VXLX_crypt_letter> table);
