#pragma once
// The online recovery service's web client: one internet session, connection
// and request per exchange, the request document posted as a form field,
// TLS when the request flags ask for it, and a client certificate from the
// user's "MY" store when the server asks for one. Server certificates are
// always verified (chain, host name, dates) by the internet layer.
//
// One thread uses a client at a time; it holds no lock. Failures answer
// false (or an empty text) and leave a last error text and code, which
// nobody shows: the waiting page times out instead.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/cert_store.h"
#include "http/wininet.h"
#include "vxlx/secure_text.h"
#include "win32/types.h"

class CVxLxSecureConnect {
public:
    // The form and its steps hold the request's passwords: every block they
    // give back, growth included, is wiped first.
    using form_text = vxlx::SecureString;

    static constexpr DWORD default_request_flags =
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
    // The longest reply read: a larger one fails the exchange, so a hostile
    // server cannot exhaust the console's memory.
    static constexpr std::size_t max_reply_bytes = 1024 * 1024;
    // Connect and transfer time-outs: the waiting page gives up after as
    // long, so an exchange never outlives it by much.
    static constexpr DWORD timeout_ms = 20000;
    // Certificate store kinds; only the current user's "MY" exists.
    static constexpr DWORD store_personal = 0;

    CVxLxSecureConnect() = default;
    virtual ~CVxLxSecureConnect();
    CVxLxSecureConnect(const CVxLxSecureConnect&) = delete;
    CVxLxSecureConnect& operator=(const CVxLxSecureConnect&) = delete;

    // Closes the handles, frees the client certificate and closes its store
    // (forced); everything released is null afterwards. The result of
    // closing the store, or FALSE when none was open.
    BOOL close();
    // Session, connection and request for `verb` on the server and path set.
    bool open(const WCHAR* verb);
    // Sends the request text as "frmxml=" + url_encode(vxlx::utf8_of(text)),
    // at most 20 sends; a server asking for a client certificate gets one
    // and the send is repeated.
    bool post();
    // The reply body, each byte one character. Empty when it is empty, a
    // read failed or it passes max_reply_bytes (then reported).
    std::u16string read_response();
    // Finds a certificate for the request in the store and gives it to the
    // request; false (reported, client closed) when none can be set.
    bool set_client_certificate();
    // The next certificate of the open store after `previous` (whose
    // reference is given back) whose issuer has an organizational unit equal
    // to the issuer unit; null when there is none.
    PCCERT_CONTEXT find_client_certificate(PCCERT_CONTEXT previous = nullptr);

    // Letters and digits stay, white space becomes "+", every other byte "%XX".
    static form_text url_encode(std::string_view bytes);

    void set_server(std::u16string host, std::u16string path);
    void set_port(INTERNET_PORT port) { port_ = port; }
    INTERNET_PORT port() const { return port_; }
    void set_request_flags(DWORD flags) { flags_ = flags; }
    DWORD request_flags() const { return flags_; }
    // Borrowed: the caller keeps the text alive until the post is done.
    void set_request_text(const WCHAR* text) { request_text_ = text; }
    void set_store_kind(DWORD kind) { store_kind_ = kind; }
    void set_issuer_unit(std::u16string unit) { issuer_unit_ = std::move(unit); }

    const std::u16string& last_error_text() const { return last_error_text_; }
    DWORD last_error_code() const { return last_error_code_; }

protected:
    // The session handle while open: closing it from another thread cancels
    // a send in progress.
    HINTERNET internet_handle() const { return internet_; }
    // Keeps `text` and the thread's last error.
    void report(std::u16string_view text);
    void report(std::u16string_view text, DWORD code);

private:
    bool open_handles(const WCHAR* verb);
    bool send_form(form_text& body);

    HINTERNET internet_ = nullptr;
    HINTERNET request_ = nullptr;
    HINTERNET connection_ = nullptr;
    std::u16string host_;
    std::u16string path_;
    INTERNET_PORT port_ = INTERNET_DEFAULT_HTTPS_PORT;
    DWORD flags_ = default_request_flags;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT certificate_ = nullptr;
    const WCHAR* request_text_ = nullptr;
    DWORD store_kind_ = store_personal;
    std::u16string user_name_;
    std::u16string password_;
    std::u16string user_agent_ = u"VxLxSecureConnect";
    std::u16string issuer_unit_;
    std::u16string last_error_text_;
    DWORD last_error_code_ = 0;
    DWORD request_counter_ = 0;
};
