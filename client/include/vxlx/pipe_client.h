#pragma once
// The client end of the service pipe: one connection per call, one request,
// one reply. A process without local administrative access forwards its
// client-manager operations through these methods. Every method checks the
// reply's status (thrown unchanged when not 0), then its length, then its
// payload, and writes the caller's out values only after all checks passed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vxlx/crypt_letter.h"
#include "vxlx/pipe_protocol.h"
#include "win32/types.h"

class VXLX_byte_buffer;
class VXLX_sid;
class VXLX_user_list;

// Errors: VXLX_PIPE_ERR_NO_SERVER (no pipe, every instance busy past the
// wait, the open failed — also when the server is not LocalSystem; the
// thread's last error then still tells why: 2 missing, 121 busy),
// VXLX_PIPE_ERR_WRITE (the request could not be sent, or is over the 1 MiB
// cap), VXLX_PIPE_ERR_READ (the reply could not be read, or was over the
// cap, or did not come within the reply wait: last error 121),
// VXLX_PIPE_ERR_BAD_MESSAGE (a reply of the wrong form), or the
// reply's status. Methods share nothing; any thread may use its own object.
class VXLX_pipe_client {
public:
    // `wait_ms`: how long to wait for a free instance of the pipe (an
    // instance another client took first is waited for again within it);
    // `reply_ms`: how long to wait for the reply.
    explicit VXLX_pipe_client(DWORD wait_ms = VXLX_PIPE_WAIT_MS,
                              DWORD reply_ms = VXLX_PIPE_REPLY_WAIT_MS) noexcept
        : wait_ms_(wait_ms), reply_ms_(reply_ms) {}

    // Header: size 28, the command, the rest zero.
    static void make_header(std::span<std::uint8_t, VXLX_PIPE_HEADER_SIZE> header, DWORD command);
    // One exchange; the whole reply message is appended to `reply`. A reply
    // under 28 bytes: VXLX_PIPE_ERR_BAD_MESSAGE. The status is not looked at.
    void transact(const void* request, std::size_t length, VXLX_byte_buffer& reply) const;
    static void write_counted_string(VXLX_byte_buffer& buffer, const WCHAR* text);

    DWORD get_activation_state() const;
    // The new user's id. `sid` must hold a SID.
    DWORD add_user(const WCHAR* logon_name, const WCHAR* display_name, const WCHAR* domain,
                   const VXLX_sid& sid, DWORD token_type, const BYTE* credential_key,
                   DWORD credential_key_length, const BYTE* credential_blob,
                   DWORD credential_blob_length, DWORD tpm_flag) const;
    void remove_user(DWORD user_id) const;
    // Null texts travel as count 0.
    void edit_user(const VXLX_sid& sid, const WCHAR* new_name, const WCHAR* display_name,
                   const WCHAR* domain) const;
    // Entries are added as the records come; a bad record throws with the
    // entries before it kept.
    void get_user_list(VXLX_user_list& list) const;
    // `path` holds 260 characters.
    void get_vxfs_root(WCHAR* path) const;
    // `data` (`length` bytes) is replaced by the service's result.
    void crypt_with_disk_key(DWORD algorithm_id, DWORD direction, DWORD reserved, void* data,
                             DWORD length) const;
    DWORD get_boot_logon_user() const;
    // 1 when the service finds every character of `password` typeable at
    // pre-boot, else 0. The request buffer is wiped when it goes.
    DWORD check_password_keyboard(const WCHAR* password) const;
    void deactivate_complete() const;
    // The recovery partition's drive letter (0: none); the factory-image
    // flag into `factory_image` when given.
    BYTE get_recovery_partition(DWORD* factory_image = nullptr) const;
    void get_drive_list(VXLX_drive_list& list) const;
    // Copies the first min(sent, room) entries into `table` (room entries).
    void get_crypt_letters(VXLX_crypt_letter* table, DWORD room) const;
    DWORD get_machine_attribute() const;

private:
    // A header-only request of `command`, its reply into `reply`, status checked.
    void exchange(DWORD command, VXLX_byte_buffer& reply) const;
    // Sends `request` (a whole message) and checks the reply's status.
    void exchange(const VXLX_byte_buffer& request, VXLX_byte_buffer& reply) const;

    DWORD wait_ms_;
    DWORD reply_ms_;
};
