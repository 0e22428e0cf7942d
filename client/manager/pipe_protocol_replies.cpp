// The pipe's reply side: the server's builders of the reply message and its
// payloads, and the client's parsers of the replies that carry more than a
// fixed record (user list, root path, crypt letters).

#include "vxlx/pipe_protocol.h"

#include "manager/pipe_protocol_bounds.h"
#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/user_list.h"

#include <algorithm>
#include <cstring>

using namespace vxlx_pipe_bounds;

// Starts from the request's own 28 header bytes, so fields not set here, such as the command, go
// back unchanged. The header size is rewritten because a request may have used a longer header,
// while the reply's payload follows right after byte 28. The message is appended to whatever
// `reply` already holds.
void VXLX_build_pipe_reply(std::span<const std::uint8_t, VXLX_PIPE_HEADER_SIZE> request_header,
                           DWORD status, std::span<const std::uint8_t> payload,
                           VXLX_byte_buffer& reply) {
    VXLX_pipe_header header;
    std::memcpy(&header, request_header.data(), sizeof header);
    header.header_size = VXLX_PIPE_HEADER_SIZE;
    header.status = status;
    reply.append(&header, sizeof header);
    reply.append(payload.data(), payload.size());
}

void VXLX_write_u32_payload(VXLX_byte_buffer& buffer, DWORD value) { append_u32(buffer, value); }

void VXLX_write_activation_state_payload(VXLX_byte_buffer& buffer, DWORD state) {
    const VXLX_pipe_activation_state_reply reply{state, {}};
    buffer.append(&reply, sizeof reply);
}

void VXLX_write_drive_list_payload(VXLX_byte_buffer& buffer, const VXLX_drive_list& list) {
    buffer.append(&list, sizeof list);
}

void VXLX_write_recovery_payload(VXLX_byte_buffer& buffer, BYTE drive_letter,
                                 DWORD factory_image) {
    // The last member is zeroed, so the bytes sent after the two values are defined.
    const VXLX_pipe_recovery_reply reply{drive_letter, factory_image, {}};
    buffer.append(&reply, sizeof reply);
}

void VXLX_write_crypt_letters_payload(
    VXLX_byte_buffer& buffer, std::span<const VXLX_crypt_letter, VXLX_CRYPT_LETTER_COUNT> table) {
    buffer.append(table.data(), table.size_bytes());
}

void VXLX_write_root_path_payload(VXLX_byte_buffer& buffer, const WCHAR* path) {
    // A null path still yields one NUL, so the payload is never empty; VXLX_parse_root_path_reply
    // refuses an empty one.
    const std::u16string_view text = with_nul(path);
    buffer.append(text.data(), text.size() * sizeof(WCHAR));
}

// Lays out the fixed part, the SID, then both texts with their NULs. Offsets count from the
// record's own start, so records can be appended back to back. Without a SID, "first" and a null
// domain give logon offset 40, 6 characters, domain offset 52, 1 character and size 54.
void VXLX_write_user_record(VXLX_byte_buffer& buffer, const VXLX_user_entry& entry) {
    const std::u16string_view logon = with_nul(entry.get_entry_logon_name());
    const std::u16string_view domain = with_nul(entry.get_entry_domain());
    VXLX_pipe_user_record r{};
    r.magic = VXLX_RECORD_MAGIC;
    r.user_id = entry.get_entry_user_id();
    r.token_type = entry.get_entry_token_type();
    r.sid_offset = sizeof r;
    r.sid_length = entry.get_entry_sid_length();
    r.logon_name_offset = r.sid_offset + r.sid_length;
    r.logon_name_chars = checked_u32(logon.size());
    // The narrowing checks all run before the first append, so a value over 32 bits throws without
    // leaving half a record in the buffer.
    r.domain_offset = checked_u32(r.logon_name_offset + logon.size() * 2);
    r.domain_chars = checked_u32(domain.size());
    r.size = checked_u32(r.domain_offset + domain.size() * 2);
    buffer.append(&r, sizeof r);
    // These appends must keep the order in which the offsets were computed.
    buffer.append(entry.get_entry_sid(), r.sid_length);
    buffer.append(logon.data(), logon.size() * 2);
    buffer.append(domain.data(), domain.size() * 2);
}

void VXLX_parse_user_list_reply(std::span<const std::uint8_t> payload, VXLX_user_list& list) {
    VXLX_trace_scope scope("VXLX_parse_user_list_reply");
    std::size_t start = 0;
    // A tail too short for a fixed part ends the loop without an error. `start` cannot pass the
    // payload's end, because each record's size is checked against what remains.
    while (payload.size() - start >= sizeof(VXLX_pipe_user_record)) {
        const std::span<const std::uint8_t> record = payload.subspan(start);
        const auto r = load<VXLX_pipe_user_record>(record, 0);
        const std::size_t remaining = record.size();
        // The lower bound on the size also makes each pass advance; a size of 0 would repeat the
        // same record forever.
        if (r.magic != VXLX_RECORD_MAGIC || r.size < sizeof r || r.size > remaining) bad_message();
        // An offset into the fixed part is refused even when its length or count is zero, so a
        // record without a SID still needs a SID offset of at least 40.
        if (r.logon_name_offset < sizeof r || r.sid_offset < sizeof r || r.domain_offset < sizeof r)
            bad_message();
        if (!fits(remaining, r.sid_offset, r.sid_length, 1)) bad_message();
        const std::u16string logon = terminated_text(record, r.logon_name_offset, r.logon_name_chars);
        const std::u16string domain = terminated_text(record, r.domain_offset, r.domain_chars);
        const std::uint8_t* sid = r.sid_length != 0 ? record.data() + r.sid_offset : nullptr;
        // Each entry is added as soon as its record passes, so entries stay in the list when a
        // later record throws.
        list.add_user_entry(r.user_id, logon.c_str(), sid, r.sid_length, domain.c_str(),
                            r.token_type);
        start += r.size;
    }
}

void VXLX_parse_root_path_reply(std::span<const std::uint8_t> payload, WCHAR* path) {
    VXLX_trace_scope scope("VXLX_parse_root_path_reply");
    const std::size_t chars = payload.size() / sizeof(WCHAR);
    if (chars == 0) bad_message();
    // Keeps one place for the NUL: `path` must hold VXLX_PIPE_ROOT_CHARS characters, and longer
    // text is cut. A failure above leaves it untouched.
    const std::u16string text = text_at(payload, 0, std::min(chars, VXLX_PIPE_ROOT_CHARS - 1));
    std::copy(text.begin(), text.end(), path);
    path[text.size()] = 0;
}

std::size_t VXLX_parse_crypt_letters_reply(std::span<const std::uint8_t> payload,
                                           std::span<VXLX_crypt_letter> table) {
    VXLX_trace_scope scope("VXLX_parse_crypt_letters_reply");
    if (payload.size() % sizeof(VXLX_crypt_letter) != 0) bad_message();
    const std::size_t count = std::min(payload.size() / sizeof(VXLX_crypt_letter), table.size());
    // With no entries either pointer may be null, which memcpy does not allow even for zero bytes.
    // Entries past the returned count keep their old contents.
    if (count != 0) std::memcpy(table.data(), payload.data(), count * sizeof(VXLX_crypt_letter));
    return count;
}
