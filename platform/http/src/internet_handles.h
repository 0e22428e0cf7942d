#pragma once
// The HINTERNET table: sessions, connections and requests, each opened from
// the one before it. Values are never reused; closing a handle closes the
// handles opened from it and cancels a send in progress on any of them.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certificate.h"
#include "http/wininet.h"
#include "transfer.h"
#include "vxlx/secure_text.h"

namespace http {

enum class HandleKind { session, connection, request };

class InternetObject {
public:
    explicit InternetObject(HandleKind kind) : kind_(kind) {}
    virtual ~InternetObject() = default;

    HandleKind kind() const { return kind_; }
    std::atomic<bool> closed{false};
    // Guarded by the table's lock; children start with their parent's.
    Timeouts timeouts{default_timeout_ms, default_timeout_ms, default_timeout_ms};

private:
    HandleKind kind_;
};

struct Session : InternetObject {
    Session() : InternetObject(HandleKind::session) {}
    std::string agent;
    bool use_proxy = true;
};

struct Connection : InternetObject {
    Connection() : InternetObject(HandleKind::connection) {}
    std::shared_ptr<const Session> session;
    std::string host;
    unsigned port = 0;
    // The credentials' UTF-8, wiped when the connection goes.
    vxlx::SecureString user, password;
};

struct Request : InternetObject {
    Request() : InternetObject(HandleKind::request) {}
    std::shared_ptr<const Connection> connection;
    std::string verb, path;
    bool http_1_0 = false;
    bool secure = false;
    std::vector<std::string> open_headers;  // from the referrer and accept types

    std::mutex mutex;  // guards what follows
    std::shared_ptr<Certificate> client_certificate;
    bool replied = false;
    long status = 0;
    std::vector<BYTE> body;
    std::size_t read_position = 0;
};

// Adds `object` as a child of `parent` (null for a session); its time-outs
// are copied from the parent. Returns the new handle, or null with 6 when
// the parent was closed meanwhile.
HINTERNET insert_internet(std::shared_ptr<InternetObject> object, HINTERNET parent);

// The object of an open handle of `kind`; null with the last error set
// (6 not open, 12018 another kind).
std::shared_ptr<InternetObject> find_internet(HINTERNET handle, HandleKind kind);
std::shared_ptr<InternetObject> find_internet_any(HINTERNET handle);

template <class T>
std::shared_ptr<T> find_internet_as(HINTERNET handle, HandleKind kind) {
    return std::static_pointer_cast<T>(find_internet(handle, kind));
}

// Writes (`value` not null) and reads (`out` not null) one time-out of an
// open handle; false with 6 when it is not open.
bool update_timeouts(HINTERNET handle, DWORD option, const DWORD* value, DWORD* out);
Timeouts timeouts_of(const InternetObject& object);

// Closes `handle` and its descendants; false when it is not open.
bool close_internet(HINTERNET handle);

}  // namespace http
