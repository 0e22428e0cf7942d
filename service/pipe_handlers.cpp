// The fifteen command handlers of the service pipe. Payloads are read only
// through the shared parsers (which never write into the message); keys,
// credential blobs, passwords and crypt data live in wiping buffers.

#include "pipe_handlers.h"

#include <cstring>

#include "util/byte_buffer.h"
#include "util/trace_scope.h"
#include "vxlx/auth_data.h"
#include "vxlx/crypt_events.h"
#include "vxlx/error.h"
#include "vxlx/pipe_protocol.h"
#include "vxlx/secure.h"
#include "vxlx/user_list.h"
#include "win32/errors.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace {

using Payload = std::span<const std::uint8_t>;
using vxlx::ClientManagerOps;

constexpr DWORD password_token_class = 1;   // bits 24 to 30 of a token type
// Handed over as value and as mask, so just this one bit is set and the others keep their state.
constexpr DWORD token_value_password = 2;   // the flag and mask the command sets
constexpr DWORD crypt_decrypt = 0;

// An empty SID equals nothing, not even another empty one: without the length test two missing
// SIDs could pass for the same user.
bool same_sid(const VXLX_sid& a, const VXLX_sid& b) {
    const DWORD length = a.get_sid_length();
    return length != 0 && length == b.get_sid_length() && EqualSid(a.get_sid(), b.get_sid());
}

// The same rule for an enrolled user: an entry without a SID matches no caller.
bool same_sid(const VXLX_sid& a, const VXLX_user_entry& entry) {
    const DWORD length = entry.get_entry_sid_length();
    return length != 0 && length == a.get_sid_length() &&
           EqualSid(a.get_sid(), entry.get_entry_sid());
}

// Being privileged does not help here; a handler that lets the system act for others has to ask
// for that first.
void require_caller(const VXLX_pipe_caller& caller, const VXLX_sid& sid) {
    if (!same_sid(caller.sid, sid)) VXLX_throw(ERROR_ACCESS_DENIED);
}

void require_privileged(const VXLX_pipe_caller& caller) {
    if (!caller.privileged()) VXLX_throw(ERROR_ACCESS_DENIED);
}

// The enrolled user whose SID is the caller's.
DWORD callers_user_id(const VXLX_pipe_caller& caller, ClientManagerOps& ops) {
    // A caller who is not enrolled, or an empty list, ends in the refusal below and not in some
    // default id.
    VXLX_user_list users;
    ops.get_user_list(users);
    for (VXLX_user_entry* e = users.next_user_entry(nullptr); e; e = users.next_user_entry(e)) {
        if (same_sid(caller.sid, *e)) return e->get_entry_user_id();
    }
    VXLX_throw(ERROR_ACCESS_DENIED);
}

void serve_get_activation_state(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    VXLX_write_activation_state_payload(out, ops.get_activation_state());
}

void serve_get_drive_list(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    VXLX_drive_list list{};
    ops.get_drive_list(list);
    VXLX_write_drive_list_payload(out, list);
}

void serve_get_crypt_letters(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    // Zeroed first, so entries that are not filled in go out as unused and not as stack content.
    VXLX_crypt_letter table[VXLX_CRYPT_LETTER_COUNT] = {};
    ops.get_crypt_letters(table, VXLX_CRYPT_LETTER_COUNT);
    VXLX_write_crypt_letters_payload(out, table);
}

// Records written before a failure stay in the payload.
void serve_get_user_list(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    // Declared outside the try so that the handler below can still read the users collected before
    // the failure.
    VXLX_user_list users;
    try {
        ops.get_user_list(users);
    } catch (...) {
        for (auto* e = users.next_user_entry(nullptr); e; e = users.next_user_entry(e))
            VXLX_write_user_record(out, *e);
        // The error still goes up, so the client gets both the records and a code that says the
        // list is incomplete.
        throw;
    }
    for (auto* e = users.next_user_entry(nullptr); e; e = users.next_user_entry(e))
        VXLX_write_user_record(out, *e);
}

void serve_add_user(Payload payload, const VXLX_pipe_caller& caller, ClientManagerOps& ops,
                    VXLX_byte_buffer& out) {
    const VXLX_pipe_add_user_fields fields = VXLX_parse_add_user_request(payload);
    // Checked before anything is changed: a caller can enrol only itself, even a privileged one.
    require_caller(caller, fields.sid);
    // An empty key or blob is passed as a null pointer with length 0. The pointers reach into
    // `fields`, which lives until the call has returned.
    const DWORD id = ops.add_user(
        fields.logon_name.c_str(), fields.display_name.c_str(), fields.domain.c_str(), fields.sid,
        fields.credential_key.empty() ? nullptr : fields.credential_key.data(),
        DWORD(fields.credential_key.size()),
        fields.credential_blob.empty() ? nullptr : fields.credential_blob.data(),
        DWORD(fields.credential_blob.size()), fields.tpm_flag);
    VXLX_write_u32_payload(out, id);
}

void serve_get_vxfs_root(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    WCHAR root[VXLX_PIPE_ROOT_CHARS] = {};
    ops.get_vxfs_root(root);
    // Whatever was written, the text ends inside the array; a path that filled it completely loses
    // its last character.
    root[VXLX_PIPE_ROOT_CHARS - 1] = u'\0';
    VXLX_write_root_path_payload(out, root);
}

// The disk key decrypts one thing for a caller: the caller's own stored
// authentication data record, exactly as stored. Anything else would make
// the service an oracle of the disk key for every local user.
void serve_crypt_with_disk_key(Payload payload, const VXLX_pipe_caller& caller,
                               ClientManagerOps& ops, VXLX_byte_buffer& out) {
    const VXLX_pipe_crypt_fields fields = VXLX_parse_crypt_request(payload);
    // Encryption is refused outright. The exact size also keeps the comparison below within the
    // data, as it reads a full record from it.
    if (fields.head.direction != crypt_decrypt || fields.data.size() != sizeof(VXLX_auth_record))
        VXLX_throw(ERROR_ACCESS_DENIED);
    VXLX_auth_record stored{};
    // A copy, because the payload is read-only and the decryption works in place.
    vxlx::SecureBytes data(fields.data.begin(), fields.data.end());
    try {
        // The record is looked up through the caller's SID; nothing in the request can choose
        // whose it is.
        ops.read_user_auth_record(callers_user_id(caller, ops), stored);
        // Every byte has to match: one that differs from the stored record is refused before the
        // disk key is used.
        const bool own = std::memcmp(&stored, data.data(), sizeof stored) == 0;
        // Wiped as soon as the comparison is done, whatever its result. The wipe in the handler
        // below is for a read that threw half-way and did not get here.
        vxlx::secure_zero(&stored, sizeof stored);
        if (!own) VXLX_throw(ERROR_ACCESS_DENIED);
    } catch (...) {
        vxlx::secure_zero(&stored, sizeof stored);
        throw;
    }
    // Algorithm and reserved value come from the request, but the direction is the constant, so
    // this can only decrypt.
    ops.crypt_with_disk_key(fields.head.algorithm_id, crypt_decrypt, fields.head.reserved,
                            data.data(), DWORD(data.size()));
    out.append(data.data(), data.size());
}

void serve_get_recovery_partition(ClientManagerOps& ops, VXLX_byte_buffer& out) {
    // Stays 0 in the answer if the call does not set it.
    DWORD factory_image = 0;
    const BYTE letter = ops.get_recovery_partition(&factory_image);
    VXLX_write_recovery_payload(out, letter, factory_image);
}

// The record is read once and deleted: only the suite's domain service (the
// system) may consume it.
void serve_get_boot_logon_user(const VXLX_pipe_caller& caller, ClientManagerOps& ops,
                               VXLX_byte_buffer& out) {
    // Has to come before the read: since reading deletes the record, a refused caller would
    // otherwise use it up for the service it is meant for.
    require_privileged(caller);
    VXLX_write_u32_payload(out, ops.get_boot_logon_user());
}

void serve_flag_password_user(Payload payload, const VXLX_pipe_caller& caller,
                              ClientManagerOps& ops) {
    // Without an activation there is nobody to flag. That counts as success, and it is decided
    // before the payload is parsed, so even a malformed request gets 0 here.
    if (ops.get_activation_state() == 0) return;
    const VXLX_pipe_sid_fields fields = VXLX_parse_sid_request(payload);
    // The system and administrators may flag anyone, others only themselves.
    if (!caller.privileged()) require_caller(caller, fields.sid);
    VXLX_user_list users;
    ops.get_user_list(users);
    const VXLX_user_entry* user = users.find_user_by_sid(fields.sid);
    // The class is taken without the top bit: 0x01000000 and 0x81000000 both give 1. A user who is
    // unknown or has another kind of token is no error; the command simply changes nothing.
    if (!user || ((user->get_entry_token_type() >> 24) & 0x7F) != password_token_class) return;
    ops.set_user_token_properties(user->get_entry_user_id(), token_value_password,
                                  token_value_password, nullptr, 0, nullptr, 0, 0, 0, nullptr);
}

void serve_check_password_keyboard(Payload payload, ClientManagerOps& ops,
                                   VXLX_byte_buffer& out) {
    // The text is wiped when it goes out of scope, so just the result of the check leaves this
    // function.
    const VXLX_secure_text password = VXLX_parse_check_password_request(payload);
    VXLX_write_u32_payload(out, ops.check_password_keyboard(password.data(), nullptr, 0));
}

void serve_remove_user(Payload payload, const VXLX_pipe_caller& caller, ClientManagerOps& ops) {
    const DWORD user_id = VXLX_parse_user_id_request(payload);
    // A privileged caller's id goes straight to the removal, without a look at the list.
    if (!caller.privileged()) {
        VXLX_user_list users;
        ops.get_user_list(users);
        const VXLX_user_entry* user = users.find_user_by_id(user_id);
        // An unknown id and another user's id get the same answer, so a caller cannot find out
        // which ids are in use.
        if (!user || !same_sid(caller.sid, *user)) VXLX_throw(ERROR_ACCESS_DENIED);
    }
    ops.remove_user(user_id, 0);
}

void serve_edit_user(Payload payload, const VXLX_pipe_caller& caller, ClientManagerOps& ops) {
    const VXLX_pipe_edit_user_fields fields = VXLX_parse_edit_user_request(payload);
    // The SID is both the proof and the key of the edit: the user that is changed is the one
    // compared with the caller.
    require_caller(caller, fields.sid);
    ops.edit_user(fields.sid, fields.new_name.c_str(), fields.display_name.c_str(),
                  fields.domain.c_str());
}

// The event belongs to the deactivation's own steps, which the system or an
// administrator runs; for them the answer is 0 whatever setting it met (a
// failure is traced).
void serve_deactivate_complete(const VXLX_pipe_caller& caller, VXLX_host& host) {
    // Outside the try, so a refusal reaches the client as an error and is not swallowed with the
    // failures below.
    require_privileged(caller);
    try {
        VXLX_crypt_events events(host);
        // The handle is fetched and set while `events` exists. A null handle is skipped, and the
        // client still gets 0.
        if (const HANDLE event = VXLX_crypt_events::deactivate_complete_event()) SetEvent(event);
    } catch (...) {
        // The returned code is dropped on purpose, as the answer stays 0; something thrown that is
        // not an error code still leaves from here.
        VXLX_catch_current();
    }
}

// Each handler is given just what it uses: one without `caller` in its arguments makes no check of
// who asks, so a new command that needs one has to pass it on. A handler answers by appending to
// `out` and refuses by throwing.
void run(DWORD command, Payload payload, const VXLX_pipe_caller& caller, ClientManagerOps& ops,
         VXLX_host& host, VXLX_byte_buffer& out) {
    switch (command) {
    case VXLX_PIPE_GET_ACTIVATION_STATE: return serve_get_activation_state(ops, out);
    case VXLX_PIPE_GET_DRIVE_LIST: return serve_get_drive_list(ops, out);
    case VXLX_PIPE_GET_CRYPT_LETTERS: return serve_get_crypt_letters(ops, out);
    case VXLX_PIPE_GET_USER_LIST: return serve_get_user_list(ops, out);
    case VXLX_PIPE_ADD_USER: return serve_add_user(payload, caller, ops, out);
    case VXLX_PIPE_GET_MACHINE_ATTRIBUTE:
        return VXLX_write_u32_payload(out, ops.get_machine_attribute());
    case VXLX_PIPE_GET_VXFS_ROOT: return serve_get_vxfs_root(ops, out);
    case VXLX_PIPE_CRYPT_WITH_DISK_KEY: return serve_crypt_with_disk_key(payload, caller, ops, out);
    case VXLX_PIPE_GET_RECOVERY_PARTITION: return serve_get_recovery_partition(ops, out);
    case VXLX_PIPE_GET_BOOT_LOGON_USER: return serve_get_boot_logon_user(caller, ops, out);
    case VXLX_PIPE_FLAG_PASSWORD_USER: return serve_flag_password_user(payload, caller, ops);
    case VXLX_PIPE_CHECK_PASSWORD_KEYBOARD: return serve_check_password_keyboard(payload, ops, out);
    case VXLX_PIPE_REMOVE_USER: return serve_remove_user(payload, caller, ops);
    case VXLX_PIPE_EDIT_USER: return serve_edit_user(payload, caller, ops);
    case VXLX_PIPE_DEACTIVATE_COMPLETE: return serve_deactivate_complete(caller, host);
    // A number outside the list is treated as a malformed message, not as an empty success.
    default: VXLX_throw(VXLX_PIPE_ERR_BAD_MESSAGE);
    }
}

}  // namespace

// Turns what the handlers throw into the code for the client. On a failure `out` is not emptied:
// it can hold the part of a user list written so far, so a nonzero result does not mean an empty
// payload.
DWORD run_pipe_handler(DWORD command, std::span<const std::uint8_t> payload,
                       const VXLX_pipe_caller& caller, vxlx::ClientManagerOps& ops,
                       VXLX_host& host, VXLX_byte_buffer& out) {
    try {
        run(command, payload, caller, ops, host, out);
        return 0;
    } catch (...) {
        return VXLX_catch_current();  // traces; what is not an error code goes on up
    }
}
