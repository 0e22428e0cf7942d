// One exchange over libcurl. The transfer runs on a multi handle of its own
// so that the send and receive time-outs are idle times measured here (curl
// only knows a connect time-out and a whole-transfer one) and a close on
// another thread can cancel it. TLS checks are libcurl's and OpenSSL's, left
// on; the SSL_CTX hook adds [https] CaFile to the trusted roots, presents
// the client certificate, and notes a server's request for one when there
// is none to give.

#include "transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "http/wininet.h"
#include "machine/machine.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A request body may carry passwords, and libcurl copies it into blocks of
// its own (the request buffer, the upload buffer): every block libcurl gives
// back is wiped first, a resized one included.
void* curl_allocate(std::size_t size) { return std::malloc(size); }

void curl_release(void* block) {
    if (!block) return;
    explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

void* curl_resize(void* block, std::size_t size) {
    if (!block) return std::malloc(size);
    if (size == 0) {
        curl_release(block);
        return nullptr;
    }
    void* fresh = std::malloc(size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, std::min(size, malloc_usable_size(block)));
    curl_release(block);
    return fresh;
}

char* curl_duplicate(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

void* curl_allocate_zeroed(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void initialise_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_allocate, curl_release, curl_resize,
                             curl_duplicate, curl_allocate_zeroed);
    });
}

int exchange_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

struct Exchange {
    const TransferRequest& request;
    std::filesystem::path ca_file;
    std::vector<BYTE> body;
    bool over_cap = false;
    bool certificate_asked = false;
    Clock::time_point last_activity = Clock::now();
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    x->last_activity = Clock::now();
    if (bytes > max_reply_bytes - x->body.size()) {
        x->over_cap = true;
        return 0;
    }
    x->body.insert(x->body.end(), data, data + bytes);
    return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->last_activity = Clock::now();
    return size * count;
}

// Called by OpenSSL when the server asks for a certificate and none was set.
int on_certificate_request(SSL* ssl, X509**, EVP_PKEY**) {
    auto* x = static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchange_index()));
    if (x) x->certificate_asked = true;
    return 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    auto* x = static_cast<Exchange*>(user);
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_context);
    if (!x->ca_file.empty() &&
        X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), x->ca_file.c_str()) != 1) {
        std::fprintf(stderr, "https: CA file %s cannot be read\n", x->ca_file.c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    // OpenSSL checks the name as part of the chain too, so a mismatch is
    // told apart from other failures by its verification result.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const std::string& host = x->request.host;
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_ex_data(ctx, exchange_index(), x);
    const auto& certificate = x->request.client_certificate;
    if (certificate) {
        if (SSL_CTX_use_certificate(ctx, certificate->x509()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, certificate->key()) != 1)
            return CURLE_SSL_CERTPROBLEM;
    } else {
        SSL_CTX_set_client_cert_cb(ctx, on_certificate_request);
    }
    return CURLE_OK;
}

DWORD verification_error(long verify_result) {
    switch (verify_result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return ERROR_INTERNET_INVALID_CA;
    default:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    }
}

// The one libcurl result -> Win32 error table of the layer.
DWORD error_of(CURLcode code, long verify_result, const Exchange& x) {
    switch (code) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
        return verification_error(verify_result);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer without a status line (HTTP/0.9)
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FILESIZE_EXCEEDED:
        return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_WRITE_ERROR:
        return x.over_cap ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNET_INTERNAL_ERROR;
    default:
        break;
    }
    const bool connection_lost = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SEND_ERROR ||
                                 code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    // TLS 1.2 fails the handshake; TLS 1.3 completes it on our side and the
    // server's alert ends the exchange while the request is sent or read.
    if (connection_lost && x.certificate_asked) return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM ||
        code == CURLE_SSL_CIPHER || code == CURLE_SSL_CACERT_BADFILE ||
        code == CURLE_SSL_ENGINE_INITFAILED || code == CURLE_USE_SSL_FAILED ||
        code == CURLE_SSL_SHUTDOWN_FAILED || code == CURLE_SSL_CLIENTCERT)
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    if (connection_lost || code == CURLE_PARTIAL_FILE) return ERROR_INTERNET_CONNECTION_ABORTED;
    return ERROR_INTERNET_INTERNAL_ERROR;
}

std::string url_host(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Loopback targets, and hosts that ConnectTo maps onto one, never go
// through a proxy.
bool goes_direct(const TransferRequest& r, const std::vector<std::string>& connect_to) {
    if (!r.use_proxy || machine::is_loopback_host(r.host)) return true;
    const std::string prefix = url_host(r.host) + ":" + std::to_string(r.port) + ":";
    for (const std::string& entry : connect_to) {
        if (entry.size() > prefix.size() &&
            win32::equals_ignore_case(win32::ansi_to_utf16(entry.substr(0, prefix.size())),
                                      win32::ansi_to_utf16(prefix)))
            return true;
    }
    return false;
}

bool has_header(const std::vector<std::string>& headers, std::string_view name) {
    for (const std::string& h : headers) {
        const auto colon = h.find(':');
        if (colon != std::string::npos &&
            win32::equals_ignore_case(win32::ansi_to_utf16(h.substr(0, colon)),
                                      win32::ansi_to_utf16(name)))
            return true;
    }
    return false;
}

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// Headers as given, and libcurl's own additions that the caller did not ask
// for taken away again (an empty "Name:" removes one).
bool build_headers(const TransferRequest& r, Slist& out) {
    for (const std::string& h : r.headers) {
        if (!out.add(h)) return false;
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!has_header(r.headers, name) && !out.add(std::string(name) + ":")) return false;
    }
    return true;
}

void configure(CURL* easy, const TransferRequest& r, Exchange& x, Slist& headers, Slist& connect_to,
               bool direct) {
    const std::string url = std::string(r.secure ? "https" : "http") + "://" + url_host(r.host) +
                            ":" + std::to_string(r.port) + r.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     r.http_1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    if (!r.agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, r.agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    if (r.verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (r.verb == "GET" && r.body_length == 0) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_length));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body_length ? r.body : reinterpret_cast<const BYTE*>(""));
        if (r.verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
    }
    if (r.user && *r.user) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, r.user);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, r.password ? r.password : "");
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    if (direct) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (connect_to.list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeouts.connect_ms));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes));
    // The platform's TLS rules, never relaxed.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &x);
}

enum class Outcome { finished, timed_out, cancelled, failed };

// Drives the transfer until it ends, its idle time passes the send or
// receive time-out, the exchange outlasts its deadline, or it is cancelled.
// Before the request can go out (connection and TLS handshake) libcurl's
// connect time-out rules. From the send on, the whole exchange gets the
// longer of the send and receive time-outs: a server that trickles bytes
// just inside the idle time would otherwise hold it, and every exchange
// queued behind it, without end.
Outcome drive(CURLM* multi, CURL* easy, const TransferRequest& r, Exchange& x) {
    bool connected = false;
    Clock::time_point deadline{};
    curl_off_t uploaded = 0;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return Outcome::failed;
        if (running == 0) return Outcome::finished;
        if (r.cancelled && r.cancelled->load()) return Outcome::cancelled;
        const Clock::time_point now = Clock::now();
        curl_off_t pretransfer = 0, sent = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (!connected && pretransfer > 0) {
            connected = true;
            x.last_activity = now;
            deadline = now + std::chrono::milliseconds(
                                 std::max(r.timeouts.send_ms, r.timeouts.receive_ms));
        }
        if (sent != uploaded) uploaded = sent, x.last_activity = now;
        auto wait = std::chrono::milliseconds(100);
        if (connected) {
            const bool sending = static_cast<std::size_t>(uploaded) < r.body_length;
            const auto limit =
                std::chrono::milliseconds(sending ? r.timeouts.send_ms : r.timeouts.receive_ms);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(x.last_activity + limit, deadline) - now);
            if (left.count() <= 0) return Outcome::timed_out;
            wait = std::min(wait, left);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
}

}  // namespace

bool is_plain_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    const bool ipv6 = host.find(':') != std::string_view::npos;
    for (const char c : host) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool ok = ipv6 ? hex || c == ':' || c == '.'
                             : hex || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') ||
                                   c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

TransferResult run_transfer(const TransferRequest& request) {
    initialise_curl();
    TransferResult result;
    // A copy: the machine may be replaced while the transfer runs.
    const machine::HttpsConfig https = machine::current_config().https;
    Exchange x{request, https.ca_file, {}, false, false, Clock::now()};
    Slist headers, connect_to;
    bool built = build_headers(request, headers);
    for (const std::string& entry : https.connect_to) built = built && connect_to.add(entry);
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!built || !easy || !multi) {
        curl_multi_cleanup(multi);
        curl_easy_cleanup(easy);
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
    configure(easy, request, x, headers, connect_to, goes_direct(request, https.connect_to));
    curl_multi_add_handle(multi, easy);
    const Outcome outcome = drive(multi, easy, request, x);
    CURLcode code = CURLE_FAILED_INIT;  // stays so if no result was reported
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    long verify_result = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    switch (outcome) {
    case Outcome::timed_out:
        result.error = ERROR_INTERNET_TIMEOUT;
        break;
    case Outcome::cancelled:
        result.error = ERROR_INTERNET_OPERATION_CANCELLED;
        break;
    case Outcome::finished:
        result.error = error_of(code, verify_result, x);
        break;
    case Outcome::failed:
        result.error = ERROR_INTERNET_INTERNAL_ERROR;
        break;
    }
    if (result.error == ERROR_SUCCESS) result.body = std::move(x.body);
    return result;
}

}  // namespace http
