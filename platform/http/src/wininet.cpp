// The internet calls: argument checks at the boundary, the handle table,
// and one transfer per send.

#include "http/wininet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "internet_handles.h"
#include "transfer.h"
#include "vxlx/secure_text.h"
#include "win32/errors.h"
#include "win32/text.h"

using namespace http;

namespace {

// The calls check their arguments, look the handle up in the shared table and work on the object
// found there. A session, a connection and a request are opened in that order, each from the
// handle before it. HttpSendRequestW gathers that chain into one TransferRequest, runs it on the
// calling thread and stores the complete reply in the request, from which the status query and the
// reads are served afterwards. The request's mutex covers its certificate and its reply, but is
// not held while the transfer runs.
constexpr DWORD accepted_request_flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                                         INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;

HINTERNET fail_null(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Null and an empty string look the same from here on, so optional arguments need one test.
std::u16string_view view(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// Header text in the ANSI code page: printable characters and tabs only, so
// nothing the caller passes can end a line or the header block.
bool to_header_text(std::u16string_view text, std::string& out) {
    for (const char16_t c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    // A character the code page cannot hold refuses the text instead of sending something the
    // caller did not write.
    bool lossy = false;
    out = win32::utf16_to_ansi(text, &lossy);
    return !lossy;
}

// A request-line word (verb or path): visible ASCII only.
bool to_request_word(std::u16string_view text, std::string& out) {
    // Space is refused as well, since it separates the parts of the request line: a path such as
    // "/a b" must arrive already escaped.
    for (const char16_t c : text) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    out = win32::utf16_to_ansi(text);
    return true;
}

// Callers pass text already cleared of control characters. That matters because strchr also
// matches the terminating NUL, so a NUL in the word would count as a token character.
bool is_token(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    });
}

// "Name: value" lines separated by CR LF; empty lines are skipped. A lone CR
// or LF anywhere, a line without a name, or a character outside the ANSI
// code page refuses the whole block.
bool parse_headers(std::u16string_view text, std::vector<std::string>& out) {
    std::size_t start = 0;
    // For "A: 1\r\nB: 2" (10 characters) start goes 0, 6, 12 and the loop ends. With a trailing CR
    // LF start can equal the size, which substr accepts and turns into an empty line.
    while (start <= text.size()) {
        std::size_t end = text.find(u"\r\n", start);
        if (end == std::u16string_view::npos) end = text.size();
        const std::u16string_view line = text.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        std::string header;
        // The split is on the CR LF pair only, so a lone CR or LF is still inside the line and is
        // refused here as a control character.
        if (!to_header_text(line, header)) return false;
        const auto colon = header.find(':');
        // The name must be a token right up to the colon, which also refuses "Name : x" and
        // continuation lines that begin with a space.
        if (colon == std::string::npos || !is_token(header.substr(0, colon))) return false;
        out.push_back(std::move(header));
    }
    return true;
}

// Each send replaces the reply before it, a failed one included: after a failure the request
// counts as not replied, and reads and queries are refused until a send succeeds.
BOOL store_reply(Request& request, TransferResult&& result) {
    std::lock_guard lock(request.mutex);
    request.replied = result.error == ERROR_SUCCESS;
    request.status = result.status;
    request.body = std::move(result.body);
    request.read_position = 0;
    return request.replied ? TRUE : win32::fail(result.error);
}

bool is_timeout_option(DWORD option) {
    return option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_SEND_TIMEOUT ||
           option == INTERNET_OPTION_RECEIVE_TIMEOUT;
}

BOOL set_client_certificate(HINTERNET handle, LPVOID buffer, DWORD length) {
    auto request = find_internet_as<Request>(handle, HandleKind::request);
    if (!request) return FALSE;
    // The length is that of the context structure, not of the pointer to it.
    if (length != sizeof(CERT_CONTEXT)) return win32::fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    std::shared_ptr<Certificate> certificate = certificate_of(static_cast<PCCERT_CONTEXT>(buffer));
    // A certificate without its private key could never answer the server.
    if (!certificate || !certificate->key()) return win32::fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(request->mutex);
    // The shared reference keeps the certificate alive after the caller releases its context. A
    // send already running took its own copy, so the change applies from the next one.
    request->client_certificate = std::move(certificate);
    return TRUE;
}

}  // namespace

HINTERNET InternetOpenW(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR proxy_bypass,
                        DWORD flags) {
    auto session = std::make_shared<Session>();
    const bool known_access = access_type == INTERNET_OPEN_TYPE_PRECONFIG ||
                              access_type == INTERNET_OPEN_TYPE_DIRECT ||
                              access_type == INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY;
    // Only the environment's proxy or none is supported, so a named proxy or bypass list is
    // refused. The agent is converted last, straight into the session.
    if (!known_access || !view(proxy).empty() || !view(proxy_bypass).empty() || flags != 0 ||
        !to_header_text(view(agent), session->agent))
        return fail_null(ERROR_INVALID_PARAMETER);
    session->use_proxy = access_type != INTERNET_OPEN_TYPE_DIRECT;
    return insert_internet(std::move(session), nullptr);
}

HINTERNET InternetConnectW(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port,
                           LPCWSTR user_name, LPCWSTR password, DWORD service, DWORD flags,
                           DWORD_PTR context) {
    auto session = find_internet_as<Session>(session_handle, HandleKind::session);
    if (!session) return nullptr;
    auto connection = std::make_shared<Connection>();
    connection->host = win32::utf16_to_utf8(view(server));
    // The host goes into the URL as it is, so it may not carry a port or a path: "server:80" is
    // refused because the colon selects the IPv6 rule and 's' is not a hex digit. No default port
    // is filled in for 0.
    if (!is_plain_host(connection->host) || port == 0 || service != INTERNET_SERVICE_HTTP)
        return fail_null(ERROR_INVALID_PARAMETER);
    // The connection holds the session itself, not its handle, so the agent and proxy choice stay
    // readable while a send is being cancelled by closing the session.
    connection->session = std::move(session);
    connection->port = port;
    // Without a user name this is empty, and the transfer then sets no credentials.
    connection->user = vxlx::utf8_of(view(user_name));
    connection->password = vxlx::utf8_of(view(password));
    // The session may have been closed since the lookup above; the insert then fails and the new
    // connection is dropped.
    return insert_internet(std::move(connection), session_handle);
}

HINTERNET HttpOpenRequestW(HINTERNET connection_handle, LPCWSTR verb, LPCWSTR object_name,
                           LPCWSTR version, LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags,
                           DWORD_PTR context) {
    auto connection = find_internet_as<Connection>(connection_handle, HandleKind::connection);
    if (!connection) return nullptr;
    auto request = std::make_shared<Request>();
    const std::u16string_view v = view(version);
    // The order counts: to_request_word fills the verb that is_token then checks. A missing verb
    // becomes GET and a missing path "/", and the version must match exactly.
    if ((flags & ~accepted_request_flags) != 0 ||
        !to_request_word(view(verb).empty() ? u"GET" : view(verb), request->verb) ||
        !is_token(request->verb) ||
        !to_request_word(view(object_name).empty() ? u"/" : view(object_name), request->path) ||
        !(v.empty() || v == u"HTTP/1.1" || v == u"HTTP/1.0"))
        return fail_null(ERROR_INVALID_PARAMETER);
    // The path has at least one character, thanks to the default above. "index.html" becomes
    // "/index.html", without which it would run into the port in the URL.
    if (request->path[0] != '/') request->path = "/" + request->path;
    request->http_1_0 = v == u"HTTP/1.0";
    request->secure = (flags & INTERNET_FLAG_SECURE) != 0;
    std::string text;
    if (!view(referrer).empty()) {
        if (!to_header_text(view(referrer), text)) return fail_null(ERROR_INVALID_PARAMETER);
        request->open_headers.push_back("Referer: " + text);
    }
    std::string accept;
    for (LPCWSTR* type = accept_types; type && *type; ++type) {
        if (!to_header_text(view(*type), text)) return fail_null(ERROR_INVALID_PARAMETER);
        accept += (accept.empty() ? "" : ", ") + text;
    }
    if (!accept.empty()) request->open_headers.push_back("Accept: " + accept);
    request->connection = std::move(connection);
    return insert_internet(std::move(request), connection_handle);
}

BOOL HttpSendRequestW(HINTERNET handle, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                      DWORD optional_length) {
    auto request = find_internet_as<Request>(handle, HandleKind::request);
    if (!request) return FALSE;
    if ((!headers && headers_length != 0) || (!optional && optional_length != 0))
        return win32::fail(ERROR_INVALID_PARAMETER);
    // An explicit length counts UTF-16 units, not bytes, and the text then needs no terminator.
    const std::u16string_view header_text =
        !headers ? std::u16string_view()
        : headers_length == ICU_NUL_TERMINATED ? std::u16string_view(headers)
                                               : std::u16string_view(headers, headers_length);
    TransferRequest t;
    // This call's headers are added to a copy, so sending the same request again starts from the
    // headers it was opened with.
    t.headers = request->open_headers;
    if (!parse_headers(header_text, t.headers)) return win32::fail(ERROR_INVALID_PARAMETER);
    const Connection& connection = *request->connection;
    t.secure = request->secure;
    t.host = connection.host;
    t.port = connection.port;
    t.verb = request->verb;
    t.path = request->path;
    t.http_1_0 = request->http_1_0;
    // Borrowed, not copied: the caller's buffer must stay unchanged until this call returns.
    t.body = static_cast<const BYTE*>(optional);
    t.body_length = optional_length;
    t.agent = connection.session->agent;
    t.use_proxy = connection.session->use_proxy;
    // These pointers lead into the connection, which the local reference to the request keeps
    // alive even if the handles are closed during the transfer.
    t.user = connection.user.c_str();
    t.password = connection.password.c_str();
    // A snapshot: time-outs changed during the transfer take effect with the next send.
    t.timeouts = timeouts_of(*request);
    // Closing the request or one of its ancestors sets this flag, and the transfer loop polls it.
    t.cancelled = &request->closed;
    {
        // Held just for the copy. Keeping the lock through the transfer would block other calls on
        // this request for as long as the server takes.
        std::lock_guard lock(request->mutex);
        t.client_certificate = request->client_certificate;
    }
    TransferResult result = run_transfer(t);
    return store_reply(*request, std::move(result));
}

BOOL InternetReadFile(HINTERNET handle, LPVOID buffer, DWORD to_read, LPDWORD bytes_read) {
    // Cleared before the checks, so a failed call also reports zero bytes.
    if (bytes_read) *bytes_read = 0;
    if (!bytes_read || (!buffer && to_read != 0)) return win32::fail(ERROR_INVALID_PARAMETER);
    auto request = find_internet_as<Request>(handle, HandleKind::request);
    if (!request) return FALSE;
    std::lock_guard lock(request->mutex);
    if (!request->replied) return win32::fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // The position does not pass the body's size, so the subtraction cannot wrap. A body of 10
    // bytes read 4 at a time gives 4, 4, 2 and then 0, and that success with zero bytes marks the
    // end.
    const std::size_t n = std::min<std::size_t>(to_read, request->body.size() - request->read_position);
    // With nothing to copy the buffer may be null, which memcpy does not allow.
    if (n) std::memcpy(buffer, request->body.data() + request->read_position, n);
    request->read_position += n;
    *bytes_read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL HttpQueryInfoW(HINTERNET handle, DWORD info_level, LPVOID buffer, LPDWORD length,
                    LPDWORD index) {
    if (!length) return win32::fail(ERROR_INVALID_PARAMETER);
    auto request = find_internet_as<Request>(handle, HandleKind::request);
    if (!request) return FALSE;
    std::lock_guard lock(request->mutex);
    if (!request->replied) return win32::fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // The status code is the only item served, as text or, with the number flag, as a DWORD.
    if ((info_level & ~HTTP_QUERY_FLAG_NUMBER) != HTTP_QUERY_STATUS_CODE)
        return win32::fail(ERROR_HTTP_HEADER_NOT_FOUND);
    const auto status = static_cast<DWORD>(request->status);
    if (info_level & HTTP_QUERY_FLAG_NUMBER) {
        if (*length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return win32::fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (!buffer) return win32::fail(ERROR_INVALID_PARAMETER);
        std::memcpy(buffer, &status, sizeof status);
        *length = sizeof(DWORD);
        return TRUE;
    }
    const std::u16string text = win32::ansi_to_utf16(std::to_string(status));
    // Status 200 needs 8 bytes with its terminator. A short or null buffer gets that 8 back as the
    // size to allocate, while a successful call reports 6, the text alone.
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    if (!buffer || *length < needed) {
        *length = needed;
        return win32::fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed - sizeof(WCHAR);
    return TRUE;
}

BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    // The certificate has its own checks because it belongs to requests only, whereas time-outs
    // can be set on any kind of handle.
    if (option == INTERNET_OPTION_CLIENT_CERT_CONTEXT) return set_client_certificate(handle, buffer, length);
    if (!find_internet_any(handle)) return FALSE;
    if (!is_timeout_option(option)) return win32::fail(ERROR_INTERNET_INVALID_OPTION);
    if (length != sizeof(DWORD)) return win32::fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    // No way to wait for ever: a zero time-out is refused.
    if (!buffer || *static_cast<const DWORD*>(buffer) == 0) return win32::fail(ERROR_INVALID_PARAMETER);
    // Looks the handle up again under the table's lock, so a close since the check above still
    // fails properly. Handles already opened from this one keep their own time-outs.
    return update_timeouts(handle, option, static_cast<const DWORD*>(buffer), nullptr);
}

BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    if (!length) return win32::fail(ERROR_INVALID_PARAMETER);
    if (!find_internet_any(handle)) return FALSE;
    if (option == INTERNET_OPTION_CLIENT_CERT_CONTEXT) return win32::fail(ERROR_INVALID_PARAMETER);
    if (!is_timeout_option(option)) return win32::fail(ERROR_INTERNET_INVALID_OPTION);
    if (*length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return win32::fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (!buffer) return win32::fail(ERROR_INVALID_PARAMETER);
    *length = sizeof(DWORD);
    // The null value makes this a pure read.
    return update_timeouts(handle, option, nullptr, static_cast<DWORD*>(buffer));
}

// Closing also ends everything opened from the handle. A second close of the same value fails, as
// does closing a child after its parent.
BOOL InternetCloseHandle(HINTERNET handle) {
    return close_internet(handle) ? TRUE : win32::fail(ERROR_INVALID_HANDLE);
}
