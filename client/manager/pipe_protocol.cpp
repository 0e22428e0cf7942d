// The pipe's request side: the header a server accepts, counted strings, and
// each request's client encoder beside the server's parser. Every bound is
// checked offset first and count against what is left, in size_t; texts are
// copied out, never terminated in place.

#include "vxlx/pipe_protocol.h"

#include "manager/pipe_protocol_bounds.h"
#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"

#include <cstring>

using namespace vxlx_pipe_bounds;

// Encodes and decodes the payloads that travel behind the pipe header. On the server, this
// function splits a message into command, header and payload, and the payload then goes to the
// parser for that command. Writers append to a buffer that already holds the header, so offsets
// inside a payload count from the payload's start, not the message's. Two layouts occur: a
// descriptor with a magic number and offsets to its blocks, and plain fields read in sequence
// through a cursor. Parsers throw on malformed input rather than return partial fields.
VXLX_pipe_request_view VXLX_accept_pipe_request(std::span<const std::uint8_t> message) {
    VXLX_trace_scope scope("VXLX_accept_pipe_request");
    const auto header = load<VXLX_pipe_header>(message, 0);
    if (header.header_size < VXLX_PIPE_HEADER_SIZE || header.header_size > message.size()) bad_message();
    if (header.command >= VXLX_PIPE_COMMAND_COUNT) bad_message();
    // The payload starts where header_size says, so a longer header is skipped whole: with
    // header_size 32, bytes 28 to 31 belong to neither part. Both spans point into message, which
    // must outlive the view.
    return {header.command, message.first<VXLX_PIPE_HEADER_SIZE>(), message.subspan(header.header_size)};
}

// Writes a u32 character count and then the characters without a terminator: "alicia" becomes the
// count 6 and 12 bytes. Null is written as count 0 and so reads back as an empty string.
void VXLX_write_counted_string(VXLX_byte_buffer& buffer, const WCHAR* text) {
    const std::size_t chars = text == nullptr ? 0 : std::char_traits<WCHAR>::length(text);
    // Keeps the byte count within 32 bits as well: 0x7FFFFFFF characters take 0xFFFFFFFE bytes.
    if (chars > 0xFFFFFFFFu / 2) VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
    append_u32(buffer, static_cast<DWORD>(chars));
    buffer.append(text, chars * sizeof(WCHAR));
}

// Reads what VXLX_write_counted_string wrote and moves cursor just past it, ready for the next
// field. The cursor is changed only after the checks pass.
std::u16string read_counted_string(std::span<const std::uint8_t> payload, std::size_t& cursor) {
    VXLX_trace_scope scope("read_counted_string");
    const DWORD count = load<DWORD>(payload, cursor);
    const std::size_t first = cursor + 4;  // load checked that 4 bytes are there
    if (!fits(payload.size(), first, count, sizeof(WCHAR))) bad_message();
    std::u16string text = text_at(payload, first, count);
    cursor = first + std::size_t{count} * sizeof(WCHAR);
    return text;
}

void VXLX_write_add_user_request(VXLX_byte_buffer& buffer, const WCHAR* logon_name,
                                 const WCHAR* display_name, const WCHAR* domain,
                                 const VXLX_sid& sid, DWORD token_type,
                                 const BYTE* credential_key, DWORD credential_key_length,
                                 const BYTE* credential_blob, DWORD credential_blob_length,
                                 DWORD tpm_flag) {
    VXLX_trace_scope scope("VXLX_write_add_user_request");
    // A length without its block must be dropped before the layout starts; otherwise the offsets
    // that follow would leave room for bytes that are never appended.
    if (credential_key == nullptr) credential_key_length = 0;
    if (credential_blob == nullptr) credential_blob_length = 0;
    const std::u16string_view logon = with_nul(logon_name);
    const std::u16string_view dom = with_nul(domain);
    const std::u16string_view display = with_nul(display_name);
    const DWORD sid_length = sid.get_sid_length();
    const PSID sid_bytes = sid.get_sid();  // an empty holder throws here

    VXLX_pipe_add_user_request d{};
    d.magic = VXLX_RECORD_MAGIC;
    d.token_type = token_type;
    std::size_t at = sizeof d;
    // Records the current position as a block's offset and then moves past the block. If the
    // descriptor takes S bytes and the sid 28, sid_offset is S and the logon name starts at S +
    // 28.
    const auto place = [&at](std::size_t bytes, DWORD& offset) {
        offset = checked_u32(at);
        at += bytes;
    };
    place(sid_length, d.sid_offset);
    d.sid_length = sid_length;
    place(logon.size() * 2, d.logon_name_offset);
    d.logon_name_chars = checked_u32(logon.size());
    place(dom.size() * 2, d.domain_offset);
    d.domain_chars = checked_u32(dom.size());
    place(credential_key_length, d.credential_key_offset);
    d.credential_key_length = credential_key_length;
    place(credential_blob_length, d.credential_blob_offset);
    d.credential_blob_length = credential_blob_length;
    d.size = checked_u32(at);  // the display name is not counted
    place(display.size() * 2, d.display_name_offset);
    d.display_name_chars = checked_u32(display.size());
    d.tpm_flag = tpm_flag;

    // The append order must repeat the order of the place calls above, with the same byte counts,
    // or the recorded offsets point at the wrong blocks. Nothing is appended until every checked
    // conversion has passed, so a throw there leaves the buffer as it was.
    buffer.append(&d, sizeof d);
    buffer.append(sid_bytes, sid_length);
    buffer.append(logon.data(), logon.size() * 2);
    buffer.append(dom.data(), dom.size() * 2);
    buffer.append(credential_key, credential_key_length);
    buffer.append(credential_blob, credential_blob_length);
    buffer.append(display.data(), display.size() * 2);
}

VXLX_pipe_add_user_fields VXLX_parse_add_user_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_add_user_request");
    const auto d = load<VXLX_pipe_add_user_request>(payload, 0);
    const std::size_t length = payload.size();
    // size may be less than the payload's length, because the writer closes it before the display
    // name.
    if (d.magic != VXLX_RECORD_MAGIC || d.size > length) bad_message();
    for (const DWORD offset : {d.sid_offset, d.logon_name_offset, d.domain_offset,
                               d.credential_key_offset, d.credential_blob_offset}) {
        // A block that began inside the descriptor would have the descriptor's own fields read as
        // a sid, text or key.
        if (offset < sizeof d) bad_message();
    }
    // Needed before set_sid below, which gets a bare pointer and a length and can't see where the
    // payload ends.
    if (!fits(length, d.sid_offset, d.sid_length, 1)) bad_message();

    VXLX_pipe_add_user_fields fields;
    fields.logon_name = terminated_text(payload, d.logon_name_offset, d.logon_name_chars);
    fields.domain = terminated_text(payload, d.domain_offset, d.domain_chars);
    fields.display_name = terminated_text(payload, d.display_name_offset, d.display_name_chars);
    fields.credential_key = optional_block(payload, d.credential_key_offset, d.credential_key_length);
    fields.credential_blob = optional_block(payload, d.credential_blob_offset, d.credential_blob_length);
    fields.tpm_flag = d.tpm_flag;
    fields.sid.set_sid(payload.data() + d.sid_offset, d.sid_length);
    return fields;
}

void VXLX_write_user_id_request(VXLX_byte_buffer& buffer, DWORD user_id) {
    const VXLX_pipe_user_id_request request{VXLX_RECORD_MAGIC, user_id};
    buffer.append(&request, sizeof request);
}

// Expects the magic number and then the id, 8 bytes in all; load refuses a payload too short for
// them.
DWORD VXLX_parse_user_id_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_user_id_request");
    const auto request = load<VXLX_pipe_user_id_request>(payload, 0);
    if (request.magic != VXLX_RECORD_MAGIC) bad_message();
    return request.user_id;
}

// This layout has no magic number or offsets: each field is found only by reading the ones before
// it. Any change of order must be made in VXLX_parse_edit_user_request too.
void VXLX_write_edit_user_request(VXLX_byte_buffer& buffer, const VXLX_sid& sid,
                                  const WCHAR* new_name, const WCHAR* domain,
                                  const WCHAR* display_name) {
    sid.write_sid(buffer);
    VXLX_write_counted_string(buffer, new_name);
    VXLX_write_counted_string(buffer, domain);
    VXLX_write_counted_string(buffer, display_name);
}

VXLX_pipe_edit_user_fields VXLX_parse_edit_user_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_edit_user_request");
    VXLX_pipe_edit_user_fields fields;
    std::size_t cursor = 0;
    fields.sid.read_sid(payload, cursor);
    fields.new_name = read_counted_string(payload, cursor);
    fields.domain = read_counted_string(payload, cursor);
    fields.display_name = read_counted_string(payload, cursor);
    // The four fields must use up the payload exactly; leftover bytes mean that the two sides
    // disagree about the layout.
    if (cursor != payload.size()) bad_message();
    return fields;
}

// Uses the descriptor layout with just two blocks, a sid and a user name. Both offsets must lie
// past the descriptor, and the sid's extent is checked before its pointer is formed.
VXLX_pipe_sid_fields VXLX_parse_sid_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_sid_request");
    const auto r = load<VXLX_pipe_sid_request>(payload, 0);
    const std::size_t length = payload.size();
    if (r.magic != VXLX_RECORD_MAGIC || r.size > length) bad_message();
    if (r.sid_offset < sizeof r || r.user_name_offset < sizeof r) bad_message();
    if (!fits(length, r.sid_offset, r.sid_length, 1)) bad_message();
    VXLX_pipe_sid_fields fields;
    fields.user_name = terminated_text(payload, r.user_name_offset, r.user_name_chars);
    fields.sid.set_sid(payload.data() + r.sid_offset, r.sid_length);
    return fields;
}

VXLX_secure_text VXLX_parse_check_password_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_check_password_request");
    // Division drops an odd trailing byte, so a payload of 0 or 1 bytes has no characters and is
    // refused.
    const std::size_t chars = payload.size() / sizeof(WCHAR);
    if (chars == 0) bad_message();
    VXLX_secure_text password;
    // Room for the whole result at once, so that push_back need not move the password to a new
    // block as it grows: at most chars - 1 characters and the terminator are stored.
    password.reserve(chars);
    // Stops one short of the end, as the last character counts as the terminator whatever it
    // holds. An 8-byte payload has 4 characters, of which up to 3 become the password; an earlier
    // zero ends it sooner.
    for (std::size_t i = 0; i + 1 < chars; ++i) {
        const WCHAR c = load<WCHAR>(payload, i * sizeof(WCHAR));
        if (c == 0) break;
        password.push_back(c);
    }
    // The terminator is a stored element of the result, so a 2-byte payload yields a single zero
    // rather than nothing.
    password.push_back(0);
    return password;
}

void VXLX_write_crypt_request(VXLX_byte_buffer& buffer, DWORD algorithm_id, DWORD direction,
                              DWORD reserved, const void* data, DWORD length) {
    // Must come before the head is built, so that the length sent agrees with the bytes appended
    // after it.
    if (data == nullptr) length = 0;
    const VXLX_pipe_crypt_request head{algorithm_id, direction, reserved, length};
    buffer.append(&head, sizeof head);
    buffer.append(data, length);
}

VXLX_pipe_crypt_fields VXLX_parse_crypt_request(std::span<const std::uint8_t> payload) {
    VXLX_trace_scope scope("VXLX_parse_crypt_request");
    const auto head = load<VXLX_pipe_crypt_request>(payload, 0);
    // The data is everything after the 16-byte head. It is a view into the payload, unlike the
    // texts that other parsers copy out, so the message must stay alive while it is used.
    return {head, payload.subspan(sizeof head)};
}
