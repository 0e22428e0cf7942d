#pragma once
// The functions both ends of the service pipe use to read and write its
// records (vxlx/pipe_records.h). Parsing lives here only, for the client and the
// service's pipe server alike: every bound is checked as `offset <= length`
// and then `count <= (length - offset) / width` in size_t, so no sum can
// wrap, and nothing is ever written into a received message — texts come out
// as owned copies cut at their terminator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vxlx/crypt_letter.h"
#include "vxlx/pipe_records.h"
#include "vxlx/secure.h"
#include "vxlx/sid.h"
#include "win32/types.h"

class VXLX_byte_buffer;
class VXLX_user_entry;
class VXLX_user_list;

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
