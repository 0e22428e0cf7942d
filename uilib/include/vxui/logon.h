#pragma once
// The logon method dialog's exports and the caller objects they work on: the
// logon user that logs on with a chosen method, and for the database logon
// the connection store with its connection list. The caller objects live
// outside the system; their slot order is the contract with them. Their
// failures are thrown 32-bit codes (VXLX_error); VXUI_USER_ABORTED means the
// user cancelled. Texts are UTF-16, buffer sizes in characters.

#include <cstddef>

#include "win32/time.h"  // SYSTEMTIME
#include "win32/types.h"

class VXLX_token_manager;

// The logon's cancel: never shown as an error.
inline constexpr DWORD VXUI_USER_ABORTED = 0xE0000000;

// Flags of the logon exports.
inline constexpr DWORD VXUI_LOGON_LOCAL_CONNECTIONS_ONLY = 0x1;  // database logon
inline constexpr DWORD VXUI_LOGON_HIDE_EDIT_CONNECTIONS = 0x2;   // database logon
inline constexpr DWORD VXUI_LOGON_HIDE_RECOVER = 0x4;
inline constexpr DWORD VXUI_LOGON_HIDE_SINGLE_SIGN_ON = 0x8;
inline constexpr DWORD VXUI_LOGON_SINGLE_SIGN_ON_TICKED = 0x10;

// Results of the logon exports: OK or Recover, each with VXUI_LOGON_SSO
// added when Single Sign On was shown and ticked; every other end is a
// cancel.
inline constexpr INT VXUI_LOGON_OK = 1;
inline constexpr INT VXUI_LOGON_CANCEL = 2;
inline constexpr INT VXUI_LOGON_RECOVER = 3;
inline constexpr INT VXUI_LOGON_SSO = 0x10000;

// What the logon user logs on to: the caller's, which the library only
// hands on (the logon user knows what it is).
class VXUI_logon_target {
protected:
    VXUI_logon_target() = default;
    ~VXUI_logon_target() = default;
};

class VXUI_logon_user {
public:
    virtual void select_method(DWORD method_id) = 0;             // 0
    // The client library's token manager holding the token modules.
    virtual VXLX_token_manager* token_manager() = 0;             // 1
    virtual void logon(VXUI_logon_target* target, DWORD reserved) = 0;  // 2
};

// One database connection as the connection list keeps it (664 bytes,
// little-endian).
inline constexpr std::size_t VXUI_CONNECTION_DATA_BYTES = 648;
inline constexpr std::size_t VXUI_CONNECTION_PATH_CHARS = 260;
inline constexpr std::size_t VXUI_SERVER_KEY_BYTES = 512;

#pragma pack(push, 1)
struct VXUI_connection_record {
    DWORD local;         // 0: 1 local connection, 0 remote
    DWORD authenticate;  // 4: remote: the server key is used
    DWORD port;          // 8: remote: the server's port
    DWORD reserved;      // 12: 1 for a new connection, else kept as it was
    // 16: local: the data path, at most 260 characters with a terminating
    // zero; remote: the server key (the first 512 bytes of its file, the
    // rest zero).
    BYTE data[VXUI_CONNECTION_DATA_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(VXUI_connection_record) == 664);
static_assert(offsetof(VXUI_connection_record, authenticate) == 4);
static_assert(offsetof(VXUI_connection_record, port) == 8);
static_assert(offsetof(VXUI_connection_record, reserved) == 12);
static_assert(offsetof(VXUI_connection_record, data) == 16);
static_assert(VXUI_CONNECTION_PATH_CHARS * sizeof(WCHAR) <= VXUI_CONNECTION_DATA_BYTES);

// The connections a database logon offers. A local connection's address is
// its driver's file name, a remote one's the server address. Ids are never 0.
class VXUI_connection_list {
public:
    virtual DWORD add(const WCHAR* address, const WCHAR* description,
                      const VXUI_connection_record* record) = 0;                    // 0
    virtual void remove(DWORD id) = 0;                                              // 1
    // 0 past the end.
    virtual DWORD id_by_index(DWORD index) = 0;                                     // 2
    virtual void update(DWORD id, const WCHAR* address, const WCHAR* description,
                        const VXUI_connection_record* record) = 0;                  // 3
    virtual void get(DWORD id, WCHAR* address, DWORD address_size, WCHAR* description,
                     DWORD description_size, VXUI_connection_record* record) = 0;   // 4
    virtual void get_property(DWORD id, const WCHAR* name, const WCHAR* default_value,
                              WCHAR* buffer, DWORD size) = 0;                       // 5
    virtual void set_property(DWORD id, const WCHAR* name, const WCHAR* value) = 0;  // 6
    // The record may be null.
    virtual void default_connection(DWORD* id, WCHAR* address, DWORD address_size,
                                    WCHAR* description, DWORD description_size,
                                    VXUI_connection_record* record) = 0;            // 7
    virtual void connect(const WCHAR* address, const VXUI_connection_record* record) = 0;  // 8
    virtual void disconnect() = 0;                                                  // 9
    virtual void server_time(SYSTEMTIME* time) = 0;                                 // 10
};

class VXUI_connection_store {
public:
    virtual VXUI_connection_list* connection_list() = 0;  // 0
};

// What a database logon takes: one caller object whose first interface is
// its connection store and whose second is the logon target handed to the
// logon user.
class VXUI_connection_store_object : public VXUI_connection_store, public VXUI_logon_target {};

extern "C" {

// The logon method dialog without Recover and Single Sign On (0x4 and 0x8
// are added to the flags): 1 logged on, else 2.
INT VXUI_logon(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
               DWORD flags, HWND parent);

// The logon method dialog with the caller's flags.
INT VXUI_logon_client(VXUI_logon_user* user, VXUI_logon_target* target, DWORD preferred_method,
                      DWORD flags, HWND parent);

// The logon method dialog with the database connections (never Recover or
// Single Sign On). The current connection (the given one, the list's
// default for 0, then the one of the last successful logon) goes to
// `connection_id` when it is not null, whatever the result.
INT VXUI_logon_database(VXUI_logon_user* user, VXUI_connection_store_object* store,
                        DWORD preferred_method, DWORD current_connection, DWORD flags,
                        HWND parent, DWORD* connection_id);

}  // extern "C"
