// The online recovery service's web client over the platform's internet
// calls: open, a form-encoded post with the client-certificate retry, the
// bounded reply read, and the certificate search.

#include "online/secure_connect.h"

#include <new>
#include <utility>

#include "vxlx/secure_text.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace {

constexpr char16_t kCannotOpenInternet[] = u"Cannot open Internet connection";
constexpr char16_t kCannotConnect[] = u"Cannot connect to internet";
constexpr char16_t kCannotOpenRequest[] = u"Cannot perform HTTP request";
constexpr char16_t kMemoryWhileOpening[] = u"Memory Exception occurred";
constexpr char16_t kCannotSend[] = u"Cannot perform http request";
constexpr char16_t kClientCertificateNeeded[] =
    u"Cannot perform HTTP request, client authentication needed but couldnt detect required "
    u"client certificate";
constexpr char16_t kMemoryWhileSending[] = u"Memory Exception occured";
constexpr char16_t kCannotOpenStore[] = u"Cannot open system store ";
constexpr char16_t kCannotFindCertificate[] = u"Cannot find the required certificate ";
constexpr char16_t kCannotSetCertificate[] = u"Cannot set certificate context ";

constexpr char16_t kFormHeader[] = u"Content-Type: application/x-www-form-urlencoded\r\n";
// Each pass of send_form that ends in a request for a certificate uses up one send, so a server
// that goes on asking cannot keep the loop running.
constexpr int kMostSends = 20;
constexpr DWORD kReadPiece = 1022;
constexpr char kOrganizationalUnit[] = "2.5.4.11";

std::u16string store_name(DWORD kind) {
    return kind == CVxLxSecureConnect::store_personal ? u"MY" : u"";
}

// Compares plain ASCII ranges instead of asking the C library, so the locale has no say and a byte
// above 0x7F is never taken for a letter; url_encode then escapes it.
bool is_alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The range from '\t' to '\r' is 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return.
bool is_white_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

CVxLxSecureConnect::~CVxLxSecureConnect() {
    close();
}

void CVxLxSecureConnect::set_server(std::u16string host, std::u16string path) {
    host_ = std::move(host);
    path_ = std::move(path);
}

// Reads the thread's last error on entry, so callers report a failed call before they run close(),
// whose own system calls may overwrite the code.
void CVxLxSecureConnect::report(std::u16string_view text) {
    report(text, GetLastError());
}

void CVxLxSecureConnect::report(std::u16string_view text, DWORD code) {
    last_error_code_ = code;
    last_error_text_.assign(text);
}

// Handles go child first: request, connection, then session. Each member is nulled before its
// handle is released, so a second call finds nothing to do. The certificate goes before its store,
// because the forced close frees the contexts that still belong to it.
BOOL CVxLxSecureConnect::close() {
    for (HINTERNET* handle : {&request_, &connection_, &internet_}) {
        if (*handle) InternetCloseHandle(std::exchange(*handle, nullptr));
    }
    if (certificate_) CertFreeCertificateContext(std::exchange(certificate_, nullptr));
    if (!store_) return FALSE;
    return CertCloseStore(std::exchange(store_, nullptr), CERT_CLOSE_STORE_FORCE_FLAG);
}

// Expects a closed client, since open_handles overwrites the three handle members. Each handle is
// stored as soon as it is obtained, so close() can release a half-finished opening when memory
// runs out.
bool CVxLxSecureConnect::open(const WCHAR* verb) {
    try {
        return open_handles(verb);
    } catch (const std::bad_alloc&) {
        report(kMemoryWhileOpening, ERROR_NOT_ENOUGH_MEMORY);
        close();
        return false;
    }
}

bool CVxLxSecureConnect::open_handles(const WCHAR* verb) {
    internet_ =
        InternetOpenW(user_agent_.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!internet_) {
        report(kCannotOpenInternet);
        return false;
    }
    // Set on the session, so the connection and request start with them.
    DWORD timeout = timeout_ms;
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                         INTERNET_OPTION_RECEIVE_TIMEOUT}) {
        if (!InternetSetOptionW(internet_, option, &timeout, sizeof timeout)) {
            report(kCannotOpenInternet);
            close();
            return false;
        }
    }
    // For HTTP this sends nothing yet: a malformed host name fails here, while an unreachable
    // server shows up only in HttpSendRequestW.
    connection_ = InternetConnectW(internet_, host_.c_str(), port_, user_name_.c_str(),
                                   password_.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection_) {
        report(kCannotConnect);
        close();
        return false;
    }
    request_ = HttpOpenRequestW(connection_, verb, path_.c_str(), nullptr, u"", nullptr, flags_,
                                request_counter_);
    if (!request_) {
        report(kCannotOpenRequest);
        close();
        return false;
    }
    // The count serves as the request's context value, 0 for the first request and 1 for the
    // second; an opening that fails does not use one up.
    ++request_counter_;
    return true;
}

// Needs a successful open() first. Without a request text the field is still sent, with nothing
// after the equals sign. Running out of memory leaves the handles open here, unlike in open(), so
// the caller still has to close.
bool CVxLxSecureConnect::post() {
    try {
        static constexpr std::string_view kField = "frmxml=";
        form_text body;
        if (request_text_) {
            const form_text encoded = url_encode(vxlx::utf8_of(request_text_));
            // Reserves the exact size, so the secret form is not copied to a larger block while it
            // is put together: "<x/>" encodes to 10 characters and makes a body of 7 + 10 = 17.
            body.reserve(kField.size() + encoded.size());
            body.append(kField).append(encoded);
        } else {
            body.assign(kField);
        }
        return send_form(body);
    } catch (const std::bad_alloc&) {
        report(kMemoryWhileSending, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool CVxLxSecureConnect::send_form(form_text& body) {
    for (int send = 0; send < kMostSends; ++send) {
        if (HttpSendRequestW(request_, kFormHeader, ICU_NUL_TERMINATED, body.data(),
                             static_cast<DWORD>(body.size()))) {
            return true;
        }
        // Only the request for a client certificate leads to another send. Any other error, a
        // server certificate that fails verification included, ends the exchange at once.
        if (GetLastError() != ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
            report(kCannotSend);
            return false;
        }
        // A failure here has already closed the client, the request handle with it, so the loop
        // must not send again.
        if (!set_client_certificate()) {
            // Keeps the code of the step that failed.
            last_error_text_ = kClientCertificateNeeded;
            return false;
        }
    }
    return false;
}

std::u16string CVxLxSecureConnect::read_response() {
    std::u16string reply;
    char piece[kReadPiece];
    DWORD read = 0;
    while (InternetReadFile(request_, piece, kReadPiece, &read) && read > 0) {
        // Checked before the piece is added, so the reply never grows past the cap: 1048576 bytes
        // pass, and one more discards everything collected so far.
        if (reply.size() + read > max_reply_bytes) {
            report(kCannotSend, ERROR_NOT_ENOUGH_MEMORY);
            return {};
        }
        // Going through unsigned char stops sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
        // UTF-8 sequences are not joined here, so each of their bytes is a separate character.
        for (DWORD i = 0; i < read; ++i)
            reply += static_cast<char16_t>(static_cast<unsigned char>(piece[i]));
    }
    return reply;
}

bool CVxLxSecureConnect::set_client_certificate() {
    // A certificate held from an earlier request of the server is replaced.
    if (certificate_) CertFreeCertificateContext(std::exchange(certificate_, nullptr));
    if (store_) CertCloseStore(std::exchange(store_, nullptr), CERT_CLOSE_STORE_FORCE_FLAG);

    const std::u16string name = store_name(store_kind_);
    store_ = CertOpenSystemStoreW(0, name.c_str());
    if (!store_) {
        report(std::u16string(kCannotOpenStore) + name);
        close();
        return false;
    }
    // A matching certificate the request refuses (one without its private
    // key) is passed over for the next match.
    PCCERT_CONTEXT candidate = find_client_certificate();
    if (!candidate) {
        report(kCannotFindCertificate);
        close();
        return false;
    }
    // The reference to a refused candidate passes to the next search, which gives it back, so it
    // must not be freed here. An accepted one moves into certificate_ and is held until close() or
    // the next call of this method.
    while (candidate) {
        if (InternetSetOptionW(request_, INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                               const_cast<CERT_CONTEXT*>(candidate), sizeof(CERT_CONTEXT))) {
            certificate_ = candidate;
            return true;
        }
        report(kCannotSetCertificate);
        candidate = find_client_certificate(candidate);
    }
    // Every match was refused. The error code of the last refusal stays, since close() does not
    // touch the error members.
    close();
    return false;
}

PCCERT_CONTEXT CVxLxSecureConnect::find_client_certificate(PCCERT_CONTEXT previous) {
    // The attribute points into this string, so it has to live until the search returns. The
    // length leaves out the terminator: "Recovery Clients" is compared as 16 bytes.
    std::string unit = win32::utf16_to_ansi(issuer_unit_);
    CERT_RDN_ATTR attribute{
        const_cast<char*>(kOrganizationalUnit),
        CERT_RDN_ANY_TYPE,
        {static_cast<DWORD>(unit.size()), reinterpret_cast<BYTE*>(unit.data())}};
    CERT_RDN issuer{1, &attribute};
    return CertFindCertificateInStore(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_FIND_ISSUER_ATTR, &issuer, previous);
}

CVxLxSecureConnect::form_text CVxLxSecureConnect::url_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    form_text out;
    // Three characters for each byte is the worst case, so the text never outgrows its first
    // block.
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        // As an unsigned value, c >> 4 stays within 0 to 15 and can index kHex; 0xE9 gives 14 and
        // 9, written "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (is_alphanumeric(c)) {
            out += ch;
        } else if (is_white_space(c)) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}
