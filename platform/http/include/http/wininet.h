#pragma once
// The internet client calls the system makes: a session, a connection and
// one request per exchange, each behind an HINTERNET, over libcurl with its
// OpenSSL backend. Every send is one transfer of its own; the reply body is
// held in memory (at most `max_reply_bytes`) and read back in the caller's
// pieces. TLS verification (chain to a trusted root, host name, dates) is
// always on: no flag or option turns it off. Trusted roots are the system
// bundle plus machine.ini's [https] CaFile; [https] ConnectTo maps a
// host:port onto a loopback server for tests.
//
// Failures return FALSE (or null) and set the thread's last error; the
// numbers are the platform's (tables in platform/http/README.md).
// Handles may be used from any thread; one request is sent by one thread at
// a time. Closing a handle closes every handle opened from it.

#include <cstddef>

#include "win32/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

inline constexpr std::size_t max_reply_bytes = 16u * 1024 * 1024;

// InternetOpenW access types.
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;  // the environment's proxy
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY = 4;

inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Request flags. Only these are accepted; RELOAD, NO_CACHE_WRITE and
// KEEP_CONNECTION change nothing (there is no cache, and every send makes
// its own connection).
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;

// Options.
inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr DWORD INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84;
inline constexpr DWORD default_timeout_ms = 30000;

// HttpQueryInfoW.
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Lengths meaning "up to the terminator".
inline constexpr DWORD ICU_NUL_TERMINATED = 0xFFFFFFFF;

// Errors.
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// A session. `agent` (null: none) is sent as the User-Agent; `proxy` and
// `proxy_bypass` must be null. Loopback servers are never reached through a
// proxy.
HINTERNET InternetOpenW(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR proxy_bypass,
                        DWORD flags);

// A connection to `server`:`port` (1-65535) of session `session`. Nothing is
// sent yet. A non-empty user name is answered to the server's challenge,
// never sent unasked.
HINTERNET InternetConnectW(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                           LPCWSTR user_name, LPCWSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context);

// A request on connection `connection`: verb (null: GET), object path (null:
// "/"), version (null or "HTTP/1.1", or "HTTP/1.0"), referrer and accept
// types (null-terminated list) as headers, flags as above. Verb and path are
// checked here: no white space or control characters.
HINTERNET HttpOpenRequestW(HINTERNET connection, LPCWSTR verb, LPCWSTR object_name,
                           LPCWSTR version, LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags,
                           DWORD_PTR context);

// Sends the request with `headers` ("Name: value" lines separated by CR LF;
// ICU_NUL_TERMINATED or a length in characters) and `optional` body bytes,
// and receives the whole reply. A line holding a lone CR or LF is refused
// (87) and nothing is sent. A reply with any status is a success; the body
// replaces the one of an earlier send. When the server asks for a client
// certificate and none is set, the send fails with 12044.
BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                      DWORD optional_length);

// The next up to `to_read` bytes of the reply body; 0 bytes read at its end.
BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD bytes_read);

// HTTP_QUERY_STATUS_CODE of the last reply, as a DWORD with
// HTTP_QUERY_FLAG_NUMBER, else as text. `length` is in bytes; a buffer too
// small gives 122 and the length needed. `index` is ignored.
BOOL HttpQueryInfoW(HINTERNET request, DWORD info_level, LPVOID buffer, LPDWORD length,
                    LPDWORD index);

// Time-outs (DWORD milliseconds, 0 = the default) on any handle; handles
// opened later from it start with its values. INTERNET_OPTION_CLIENT_CERT_CONTEXT
// on a request: the certificate context (with its private key) to present
// when the server asks; the request keeps its own reference. Only time-outs
// can be queried.
BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length);

// Closes the handle and every handle opened from it; a closed or unknown
// handle gives 6. A send running on another thread is cancelled (12017).
BOOL InternetCloseHandle(HINTERNET handle);
