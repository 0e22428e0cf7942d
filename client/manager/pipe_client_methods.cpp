// The pipe client's operations: each builds its request in a byte buffer of
// its own, exchanges it, and checks the reply in the order status, length,
// payload before anything reaches the caller.

#include "vxlx/pipe_client.h"

#include "manager/pipe_client_errors.h"
#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/sid.h"
#include "vxlx/user_list.h"

#include <cstring>

using vxlx_pipe_client::kept_last_error;

namespace {

// Sends commands to the pipe server and turns its replies into return values or caller buffers. An
// operation with arguments starts a request with begin_request, appends a payload and hands the
// buffer to the first exchange; one without arguments uses the second, which sends a bare header.
// Both go through transact and throw a nonzero status, so the code after them only sees replies
// whose status is zero. Replies of fixed size then pass require_length, while variable ones go to
// a parser as payload_of.
constexpr std::size_t header_size = VXLX_PIPE_HEADER_SIZE;

// Must run before any payload is appended, because the server looks for the header at the start of
// the message. The reserved pointer is used at once and not kept, since later appends may move the
// buffer.
void begin_request(VXLX_byte_buffer& request, DWORD command) {
    std::uint8_t* header = request.reserve(header_size);
    VXLX_pipe_client::make_header(std::span<std::uint8_t, header_size>(header, header_size),
                                  command);
}

// Does no bounds check: the caller must know that offset + 4 lies within the reply. memcpy is used
// because the bytes carry no alignment promise for a DWORD.
DWORD u32_at(const VXLX_byte_buffer& reply, std::size_t offset) {
    DWORD value;
    std::memcpy(&value, reply.data() + offset, sizeof value);
    return value;
}

// Needs a reply of at least header_size bytes, otherwise the subtraction wraps to a huge length.
// The span points into the reply buffer, so it must not outlive it.
std::span<const std::uint8_t> payload_of(const VXLX_byte_buffer& reply) {
    return {reply.data() + header_size, reply.length() - header_size};
}

// The match is exact: a reply one byte too long is refused just like one that is too short, so the
// reads and copies that follow need no checks of their own.
void require_length(const VXLX_byte_buffer& reply, std::size_t length) {
    if (reply.length() != length) VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE);
}

// A u32 reply: exactly 32 bytes.
DWORD u32_reply(const VXLX_byte_buffer& reply) {
    require_length(reply, header_size + 4);
    return u32_at(reply, header_size);
}

}  // namespace

void VXLX_pipe_client::exchange(const VXLX_byte_buffer& request, VXLX_byte_buffer& reply) const {
    transact(request.data(), request.length(), reply);
    // The status is read before any length rule is applied, so a failed command reports the
    // server's own code, for example 0xE0800009, whatever payload comes with it.
    const DWORD status = u32_at(reply, offsetof(VXLX_pipe_header, status));
    if (status != 0) VXLX_throw(status);
}

// For commands without arguments: the request is the 28-byte header alone.
void VXLX_pipe_client::exchange(DWORD command, VXLX_byte_buffer& reply) const {
    VXLX_byte_buffer request;
    begin_request(request, command);
    exchange(request, reply);
}

DWORD VXLX_pipe_client::get_activation_state() const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_activation_state");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_ACTIVATION_STATE, reply);
    require_length(reply, header_size + sizeof(VXLX_pipe_activation_state_reply));
    // The whole structure must have arrived, 20 payload bytes in the tests, though only its first
    // u32 is returned.
    return u32_at(reply, header_size);
}

DWORD VXLX_pipe_client::add_user(const WCHAR* logon_name, const WCHAR* display_name,
                                 const WCHAR* domain, const VXLX_sid& sid, DWORD token_type,
                                 const BYTE* credential_key, DWORD credential_key_length,
                                 const BYTE* credential_blob, DWORD credential_blob_length,
                                 DWORD tpm_flag) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::add_user");
    VXLX_byte_buffer request, reply;
    begin_request(request, VXLX_PIPE_ADD_USER);
    // Null credential pointers are allowed: the writer then counts their lengths as zero, whatever
    // the caller passed.
    VXLX_write_add_user_request(request, logon_name, display_name, domain, sid, token_type,
                                credential_key, credential_key_length, credential_blob,
                                credential_blob_length, tpm_flag);
    exchange(request, reply);
    return u32_reply(reply);
}

void VXLX_pipe_client::remove_user(DWORD user_id) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::remove_user");
    VXLX_byte_buffer request, reply;
    begin_request(request, VXLX_PIPE_REMOVE_USER);
    VXLX_write_user_id_request(request, user_id);
    // Success is judged by the status alone; payload bytes in the reply are ignored, as they are
    // in edit_user and deactivate_complete.
    exchange(request, reply);
}

void VXLX_pipe_client::edit_user(const VXLX_sid& sid, const WCHAR* new_name,
                                 const WCHAR* display_name, const WCHAR* domain) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::edit_user");
    VXLX_byte_buffer request, reply;
    begin_request(request, VXLX_PIPE_EDIT_USER);
    // The wire order is sid, new name, domain, display name, which differs from this method's own
    // parameter order. Swapping the last two would still compile and would store each text in the
    // other's place.
    VXLX_write_edit_user_request(request, sid, new_name, domain, display_name);
    exchange(request, reply);
}

void VXLX_pipe_client::get_user_list(VXLX_user_list& list) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_user_list");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_USER_LIST, reply);
    // The length depends on the list, so the parser judges it; a reply with no payload is valid
    // and leaves an empty list.
    VXLX_parse_user_list_reply(payload_of(reply), list);
}

void VXLX_pipe_client::get_vxfs_root(WCHAR* path) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_vxfs_root");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_VXFS_ROOT, reply);
    // No size travels with path, so the caller must bring a large enough buffer; the tests use one
    // of VXLX_PIPE_ROOT_CHARS.
    VXLX_parse_root_path_reply(payload_of(reply), path);
}

void VXLX_pipe_client::crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD reserved,
                                           void* data, DWORD length) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::crypt_with_disk_key");
    // Clears the length here as well as in the writer, because the reply check and the copy below
    // use this variable too.
    if (data == nullptr) length = 0;
    VXLX_byte_buffer request, reply;
    begin_request(request, VXLX_PIPE_CRYPT_WITH_DISK_KEY);
    VXLX_write_crypt_request(request, algorithm_id, direction, reserved, data, length);
    exchange(request, reply);
    // The result must be as long as the input, since it replaces the input in place: 16 data bytes
    // need a reply of 28 + 16 = 44. On a refusal the caller's data is still untouched.
    require_length(reply, header_size + std::size_t{length});
    if (length != 0) std::memcpy(data, reply.data() + header_size, length);
}

DWORD VXLX_pipe_client::get_boot_logon_user() const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_boot_logon_user");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_BOOT_LOGON_USER, reply);
    return u32_reply(reply);
}

DWORD VXLX_pipe_client::check_password_keyboard(const WCHAR* password) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::check_password_keyboard");
    VXLX_byte_buffer request, reply;
    begin_request(request, VXLX_PIPE_CHECK_PASSWORD_KEYBOARD);
    request.append(password);
    const WCHAR terminator = 0;
    // The parser takes the last character of the payload as the terminator without reading it, so
    // leaving this out would cost the password its final character.
    request.append(&terminator, sizeof terminator);
    exchange(request, reply);
    return u32_reply(reply);
}

void VXLX_pipe_client::deactivate_complete() const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::deactivate_complete");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_DEACTIVATE_COMPLETE, reply);
}

BYTE VXLX_pipe_client::get_recovery_partition(DWORD* factory_image) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_recovery_partition");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_RECOVERY_PARTITION, reply);
    require_length(reply, header_size + sizeof(VXLX_pipe_recovery_reply));
    VXLX_pipe_recovery_reply recovery;
    // Copied into a local structure first, as the fields need not be aligned in the reply: in the
    // tests the drive letter is payload byte 0 and factory_image starts at byte 1.
    std::memcpy(&recovery, reply.data() + header_size, sizeof recovery);
    if (factory_image != nullptr) *factory_image = recovery.factory_image;
    return recovery.drive_letter;
}

void VXLX_pipe_client::get_drive_list(VXLX_drive_list& list) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_drive_list");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_DRIVE_LIST, reply);
    require_length(reply, header_size + sizeof(VXLX_drive_list));
    // A count past the table would let callers read beyond its entries.
    if (u32_at(reply, header_size) > std::size(list.entries)) VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE);
    // Runs only after both checks, so a refused reply leaves the caller's list as it was. With a
    // table of 256 entries, a count of 256 is accepted and 257 is not.
    std::memcpy(&list, reply.data() + header_size, sizeof list);
}

void VXLX_pipe_client::get_crypt_letters(VXLX_crypt_letter* table, DWORD room) const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_crypt_letters");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_CRYPT_LETTERS, reply);
    // A null table with a nonzero room would form a span over memory that isn't there; with room 0
    // the span is empty.
    if (table == nullptr) room = 0;
    VXLX_parse_crypt_letters_reply(payload_of(reply), {table, room});
}

DWORD VXLX_pipe_client::get_machine_attribute() const {
    kept_last_error keep;
    VXLX_trace_scope scope("VXLX_pipe_client::get_machine_attribute");
    VXLX_byte_buffer reply;
    exchange(VXLX_PIPE_GET_MACHINE_ATTRIBUTE, reply);
    return u32_reply(reply);
}
